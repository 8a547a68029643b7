"""Correlation of binned counts: multi-tau, the module's lag set, or any lags."""
import warnings
from collections.abc import Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._correlation import DEFAULT_SEGMENTS, Correlation, SegmentsWarning, segment_sigma
from ._lags import module_lag_bins, multi_tau_lag_bins
from ._native import INT16_MAX, INT32_MAX, lag_sums_library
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
        `segment_sigma`); 0 or 1 gives no standard errors (NaN). A trace
        too short for them under multi-tau (each needs 2m bins) is cut into
        as many as it holds, or none, with a `SegmentsWarning`.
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
    length and by the product of the whole traces' means. Integer counts go
    to the toolkit's compiled library, which sums the products of the counts
    exactly and in one pass for the curve and its segments; the centring then
    follows from those sums (about 1e-16 relative). Without it (or for
    fractional counts) numpy sums the centred traces in floating point,
    which agrees to rounding (about 1e-14). Multi-tau's segments are rounded
    down to whole bins of their last level.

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
    length = len(traces.a)
    if length == 0:
        raise ValueError("the traces are empty")
    segments = int(segments)
    if segments < 0:
        raise ValueError(f"segments must be 0 or more, not {segments}")

    multi_tau = isinstance(lags, str) and lags == "multi-tau"
    if isinstance(lags, str):
        if multi_tau:
            lag_bins = multi_tau_lag_bins(length, m)
        elif lags == "module":
            width_us = traces.bin_s * 1e6
            lag_bins = module_lag_bins(round(width_us) if abs(width_us - round(width_us)) < 1e-9 else width_us)
        else:
            raise ValueError(f'lags must be "multi-tau", "module" or lags in seconds, not {lags!r}')
    else:
        lag_bins = _whole_bins(lags, traces.bin_s)

    mean_a = _mean(traces.a, "a")
    mean_b = mean_a if traces.b is traces.a else _mean(traces.b, "b")
    parts, piece = 0, 0
    if segments >= 2:
        parts, piece = segments, length // segments
        if multi_tau and piece < 2 * m:
            # A short trace still gets its curve: errors from as many segments as hold m lags, or none.
            parts = length // (2 * m)
            warnings.warn(f"{segments} segments of {piece} bins are too short for m={m}: "
                          + (f"the standard errors come from {parts} segments" if parts >= 2 else
                             f"the trace is too short for standard errors (they need {4 * m} bins)"),
                          SegmentsWarning, stacklevel=2)
            parts, piece = (parts, length // parts) if parts >= 2 else (0, 0)
        if multi_tau and parts:
            piece = _aligned_segment(piece, m)
    curves = _compiled_curves(traces.a, traces.b, lag_bins, multi_tau, m, parts, piece, (mean_a, mean_b))
    if curves is None:
        curves = _numpy_curves(traces.a, traces.b, lag_bins, multi_tau, m, parts, piece)
    g, segment_g = curves
    sigma = np.full(len(lag_bins), np.nan) if segment_g is None else segment_sigma(segment_g)
    return Correlation(lag_s=_lag_seconds(lag_bins, traces.bin_s), g=g, sigma=sigma,
                       segments=parts, mean_a_hz=mean_a / traces.bin_s,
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
        if shift >= n:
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


def _aligned_segment(piece: int, m: int) -> int:
    """A segment's length for multi-tau: rounded down to whole bins of its last level.

    Each level's bins of a segment are then a slice of the whole trace's bins of that level, so one pass
    per level serves the whole trace and every segment.
    """
    levels = _level_of(multi_tau_lag_bins(piece, m), m)
    last = int(levels[-1])
    return piece >> last << last


def _level_of(lag_bins: npt.NDArray[np.int64], m: int) -> npt.NDArray[np.int64]:
    """The multi-tau level of each lag: m + 1 lags on the bins, then m/2 per level."""
    index = np.arange(len(lag_bins), dtype=np.int64)
    return np.where(index <= m, 0, 1 + (index - m - 1) // (m // 2))


def _numpy_curves(a: npt.NDArray[Any], b: npt.NDArray[Any], lag_bins: npt.NDArray[np.int64], multi_tau: bool,
                  m: int, parts: int, piece: int) -> tuple[npt.NDArray[np.float64], Optional[npt.NDArray[np.float64]]]:
    """The curve and the segments' curves in floating point (any input, sums of any size)."""
    auto = b is a
    g = _multi_tau(a, b, lag_bins, m) if multi_tau else _exact(a, b, lag_bins)
    if parts == 0:
        return g, None
    own = multi_tau_lag_bins(piece, m) if multi_tau else lag_bins
    rows = np.full((parts, len(lag_bins)), np.nan)
    for k in range(parts):
        x = a[k * piece:(k + 1) * piece]
        y = x if auto else b[k * piece:(k + 1) * piece]
        if not (x.any() and y.any()):
            continue  # a segment without photons has no G
        if multi_tau:
            rows[k, np.searchsorted(lag_bins, own)] = _multi_tau(x, y, own, m)
        else:
            rows[k] = _exact(x, y, lag_bins)
    return g, rows


def _compiled_curves(a: npt.NDArray[Any], b: npt.NDArray[Any], lag_bins: npt.NDArray[np.int64], multi_tau: bool,
                     m: int, parts: int, piece: int, whole_means: tuple[float, float]
                     ) -> Optional[tuple[npt.NDArray[np.float64], Optional[npt.NDArray[np.float64]]]]:
    """The curves from the compiled library's exact integer sums; None where it cannot take the traces."""
    library = lag_sums_library()
    if library is None or a.dtype.kind not in "iu" or b.dtype.kind not in "iu":
        return None
    auto = b is a
    top = int(a.max()) if auto else max(int(a.max()), int(b.max()))
    if top > INT32_MAX or len(a) * top * top >= 2 ** 62:
        return None
    width = np.int16 if top <= INT16_MAX else np.int32
    base_x = a.astype(width, copy=False)
    base_y = base_x if auto else b.astype(width, copy=False)
    g = np.full(len(lag_bins), np.nan)
    rows = np.full((parts, len(lag_bins)), np.nan) if parts else None
    # Totals of every segment and of the whole traces, in bins: a level's segment covers the same bins.
    totals = np.array([[_sum(base_x, s * piece, (s + 1) * piece)] * 2 if auto else
                       [_sum(base_x, s * piece, (s + 1) * piece), _sum(base_y, s * piece, (s + 1) * piece)]
                       for s in range(parts)], dtype=np.int64).reshape(-1, 2)
    held = np.flatnonzero(totals.all(axis=1))  # a segment without photons has no G
    whole_totals = (_sum(base_x, 0, len(a)),) * 2 if auto else (_sum(base_x, 0, len(a)), _sum(base_y, 0, len(b)))
    means = np.vstack([whole_means, totals[held] / float(max(piece, 1))])

    def fill(x: npt.NDArray[Any], y: npt.NDArray[Any], chosen: npt.NDArray[np.bool_], level: int,
             swapped: bool) -> bool:
        """G at the chosen lags from one pass over a level's bins; False where the sums could overflow."""
        lags = np.abs(lag_bins[chosen]) >> level
        first, second = (y, x) if swapped else (x, y)
        part = piece >> level
        result = library.sums(first, second, lags, part, parts)
        if result is None:
            return False
        whole, per_segment = result
        # The level's bins cover the traces up to its last whole bin; the bins left over are few.
        covered = len(x) << level
        level_totals = [whole_totals[0] - _sum(base_x, covered, len(a)),
                        whole_totals[1] - _sum(base_y, covered, len(b))]
        stretch_totals = np.vstack([level_totals, totals[held]])
        starts = np.append(0, held * part)
        lengths = np.append(len(x), np.full(len(held), part))
        order = slice(None, None, -1) if swapped else slice(None)
        values = _from_sums(first, second, lags, np.vstack([whole, per_segment[held]]), starts, lengths, level,
                            means[:, order], stretch_totals[:, order])
        g[chosen] = values[0]
        if rows is not None and len(held):
            rows[np.ix_(held, np.flatnonzero(chosen))] = values[1:]
        return True

    if multi_tau:
        levels = _level_of(lag_bins, m)
        x, y = base_x, base_y
        for level in range(int(levels[-1]) + 1):
            if level:
                top *= 2
                if top > INT32_MAX:
                    return None
                x = _pairs(x, top)
                y = x if auto else _pairs(y, top)
            if not fill(x, y, levels == level, level, False):
                return None
        if rows is not None:
            rows[:, ~np.isin(lag_bins, multi_tau_lag_bins(piece, m))] = np.nan
        return g, rows
    forward = lag_bins >= 0
    for chosen, swapped in ((forward, False), (~forward, True)):
        if chosen.any() and not fill(base_x, base_y, chosen, 0, swapped):
            return None
    return g, rows


def _sum(trace: npt.NDArray[Any], start: int, end: int) -> int:
    return int(trace[start:end].sum(dtype=np.int64))


def _pairs(level: npt.NDArray[Any], top: int) -> npt.NDArray[Any]:
    """The next level's bins: sums of pairs (an odd last bin left out), in the narrowest type holding `top`."""
    even = len(level) - len(level) % 2
    width = np.int16 if top <= INT16_MAX else np.int32
    pairs: npt.NDArray[Any] = np.add(level[0:even:2], level[1:even:2], dtype=width)
    return pairs


def _window_sums(trace: npt.NDArray[Any], starts: npt.NDArray[np.int64], ends: npt.NDArray[np.int64],
                 lags: npt.NDArray[np.int64], at_end: bool) -> npt.NDArray[np.int64]:
    """Σ trace[start : start + k], or Σ trace[end − k : end], for each stretch (row) and lag k (column).

    Lags are clipped to the stretch. A stretch's windows nest, so they are summed piece by piece between
    the sorted lags: the work is the longest window, not the stretch.
    """
    windows = np.zeros((len(starts), len(lags)), dtype=np.int64)
    for row, (start, end) in enumerate(zip(starts.tolist(), ends.tolist())):
        clipped = np.clip(lags, 0, end - start)
        marks = np.unique(np.append(clipped, 0))
        steps = marks.tolist()
        pieces = [_sum(trace, end - high, end - low) if at_end else _sum(trace, start + low, start + high)
                  for low, high in zip(steps[:-1], steps[1:])]
        windows[row] = np.concatenate([[0], np.cumsum(np.asarray(pieces, dtype=np.int64))])[
            np.searchsorted(marks, clipped)]
    return windows


def _from_sums(first: npt.NDArray[Any], second: npt.NDArray[Any], lags: npt.NDArray[np.int64],
               sums: npt.NDArray[np.int64], starts: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64],
               level: int, means: npt.NDArray[np.float64], totals: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """G over stretches of a level's bins from the exact sums of products, NaN where a lag does not fit.

    Each row is one stretch: its start, length, the per-bin means of first and second and their totals
    over it. A level-l bin sums 2^l bins, so its mean is 2^l times the per-bin mean; centring then
    expands to ΣXY − ν·ΣX − μ·ΣY + count·μν over the overlap, divided by 4^l to give the averaged bins'
    product.
    """
    scale = float(1 << level)
    mean_first, mean_second = means[:, :1], means[:, 1:]
    mu, nu = scale * mean_first, scale * mean_second
    count = lengths[:, None] - lags[None, :]
    ends = starts + lengths
    # ΣX over [start, end − k) and ΣY over [start + k, end): the stretch's total less a window at one end.
    sum_first = totals[:, :1] - _window_sums(first, starts, ends, lags, at_end=True)
    sum_second = totals[:, 1:] - _window_sums(second, starts, ends, lags, at_end=False)
    numerator = sums - nu * sum_first - mu * sum_second + count * (mu * nu)
    with np.errstate(divide="ignore", invalid="ignore"):
        g = numerator / (scale * scale * count * (mean_first * mean_second))
    return np.where(count > 0, g, np.nan)
