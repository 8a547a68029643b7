"""Correlation of binned counts: multi-tau, the module's lag set, or any lags."""
from collections.abc import Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._correlation import DEFAULT_SEGMENTS, Correlation, segment_sigma
from ._lags import module_lag_bins, multi_tau_lag_bins
from ._traces import TraceSource, count_traces

__all__ = ["correlate"]

Lags = Union[str, Sequence[float], npt.NDArray[np.float64]]


def correlate(a: TraceSource, b: Optional[npt.ArrayLike] = None, *, bin_s: Optional[float] = None,
              lags: Lags = "multi-tau", m: int = 16, segments: int = DEFAULT_SEGMENTS,
              channels: Optional[tuple[int, int]] = None) -> Correlation:
    """Correlate binned photon counts: G(τ) = ⟨δa(t)·δb(t+τ)⟩ / (ā·b̄).

    Parameters
    ----------
    a : array_like, path or StoredFile
        Counts per bin; or the module's intensity data file (its bin width by
        default), or a time-tagger file binned here at `bin_s`.
    b : array_like, optional
        The second trace, delayed by τ; None for an auto-correlation.
    bin_s : float, optional
        The bin width in seconds (needed for arrays and time-tagger files).
    lags : {"multi-tau", "module"} or array_like
        "multi-tau": m lags on the bins themselves, then m/2 per octave on
        bins averaged in pairs, level after level (the multiple-tau scheme of
        the field's correlators, with the means of the whole traces taken out
        first). "module": the module's own lag set for the bin width (1, 10,
        100 or 1000 µs), each lag summed exactly over the overlap of the
        traces, as the module's stored calculation does. Or lags in seconds,
        whole multiples of `bin_s` (negative lags delay a instead of b),
        each summed exactly.
    m : int
        Lags of multi-tau's first level (even).
    segments : int
        Equal segments of the traces for the standard errors (see
        `segment_sigma`); 0 or 1 gives no standard errors (NaN).
    channels : (int, int), optional
        A file's channels (a, b); default its first channel with itself.

    Returns
    -------
    Correlation
        Lags in seconds, G and its standard errors. G holds NaN at lags the
        traces are too short for (the module stores 0.0 there).

    Raises
    ------
    ValueError
        For an empty or photon-less trace, traces of unequal length, lags that
        are not whole bins, a lag set the bin width has not, or segments too
        short for the lags' first level.

    Notes
    -----
    The normalisation is the module's: the sum of products of the
    mean-subtracted traces over their overlap is divided by the overlap's
    length and by the product of the whole traces' means. The exact modes
    (module lags, explicit lags) sum each lag in BLAS's order rather than one
    by one, which agrees with the module to rounding (about 1e-15 relative).

    Examples
    --------
    >>> import numpy as np
    >>> counts = np.random.default_rng(1).poisson(2.0, 4096)
    >>> curve = correlate(counts, bin_s=1e-6, m=8)
    >>> curve.lag_s[:3].tolist(), bool(abs(curve.g[1]) < 0.05)
    ([0.0, 1e-06, 2e-06], True)
    >>> exact = correlate([1, 3], bin_s=1e-6, lags=[0.0, 1e-6, 2e-6], segments=0)
    >>> exact.g.tolist()
    [0.25, -0.25, nan]
    """
    traces = count_traces(a, b, bin_s=bin_s, channels=channels)
    auto = traces.a is traces.b
    length = len(traces.a)
    if length == 0:
        raise ValueError("the traces are empty")
    segments = int(segments)
    if segments < 0:
        raise ValueError(f"segments must be 0 or more, not {segments}")

    if isinstance(lags, str):
        if lags == "multi-tau":
            lag_bins = multi_tau_lag_bins(length, m)

            def curve_of(x: npt.NDArray[Any], y: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
                return _multi_tau(x, y, lag_bins, m)
        elif lags == "module":
            width_us = traces.bin_s * 1e6
            lag_bins = module_lag_bins(round(width_us) if abs(width_us - round(width_us)) < 1e-9 else width_us)

            def curve_of(x: npt.NDArray[Any], y: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
                return _exact(x, y, lag_bins)
        else:
            raise ValueError(f'lags must be "multi-tau", "module" or lags in seconds, not {lags!r}')
    else:
        lag_bins = _whole_bins(lags, traces.bin_s)

        def curve_of(x: npt.NDArray[Any], y: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
            return _exact(x, y, lag_bins)

    mean_a, mean_b = _mean(traces.a, "a"), _mean(traces.b, "b")
    g = curve_of(traces.a, traces.b)
    segment_g = None
    sigma = np.full(len(lag_bins), np.nan)
    if segments >= 2:
        piece = length // segments
        if isinstance(lags, str) and lags == "multi-tau" and piece < 2 * m:
            raise ValueError(f"{segments} segments of {piece} bins are too short for m={m}; "
                             f"use fewer segments or a longer trace")
        rows = []
        for k in range(segments):
            part = slice(k * piece, (k + 1) * piece)
            x = traces.a[part]
            y = x if auto else traces.b[part]
            if not (x.any() and y.any()):
                rows.append(np.full(len(lag_bins), np.nan))  # a segment without photons has no G
                continue
            rows.append(_segment_curve(x, y, lag_bins, lags, m, curve_of))
        segment_g = np.asarray(rows)
        sigma = segment_sigma(segment_g)
    return Correlation(lag_s=_lag_seconds(lag_bins, traces.bin_s), g=g, sigma=sigma,
                       segments=max(segments, 0), mean_a_hz=mean_a / traces.bin_s,
                       mean_b_hz=mean_b / traces.bin_s, label=traces.label,
                       segment_g=segment_g)


def _lag_seconds(lag_bins: npt.NDArray[np.int64], bin_s: float) -> npt.NDArray[np.float64]:
    width_us = bin_s * 1e6
    if abs(width_us - round(width_us)) < 1e-9 * width_us:
        # Whole bins times whole µs is exact; one division then rounds once (10 bins of 10 µs: 1e-4 s).
        return np.asarray(lag_bins * round(width_us), dtype=np.float64) / 1e6
    return np.asarray(lag_bins * bin_s, dtype=np.float64)


def _mean(trace: npt.NDArray[Any], name: str) -> float:
    total = trace.sum(dtype=np.float64 if trace.dtype.kind == "f" else np.uint64)
    mean = float(total) / len(trace)
    if mean <= 0:
        raise ValueError(f"trace {name} holds no photons, so its correlation is undefined")
    return mean


def _whole_bins(lags: Any, bin_s: float) -> npt.NDArray[np.int64]:
    seconds = np.asarray(lags, dtype=np.float64).ravel()
    if not len(seconds) or not np.isfinite(seconds).all():
        raise ValueError("lags must be finite lags in seconds, at least one")
    bins = np.rint(seconds / bin_s)
    off = np.abs(bins * bin_s - seconds) > 1e-9 * np.maximum(np.abs(seconds), bin_s)
    if off.any():
        raise ValueError(f"lag {seconds[off][0]!r} s is not a whole number of bins of {bin_s} s")
    return bins.astype(np.int64)


def _centred(trace: npt.NDArray[Any], mean: float) -> npt.NDArray[np.float64]:
    centred = np.asarray(trace, dtype=np.float64) - mean
    return centred


def _exact(x: npt.NDArray[Any], y: npt.NDArray[Any], lag_bins: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """Each lag summed over the whole overlap; NaN where the traces do not reach."""
    n = len(y)
    mean_x, mean_y = _mean(x, "a"), _mean(y, "b")
    dx = _centred(x, mean_x)
    dy = dx if y is x else _centred(y, mean_y)
    norm = mean_x * mean_y
    g = np.full(len(lag_bins), np.nan)
    for index, lag in enumerate(lag_bins.tolist()):
        shift = abs(lag)
        if shift >= n or (lag == 0 and n == 0):
            continue
        if lag >= 0:
            total = float(np.dot(dx[:n - shift], dy[shift:]))
        else:
            total = float(np.dot(dy[:n - shift], dx[shift:]))
        g[index] = total / (float(n - shift) * norm)
    return g


def _multi_tau(x: npt.NDArray[Any], y: npt.NDArray[Any], lag_bins: npt.NDArray[np.int64],
               m: int) -> npt.NDArray[np.float64]:
    """Multiple-tau: each level averages the previous one's bins in pairs and adds m/2 lags."""
    mean_x, mean_y = _mean(x, "a"), _mean(y, "b")
    dx = _centred(x, mean_x)
    dy = dx if y is x else _centred(y, mean_y)
    norm = mean_x * mean_y
    half = m // 2
    g = np.full(len(lag_bins), np.nan)
    length = len(dx)
    level = 0
    for index, lag in enumerate(lag_bins.tolist()):
        while lag >> level > m or (level > 0 and lag >> level <= half):
            # The next level: bins averaged in pairs (an odd last bin left out).
            even = length - length % 2
            dx = (dx[0:even:2] + dx[1:even:2]) / 2
            dy = dx if y is x else (dy[0:even:2] + dy[1:even:2]) / 2
            length //= 2
            level += 1
        shift = lag >> level
        g[index] = float(np.dot(dx[:length - shift], dy[shift:length])) / (float(length - shift) * norm)
    return g


def _segment_curve(x: npt.NDArray[Any], y: npt.NDArray[Any], lag_bins: npt.NDArray[np.int64], lags: Lags, m: int,
                   curve_of: Any) -> npt.NDArray[np.float64]:
    """A segment's curve on the whole trace's lags (NaN where the segment is too short)."""
    if not (isinstance(lags, str) and lags == "multi-tau"):
        curve: npt.NDArray[np.float64] = curve_of(x, y)
        return curve
    own = multi_tau_lag_bins(len(x), m)
    values = np.full(len(lag_bins), np.nan)
    values[np.searchsorted(lag_bins, own)] = _multi_tau(x, y, own, m)
    return values
