"""What a stored file holds, in a scientist's terms: decay curves in a time window, photon totals,
count rates, durations and the micro-time axis.
"""
import math
from typing import Optional

import numpy as np

from ..words import BIN_TO_PERIOD, MARKER_LETTERS, STAMP_TO_PERIOD
from . import _kinds
from ._readers import FileFormatError, StoredFile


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
    return np.arange(_kinds.HISTOGRAM_BINS, dtype=np.float64) * laser_period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD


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
                 stop_ns: Optional[float] = None) -> dict[int, np.ndarray]:
    """Photons per micro-time bin of each channel, summed over bins (or events) with start <= time < stop.

    Spectroscopy data sums the stored histograms by bin time; a spectroscopy
    time-tagger file bins its photons' micro times by macro time. Keys are
    channel numbers; a channel listed twice keeps its first entry.
    """
    curves: dict[int, np.ndarray] = {}
    if stored.kind == _kinds.SPECTROSCOPY:
        selected = time_window(stored.times_ns, start_ns, stop_ns)
        totals = np.asarray(stored.histograms[selected], dtype=np.uint64).sum(axis=0) if selected.any() else \
            np.zeros((len(stored.channels), _kinds.HISTOGRAM_BINS), dtype=np.uint64)
        for index, channel in enumerate(stored.channels):
            curves.setdefault(channel, totals[index])
        return curves
    if stored.kind == _kinds.SPECTROSCOPY_TIME_TAGGER:
        records = stored.records
        selected = time_window(records["macro_ns"], start_ns, stop_ns)
        codes, micro = np.asarray(records["code"])[selected], np.asarray(records["micro_ns"])[selected]
        bin_ns = known_laser_period_ns(stored, "micro-time bins") * BIN_TO_PERIOD * STAMP_TO_PERIOD
        bins = np.clip(np.rint(micro / bin_ns), 0, _kinds.HISTOGRAM_BINS - 1).astype(np.int64)
        for channel in stored.channels:
            curves.setdefault(channel, np.bincount(bins[codes == channel], minlength=_kinds.HISTOGRAM_BINS)
                              .astype(np.uint64))
        return curves
    raise ValueError(f"{stored.path}: decay curves need spectroscopy data or a spectroscopy time-tagger file, "
                     f"not {stored.description}")


def duration_ns(stored: StoredFile) -> float:
    """Card time the file covers: bins × bin width for data files, the last event time for time taggers."""
    if stored.kind in (_kinds.SPECTROSCOPY, _kinds.INTENSITY):
        return len(stored.records) * bin_width_us(stored) * 1000.0
    if stored.kind in (_kinds.SPECTROSCOPY_TIME_TAGGER, _kinds.INTENSITY_TIME_TAGGER):
        return float(stored.times_ns[-1]) if len(stored.records) else 0.0
    raise ValueError(f"{stored.path}: {stored.description} has no duration of its own")


def photon_totals(stored: StoredFile) -> dict[int, int]:
    """Photons per channel (markers excluded); a channel listed twice keeps its first entry."""
    # Summed in 64 bits as they are read: no 64-bit copy of a file's counts.
    if stored.kind == _kinds.SPECTROSCOPY:
        sums = stored.histograms.sum(axis=(0, 2), dtype=np.uint64) if len(stored.records) else \
            np.zeros(len(stored.channels), dtype=np.uint64)
    elif stored.kind == _kinds.INTENSITY:
        sums = stored.counts.sum(axis=0, dtype=np.uint64) if len(stored.records) else \
            np.zeros(len(stored.channels), dtype=np.uint64)
    elif stored.kind in (_kinds.SPECTROSCOPY_TIME_TAGGER, _kinds.INTENSITY_TIME_TAGGER):
        per_code = _code_counts(stored.records["code"])
        sums = [per_code[channel] for channel in stored.channels]
    else:
        raise ValueError(f"{stored.path}: {stored.description} holds no photon counts")
    totals: dict[int, int] = {}
    for channel, total in zip(stored.channels, sums):
        totals.setdefault(channel, int(total))
    return totals


def _code_counts(codes: np.ndarray, chunk: int = 1 << 24) -> np.ndarray:
    counts = np.zeros(256, dtype=np.int64)
    for start in range(0, len(codes), chunk):  # chunked, so a mapped file of any size stays out of memory
        counts += np.bincount(np.asarray(codes[start:start + chunk]), minlength=256)
    return counts


def marker_totals(stored: StoredFile) -> dict[str, int]:
    per_code = _code_counts(stored.records["code"])
    return {letter: int(per_code[code]) for code, letter in MARKER_LETTERS.items()}


def count_rates_hz(stored: StoredFile) -> dict[int, float]:
    """Mean photons per second of each channel over the file's duration."""
    seconds = duration_ns(stored) * 1e-9
    return {channel: (total / seconds if seconds > 0 else math.nan)
            for channel, total in photon_totals(stored).items()}


def intensity_trace_hz(stored: StoredFile) -> np.ndarray:
    """Intensity data as count rates: (bins, channels) photons per second, channels in header order."""
    if stored.kind != _kinds.INTENSITY:
        raise ValueError(f"{stored.path}: an intensity trace needs intensity data, not {stored.description}")
    return np.asarray(stored.counts, dtype=np.float64) / (bin_width_us(stored) * 1e-6)
