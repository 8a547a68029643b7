"""What a stored file holds, in a scientist's terms.

Decay curves in a time window, photon totals, count rates, durations and the
micro-time axis; each function keys on what the file's kind holds.
"""
import math
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .. import words
from ..words import MARKER_LETTERS
from . import _kinds
from ._readers import FileFormatError, StoredFile

__all__ = [
    "bin_width_us",
    "count_rates_hz",
    "decay_curves",
    "duration_ns",
    "intensity_trace_hz",
    "known_laser_period_ns",
    "marker_totals",
    "micro_times_ns",
    "photon_totals",
    "time_window",
]


def known_laser_period_ns(stored: StoredFile, unknown: str) -> float:
    """The header's laser period, which must be positive and finite.

    The module writes null for a frequency of 0, and 0 or a negative period for an infinite or negative one.

    Parameters
    ----------
    stored : StoredFile
        The file.
    unknown : str
        What stays unknown without the period, for the message ("lifetimes").

    Returns
    -------
    float
        The period in ns.

    Raises
    ------
    FileFormatError
        When the header gives no usable period.
    """
    period = stored.laser_period_ns
    if period is None:
        raise FileFormatError(stored.path, f"the header gives no laser period, so {unknown} are unknown")
    if not 0 < period < math.inf:
        raise FileFormatError(stored.path, f"the laser period {period!r} ns is not positive, so {unknown} are unknown")
    return period


def bin_width_us(stored: StoredFile) -> float:
    """A data file's bin width (bin_width_micros).

    Parameters
    ----------
    stored : StoredFile
        A data file.

    Returns
    -------
    float
        The width in µs.

    Raises
    ------
    FileFormatError
        When the header gives none.
    """
    width: Optional[float] = stored.header.get("bin_width_micros")
    if width is None:
        raise FileFormatError(stored.path, "the header gives no bin width (bin_width_micros)")
    return width


def micro_times_ns(laser_period_ns: float) -> npt.NDArray[np.float64]:
    """Start of each of the 256 micro-time bins, as the module computes micro times.

    Parameters
    ----------
    laser_period_ns : float
        The laser period in ns.

    Returns
    -------
    numpy.ndarray of float64
        The 256 times in ns.

    Examples
    --------
    >>> micro_times_ns(25.0)[:3].tolist()
    [0.0, 0.0972747802734375, 0.194549560546875]
    """
    return words.micro_times_ns(np.arange(_kinds.HISTOGRAM_BINS), laser_period_ns)


def time_window(times_ns: npt.ArrayLike, start_ns: Optional[float],
                stop_ns: Optional[float]) -> npt.NDArray[np.bool_]:
    """Which times fall in start <= time < stop; a missing bound leaves that side open.

    Parameters
    ----------
    times_ns : array_like of float
        The times.
    start_ns, stop_ns : float or None
        The window's bounds.

    Returns
    -------
    numpy.ndarray of bool
        Whether each time lies in the window.
    """
    times_ns = np.asarray(times_ns)
    selected = np.ones(times_ns.shape, dtype=bool)
    if start_ns is not None:
        selected &= times_ns >= start_ns
    if stop_ns is not None:
        selected &= times_ns < stop_ns
    return selected


def decay_curves(stored: StoredFile, start_ns: Optional[float] = None,
                 stop_ns: Optional[float] = None) -> dict[int, npt.NDArray[np.uint64]]:
    """Photons per micro-time bin of each channel, summed over bins (or events) with start <= time < stop.

    Spectroscopy data sums the stored histograms by bin time; a spectroscopy
    time-tagger file bins its photons' micro times by macro time.

    Parameters
    ----------
    stored : StoredFile
        A file that holds decays: spectroscopy data or a spectroscopy time-tagger file.
    start_ns, stop_ns : float, optional
        The time window; open on a side left out.

    Returns
    -------
    dict of int to numpy.ndarray
        Each channel's 256 counts; a channel listed twice keeps its first entry.

    Raises
    ------
    ValueError
        For a file that holds no decays.
    FileFormatError
        For a time-tagger file without a usable laser period.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.files import open_file
    >>> from tyvo_tools.words import SPECTROSCOPY_TAG_RECORD
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = Path(folder) / "tags.stt"
    ...     header = b'{"channels":[0],"laser_period_ns":12.5}'
    ...     records = np.zeros(3, SPECTROSCOPY_TAG_RECORD)
    ...     records["micro_ns"] = [0.0, 0.0, 12.5 * 10 / 256 * 255 / 256]  # bins 0, 0 and 10
    ...     _ = path.write_bytes(b"STT1" + len(header).to_bytes(4, "little") + header + records.tobytes())
    ...     curves = decay_curves(open_file(path))
    >>> curves[0][:11].tolist()
    [2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]
    """
    curves: dict[int, npt.NDArray[np.uint64]] = {}
    holds = stored.file_kind.holds
    if not stored.file_kind.decays:
        raise ValueError(f"{stored.path}: decay curves need spectroscopy data or a spectroscopy time-tagger file, "
                         f"not {stored.description}")
    if holds == _kinds.HISTOGRAMS:
        selected = time_window(stored.times_ns, start_ns, stop_ns)
        totals = np.asarray(stored.histograms[selected], dtype=np.uint64).sum(axis=0) if selected.any() else \
            np.zeros((len(stored.channels), _kinds.HISTOGRAM_BINS), dtype=np.uint64)
        for index, channel in enumerate(stored.channels):
            curves.setdefault(channel, totals[index])
        return curves
    records = stored.records
    selected = time_window(records[stored.file_kind.window], start_ns, stop_ns)
    codes, micro = np.asarray(records["code"])[selected], np.asarray(records["micro_ns"])[selected]
    bin_ns = float(words.micro_times_ns(np.ones(1), known_laser_period_ns(stored, "micro-time bins"))[0])
    bins = np.clip(np.rint(micro / bin_ns), 0, _kinds.HISTOGRAM_BINS - 1).astype(np.int64)
    for channel in stored.channels:
        curves.setdefault(channel, np.bincount(bins[codes == channel], minlength=_kinds.HISTOGRAM_BINS)
                          .astype(np.uint64))
    return curves


def duration_ns(stored: StoredFile) -> float:
    """Card time the file covers: bins × bin width for data files, the last event time for time taggers.

    Parameters
    ----------
    stored : StoredFile
        A data or time-tagger file.

    Returns
    -------
    float
        The time in ns.

    Raises
    ------
    ValueError
        For a file of another kind.
    FileFormatError
        For a data file whose header gives no bin width.
    """
    holds = stored.file_kind.holds
    if holds in (_kinds.HISTOGRAMS, _kinds.COUNTS):
        return len(stored.records) * bin_width_us(stored) * 1000.0
    if holds == _kinds.TAGS:
        return float(stored.times_ns[-1]) if len(stored.records) else 0.0
    raise ValueError(f"{stored.path}: {stored.description} has no duration of its own")


def photon_totals(stored: StoredFile) -> dict[int, int]:
    """Photons per channel, markers excluded.

    Parameters
    ----------
    stored : StoredFile
        A data or time-tagger file.

    Returns
    -------
    dict of int to int
        Each channel's photons; a channel listed twice keeps its first entry.

    Raises
    ------
    ValueError
        For a file that holds no photon counts.
    """
    # Summed in 64 bits as they are read: no 64-bit copy of a file's counts.
    holds = stored.file_kind.holds
    sums: Any
    if holds in (_kinds.HISTOGRAMS, _kinds.COUNTS):
        axes = (0, 2) if holds == _kinds.HISTOGRAMS else 0
        sums = stored.records["counts"].sum(axis=axes, dtype=np.uint64) if len(stored.records) else \
            np.zeros(len(stored.channels), dtype=np.uint64)
    elif holds == _kinds.TAGS:
        per_code = _code_counts(stored.records["code"])
        sums = [per_code[channel] for channel in stored.channels]
    else:
        raise ValueError(f"{stored.path}: {stored.description} holds no photon counts")
    totals: dict[int, int] = {}
    for channel, total in zip(stored.channels, sums):
        totals.setdefault(channel, int(total))
    return totals


def _code_counts(codes: npt.NDArray[np.uint8], chunk: int = 1 << 24) -> npt.NDArray[np.int64]:
    counts = np.zeros(256, dtype=np.int64)
    for start in range(0, len(codes), chunk):  # chunked, so a mapped file of any size stays out of memory
        counts += np.bincount(np.asarray(codes[start:start + chunk]), minlength=256)
    return counts


def marker_totals(stored: StoredFile) -> dict[str, int]:
    """Marker records P, L, F of a time-tagger file.

    Parameters
    ----------
    stored : StoredFile
        A time-tagger file.

    Returns
    -------
    dict of str to int
        Each marker letter's records.
    """
    per_code = _code_counts(stored.records["code"])
    return {letter: int(per_code[code]) for code, letter in MARKER_LETTERS.items()}


def count_rates_hz(stored: StoredFile) -> dict[int, float]:
    """Mean photons per second of each channel over the file's duration.

    Parameters
    ----------
    stored : StoredFile
        A data or time-tagger file.

    Returns
    -------
    dict of int to float
        Each channel's rate (nan for a file of no duration).
    """
    seconds = duration_ns(stored) * 1e-9
    return {channel: (total / seconds if seconds > 0 else math.nan)
            for channel, total in photon_totals(stored).items()}


def intensity_trace_hz(stored: StoredFile) -> npt.NDArray[np.float64]:
    """Intensity data as count rates: (bins, channels) photons per second, channels in header order.

    Parameters
    ----------
    stored : StoredFile
        Intensity data.

    Returns
    -------
    numpy.ndarray of float64
        The rates.

    Raises
    ------
    ValueError
        For a file of another kind.
    """
    if stored.file_kind.holds != _kinds.COUNTS:
        raise ValueError(f"{stored.path}: an intensity trace needs intensity data, not {stored.description}")
    return np.asarray(stored.counts, dtype=np.float64) / (bin_width_us(stored) * 1e-6)
