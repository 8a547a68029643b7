"""Count traces to correlate, from arrays and from the module's files."""
import math
import os
from pathlib import Path
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from .. import files

__all__ = ["CountTraces", "TraceSource", "count_traces"]

TraceSource = Union[npt.ArrayLike, str, "os.PathLike[str]", files.StoredFile]


class CountTraces(NamedTuple):
    """The two traces of a correlation, their bin width and what they are.

    Parameters
    ----------
    a, b : numpy.ndarray
        Counts per bin, of equal length; b is a itself for an auto-correlation.
    bin_s : float
        The bin width in seconds.
    label : str
        What the traces are, for tables and plots.
    """

    a: npt.NDArray[Any]
    b: npt.NDArray[Any]
    bin_s: float
    label: str


def _is_file(source: Any) -> bool:
    return isinstance(source, (str, os.PathLike, files.StoredFile))


def _as_trace(values: npt.ArrayLike, name: str) -> npt.NDArray[Any]:
    trace = np.asarray(values)
    if trace.ndim != 1:
        raise ValueError(f"trace {name} must be one-dimensional (counts per bin), not of shape {trace.shape}")
    if trace.dtype.kind not in "uif":
        raise TypeError(f"trace {name} must hold numbers (counts per bin), not {trace.dtype}")
    if trace.dtype.kind == "f" and not np.isfinite(trace).all():
        raise ValueError(f"trace {name} holds NaN or infinite values")
    if trace.dtype.kind in "if" and len(trace) and trace.min() < 0:
        raise ValueError(f"trace {name} holds negative counts")
    return trace


def _check_bin(bin_s: Optional[float]) -> float:
    if bin_s is None:
        raise ValueError("bin_s is needed: the width of one bin of the traces, in seconds")
    width = float(bin_s)
    if not 0 < width < math.inf:
        raise ValueError(f"bin_s must be a positive number of seconds, not {bin_s!r}")
    return width


def count_traces(a: TraceSource, b: Optional[npt.ArrayLike] = None, *, bin_s: Optional[float] = None,
                 channels: Optional[tuple[int, int]] = None) -> CountTraces:
    """The traces a correlation of `a` (and `b`) reads.

    Parameters
    ----------
    a : array_like, path or StoredFile
        Counts per bin, or a file of the module: intensity data (its traces,
        at its own bin width) or a time-tagger file (its photons binned at
        `bin_s`).
    b : array_like, optional
        The second trace of a cross-correlation of arrays (a file names its
        channels instead).
    bin_s : float, optional
        The bin width in seconds: needed for arrays and time-tagger files;
        for intensity data it defaults to the file's and may be a whole
        multiple of it (bins are then summed).
    channels : (int, int), optional
        A file's channels: a is correlated with b delayed. Default: the
        file's first channel with itself.

    Returns
    -------
    CountTraces
        The traces, of equal length, the bin width and a label.

    Raises
    ------
    ValueError
        For traces of unequal length, a file without the channel, a missing
        or invalid bin width.

    Examples
    --------
    >>> traces = count_traces([1, 3, 2], bin_s=1e-6)
    >>> traces.a is traces.b, traces.bin_s
    (True, 1e-06)
    """
    if not _is_file(a):
        if channels is not None:
            raise ValueError("channels name the channels of a file; arrays are given as a and b")
        width = _check_bin(bin_s)
        trace_a = _as_trace(a, "a")  # type: ignore[arg-type]
        if b is None:
            return CountTraces(trace_a, trace_a, width, "auto-correlation")
        trace_b = _as_trace(b, "b")
        if len(trace_a) != len(trace_b):
            raise ValueError(f"traces a and b differ in length ({len(trace_a)} and {len(trace_b)} bins)")
        return CountTraces(trace_a, trace_b, width, "cross-correlation")
    if b is not None:
        raise ValueError("a file's second trace is named by channels=(a, b), not given as b")
    stored = a if isinstance(a, files.StoredFile) else files.open_file(a)  # type: ignore[arg-type]
    available = stored.channels
    first, second = channels if channels is not None else (available[0] if available else 0,) * 2
    for channel in (first, second):
        if channel not in available:
            raise ValueError(f"{stored.path}: no channel {channel} (the file holds channels "
                             f"{', '.join(map(str, available)) or 'none'})")
    label = f"ch {first} × ch {second} of {Path(stored.path).name}"
    holds = stored.file_kind.holds
    if holds == files.COUNTS:
        return CountTraces(*_intensity_traces(stored, first, second, bin_s), label)
    if holds == files.TAGS:
        width = _check_bin(bin_s)
        return CountTraces(*_binned_photons(stored, first, second, width), width, label)
    raise ValueError(f"{stored.path}: correlations need intensity data or a time-tagger file, "
                     f"not {stored.description}")


def _intensity_traces(stored: files.StoredFile, first: int, second: int,
                      bin_s: Optional[float]) -> tuple[npt.NDArray[Any], npt.NDArray[Any], float]:
    own_s = files.bin_width_us(stored) / 1e6
    counts = stored.counts
    column_a, column_b = stored.channels.index(first), stored.channels.index(second)
    if bin_s is None or math.isclose(bin_s, own_s, rel_tol=1e-9):
        return counts[:, column_a], counts[:, column_b], own_s
    factor = round(_check_bin(bin_s) / own_s)
    if factor < 1 or not math.isclose(factor * own_s, bin_s, rel_tol=1e-9):
        raise ValueError(f"{stored.path}: bins of {bin_s} s are not a whole multiple of the file's {own_s} s")
    whole = len(counts) // factor * factor

    def summed(column: int) -> npt.NDArray[np.uint64]:
        values: npt.NDArray[np.uint64] = np.asarray(counts[:whole, column], dtype=np.uint64).reshape(
            -1, factor).sum(axis=1)
        return values

    trace_a = summed(column_a)
    return trace_a, trace_a if column_b == column_a else summed(column_b), factor * own_s


def _binned_photons(stored: files.StoredFile, first: int, second: int,
                    bin_s: float) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    bin_ns = bin_s * 1e9
    # Only whole bins: a bin the recording stops inside would read as a drop in intensity.
    bins = math.floor(files.duration_ns(stored) / bin_ns)
    if bins < 1:
        raise ValueError(f"{stored.path}: the recording is shorter than one bin of {bin_s} s")
    codes = np.asarray(stored.records["code"])
    times = stored.times_ns

    def trace(channel: int) -> npt.NDArray[np.int64]:
        index = np.floor(times[codes == channel] / bin_ns).astype(np.int64)
        counted: npt.NDArray[np.int64] = np.bincount(index[index < bins], minlength=bins)[:bins]
        return counted

    trace_a = trace(first)
    return trace_a, trace_a if second == first else trace(second)
