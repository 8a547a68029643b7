"""Analysis a user would otherwise write by hand: lifetimes from phasors, count rates, decay curves."""
import math
from typing import Dict, Optional

import numpy as np

from . import file_layouts as layouts
from .layouts import BIN_TO_PERIOD, STAMP_TO_PERIOD
from .readers import FileFormatError, StoredFile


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


def known_laser_period_ns(stored: StoredFile, unknown: str) -> float:
    """The header's laser period; FileFormatError naming what stays `unknown` without one.

    The module writes null for a frequency of 0, and 0 or a negative period for an infinite or negative one.
    """
    period = stored.laser_period_ns
    if period is None:
        raise FileFormatError(stored.path, f"the header gives no laser period, so {unknown} are unknown")
    if not 0 < period < math.inf:
        raise FileFormatError(stored.path, f"the laser period {period!r} ns is not positive, so {unknown} are unknown")
    return period


def bin_width_us(stored: StoredFile) -> float:
    """A data file's bin width (bin_width_micros); FileFormatError when the header gives none."""
    width = stored.header.get("bin_width_micros")
    if width is None:
        raise FileFormatError(stored.path, "the header gives no bin width (bin_width_micros)")
    return width


def micro_times_ns(laser_period_ns: float) -> np.ndarray:
    """Start of each of the 256 micro-time bins, as the module computes micro times."""
    return np.arange(layouts.HISTOGRAM_BINS, dtype=np.float64) * laser_period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD


def time_window(times_ns: np.ndarray, start_ns: Optional[float], stop_ns: Optional[float]) -> np.ndarray:
    """Which times fall in start <= time < stop; a missing bound leaves that side open."""
    times_ns = np.asarray(times_ns)
    selected = np.ones(times_ns.shape, dtype=bool)
    if start_ns is not None:
        selected &= times_ns >= start_ns
    if stop_ns is not None:
        selected &= times_ns < stop_ns
    return selected


def decay_curves(stored: StoredFile, start_ns: Optional[float] = None,
                 stop_ns: Optional[float] = None) -> Dict[int, np.ndarray]:
    """Photons per micro-time bin of each channel, summed over bins (or events) with start <= time < stop.

    Spectroscopy data sums the stored histograms by bin time; a spectroscopy
    time-tagger file bins its photons' micro times by macro time. Keys are
    channel numbers; a channel listed twice keeps its first entry.
    """
    curves: Dict[int, np.ndarray] = {}
    if stored.kind == layouts.SPECTROSCOPY:
        selected = time_window(stored.times_ns, start_ns, stop_ns)
        totals = np.asarray(stored.histograms[selected], dtype=np.uint64).sum(axis=0) if selected.any() else \
            np.zeros((len(stored.channels), layouts.HISTOGRAM_BINS), dtype=np.uint64)
        for index, channel in enumerate(stored.channels):
            curves.setdefault(channel, totals[index])
        return curves
    if stored.kind == layouts.SPECTROSCOPY_TIME_TAGGER:
        records = stored.records
        selected = time_window(records["macro_ns"], start_ns, stop_ns)
        codes, micro = np.asarray(records["code"])[selected], np.asarray(records["micro_ns"])[selected]
        bin_ns = known_laser_period_ns(stored, "micro-time bins") * BIN_TO_PERIOD * STAMP_TO_PERIOD
        bins = np.clip(np.rint(micro / bin_ns), 0, layouts.HISTOGRAM_BINS - 1).astype(np.int64)
        for channel in stored.channels:
            curves.setdefault(channel, np.bincount(bins[codes == channel], minlength=layouts.HISTOGRAM_BINS)
                              .astype(np.uint64))
        return curves
    raise ValueError(f"{stored.path}: decay curves need spectroscopy data or a spectroscopy time-tagger file, "
                     f"not {stored.description}")


def duration_ns(stored: StoredFile) -> float:
    """Card time the file covers: bins × bin width for data files, the last event time for time taggers."""
    if stored.kind in (layouts.SPECTROSCOPY, layouts.INTENSITY):
        return len(stored.records) * bin_width_us(stored) * 1000.0
    if stored.kind in (layouts.SPECTROSCOPY_TIME_TAGGER, layouts.INTENSITY_TIME_TAGGER):
        return float(stored.times_ns[-1]) if len(stored.records) else 0.0
    raise ValueError(f"{stored.path}: {stored.description} has no duration of its own")


def photon_totals(stored: StoredFile) -> Dict[int, int]:
    """Photons per channel (markers excluded); a channel listed twice keeps its first entry."""
    # Summed in 64 bits as they are read: no 64-bit copy of a file's counts.
    if stored.kind == layouts.SPECTROSCOPY:
        sums = stored.histograms.sum(axis=(0, 2), dtype=np.uint64) if len(stored.records) else \
            np.zeros(len(stored.channels), dtype=np.uint64)
    elif stored.kind == layouts.INTENSITY:
        sums = stored.counts.sum(axis=0, dtype=np.uint64) if len(stored.records) else \
            np.zeros(len(stored.channels), dtype=np.uint64)
    elif stored.kind in (layouts.SPECTROSCOPY_TIME_TAGGER, layouts.INTENSITY_TIME_TAGGER):
        per_code = _code_counts(stored.records["code"])
        sums = [per_code[channel] for channel in stored.channels]
    else:
        raise ValueError(f"{stored.path}: {stored.description} holds no photon counts")
    totals: Dict[int, int] = {}
    for channel, total in zip(stored.channels, sums):
        totals.setdefault(channel, int(total))
    return totals


def _code_counts(codes: np.ndarray, chunk: int = 1 << 24) -> np.ndarray:
    counts = np.zeros(256, dtype=np.int64)
    for start in range(0, len(codes), chunk):  # chunked, so a mapped file of any size stays out of memory
        counts += np.bincount(np.asarray(codes[start:start + chunk]), minlength=256)
    return counts


def marker_totals(stored: StoredFile) -> Dict[str, int]:
    per_code = _code_counts(stored.records["code"])
    return {letter: int(per_code[code]) for code, letter in layouts.MARKER_CODES.items()}


def count_rates_hz(stored: StoredFile) -> Dict[int, float]:
    """Mean photons per second of each channel over the file's duration."""
    seconds = duration_ns(stored) * 1e-9
    return {channel: (total / seconds if seconds > 0 else math.nan)
            for channel, total in photon_totals(stored).items()}


def intensity_trace_hz(stored: StoredFile) -> np.ndarray:
    """Intensity data as count rates: (bins, channels) photons per second, channels in header order."""
    if stored.kind != layouts.INTENSITY:
        raise ValueError(f"{stored.path}: an intensity trace needs intensity data, not {stored.description}")
    return np.asarray(stored.counts, dtype=np.float64) / (bin_width_us(stored) * 1e-6)
