"""Apparent lifetimes of single-exponential decays from their phasors."""
import math

import numpy as np


def angular_frequency_per_ns(frequency_mhz: float, harmonic: int = 1) -> float:
    return 2.0 * math.pi * frequency_mhz * 1e-3 * harmonic


def phase_lifetime_ns(g, s, frequency_mhz: float, harmonic=1):
    """Apparent phase lifetime τφ = s / (g ω) of a single-exponential decay; ω at the harmonic."""
    omega = angular_frequency_per_ns(frequency_mhz, 1) * np.asarray(harmonic)
    return np.asarray(s, dtype=np.float64) / (np.asarray(g, dtype=np.float64) * omega)


def modulation_lifetime_ns(g, s, frequency_mhz: float, harmonic=1):
    """Apparent modulation lifetime τm = sqrt(1 / m² − 1) / ω, with m² = g² + s²."""
    omega = angular_frequency_per_ns(frequency_mhz, 1) * np.asarray(harmonic)
    g, s = np.asarray(g, dtype=np.float64), np.asarray(s, dtype=np.float64)
    return np.sqrt(1.0 / (g * g + s * s) - 1.0) / omega
