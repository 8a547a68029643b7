"""Apparent lifetimes of single-exponential decays from their phasors."""

import math

import numpy as np
import numpy.typing as npt


def angular_frequency_per_ns(frequency_mhz: float, harmonic: int = 1) -> float:
    """Angular frequency ω = 2π f k in rad/ns.

    Parameters
    ----------
    frequency_mhz : float
        The laser's repetition frequency f in MHz.
    harmonic : int
        The harmonic k.

    Returns
    -------
    float
        ω in radians per ns.
    """
    return 2.0 * math.pi * frequency_mhz * 1e-3 * harmonic


def phase_lifetime_ns(g: npt.ArrayLike, s: npt.ArrayLike, frequency_mhz: float,
                      harmonic: npt.ArrayLike = 1) -> npt.NDArray[np.float64]:
    """Apparent phase lifetime τφ = s / (g ω) of a single-exponential decay; ω at the harmonic.

    Parameters
    ----------
    g, s : array_like
        Phasor coordinates.
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    harmonic : array_like of int
        The harmonic of each point (broadcast against `g` and `s`).

    Returns
    -------
    numpy.ndarray of float64
        τφ in ns.

    Examples
    --------
    >>> tau = phase_lifetime_ns(0.5, 0.5, 80.0)  # 45° at 80 MHz: τ = 1 / ω
    >>> round(float(tau), 4)
    1.9894
    """
    omega = angular_frequency_per_ns(frequency_mhz, 1) * np.asarray(harmonic)
    tau: npt.NDArray[np.float64] = np.asarray(s, dtype=np.float64) / (np.asarray(g, dtype=np.float64) * omega)
    return tau


def modulation_lifetime_ns(g: npt.ArrayLike, s: npt.ArrayLike, frequency_mhz: float,
                           harmonic: npt.ArrayLike = 1) -> npt.NDArray[np.float64]:
    """Apparent modulation lifetime τm = sqrt(1 / m² − 1) / ω, with m² = g² + s².

    Parameters
    ----------
    g, s : array_like
        Phasor coordinates.
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    harmonic : array_like of int
        The harmonic of each point (broadcast against `g` and `s`).

    Returns
    -------
    numpy.ndarray of float64
        τm in ns; NaN for a modulation above 1.
    """
    omega = angular_frequency_per_ns(frequency_mhz, 1) * np.asarray(harmonic)
    g_, s_ = np.asarray(g, dtype=np.float64), np.asarray(s, dtype=np.float64)
    tau: npt.NDArray[np.float64] = np.sqrt(1.0 / (g_ * g_ + s_ * s_) - 1.0) / omega
    return tau
