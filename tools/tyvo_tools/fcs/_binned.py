"""Correlation of binned counts: multi-tau, the module's lag set, or any lags."""
from collections.abc import Sequence
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._correlation import DEFAULT_SEGMENTS, Correlation, segment_sigma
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

    mean_a, mean_b = _mean(traces.a, "a"), _mean(traces.b, "b")
    parts, piece = 0, 0
    if segments >= 2:
        parts, piece = segments, length // segments
        if multi_tau:
            if piece < 2 * m:
                raise ValueError(f"{segments} segments of {piece} bins are too short for m={m}; "
                                 f"use fewer segments or a longer trace")
            piece = _aligned_segment(piece, m)
    curves = _compiled_curves(traces.a, traces.b, lag_bins, multi_tau, m, parts, piece)
    if curves is None:
        curves = _numpy_curves(traces.a, traces.b, lag_bins, multi_tau, m, parts, piece)
    g, segment_g = curves
    sigma = np.full(len(lag_bins), np.nan) if segment_g is None else segment_sigma(segment_g)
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
                     m: int, parts: int, piece: int
                     ) -> Optional[tuple[npt.NDArray[np.float64], Optional[npt.NDArray[np.float64]]]]:
    """The curves from the compiled library's exact integer sums; None where it cannot take the traces."""
    library = lag_sums_library()
    if library is None or a.dtype.kind not in "iu" or b.dtype.kind not in "iu":
        return None
    auto = b is a
    top = max(int(a.max()), int(b.max()))
    if top > INT32_MAX or len(a) * top * top >= 2 ** 62:
        return None
    width = np.int16 if top <= INT16_MAX else np.int32
    x = a.astype(width, copy=False)
    y = x if auto else b.astype(width, copy=False)
    g = np.full(len(lag_bins), np.nan)
    rows = np.full((parts, len(lag_bins)), np.nan) if parts else None
    ends = np.arange(parts + 1, dtype=np.int64) * piece
    totals_x = np.diff(_prefix_at(x, ends))
    totals_y = totals_x if auto else np.diff(_prefix_at(y, ends))
    whole_means = (_total(a) / len(a), _total(b) / len(b))
    segment_means = [(float(tx) / piece, float(ty) / piece) if tx and ty else None
                     for tx, ty in zip(totals_x.tolist(), totals_y.tolist())]

    def fill(first: npt.NDArray[Any], second: npt.NDArray[Any], chosen: npt.NDArray[np.bool_],
             lags: npt.NDArray[np.int64], level: int, swapped: bool) -> bool:
        """G at the chosen lags from one pass over a level's bins; False where the sums could overflow."""
        part = piece >> level
        result = library.sums(first, second, lags, part, parts)
        if result is None:
            return False
        whole, per_segment = result
        # The whole trace first, then each segment with photons, as rows of one computation.
        held = [s for s, own in enumerate(segment_means) if own is not None]
        sums = np.vstack([whole, per_segment[held]])
        starts = np.array([0, *(s * part for s in held)], dtype=np.int64)
        lengths = np.array([len(first), *(part for _ in held)], dtype=np.int64)
        means = np.array([whole_means, *(segment_means[s] for s in held)], dtype=np.float64).reshape(-1, 2)
        if swapped:
            means = means[:, ::-1]
        values = _from_sums(first, second, lags, sums, starts, lengths, level, means)
        g[chosen] = values[0]
        if rows is not None and held:
            rows[np.ix_(np.asarray(held, dtype=np.int64), np.flatnonzero(chosen))] = values[1:]
        return True

    if multi_tau:
        levels = _level_of(lag_bins, m)
        top_level = int(levels[-1])
        for level in range(top_level + 1):
            if level:
                top *= 2
                if top > INT32_MAX:
                    return None
                x = _pairs(x, top)
                y = x if auto else _pairs(y, top)
            chosen = levels == level
            if not fill(x, y, chosen, lag_bins[chosen] >> level, level, False):
                return None
        if rows is not None:
            rows[:, ~np.isin(lag_bins, multi_tau_lag_bins(piece, m))] = np.nan
        return g, rows
    forward = lag_bins >= 0
    for chosen, first, second, swapped in ((forward, x, y, False), (~forward, y, x, True)):
        if chosen.any() and not fill(first, second, chosen, np.abs(lag_bins[chosen]), 0, swapped):
            return None
    return g, rows


def _total(trace: npt.NDArray[Any]) -> float:
    return float(trace.sum(dtype=np.uint64))


def _pairs(level: npt.NDArray[Any], top: int) -> npt.NDArray[Any]:
    """The next level's bins: sums of pairs (an odd last bin left out), in the narrowest type holding `top`."""
    even = len(level) - len(level) % 2
    width = np.int16 if top <= INT16_MAX else np.int32
    pairs: npt.NDArray[Any] = np.add(level[0:even:2], level[1:even:2], dtype=width)
    return pairs


def _prefix_at(trace: npt.NDArray[Any], points: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Σ trace[0:p] for each point p in [0, len(trace)] (an array of any shape), exactly, in one pass."""
    marks = np.unique(np.append(points, 0))
    inner = marks[marks < len(trace)]
    sums = np.add.reduceat(trace, inner, dtype=np.int64) if len(inner) else np.zeros(0, np.int64)
    prefix = np.concatenate([[0], np.cumsum(sums)])
    found: npt.NDArray[np.int64] = prefix[np.searchsorted(np.append(inner, len(trace)), points)]
    return found


def _from_sums(first: npt.NDArray[Any], second: npt.NDArray[Any], lags: npt.NDArray[np.int64],
               sums: npt.NDArray[np.int64], starts: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64],
               level: int, means: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """G over stretches of a level's bins from the exact sums of products, NaN where a lag does not fit.

    Each row is one stretch: its start, length and the per-bin means of first and second. A level-l
    bin sums 2^l bins, so its mean is 2^l times the per-bin mean; centring then expands to
    ΣXY − ν·ΣX − μ·ΣY + count·μν over the overlap, divided by 4^l to give the averaged bins' product.
    """
    scale = float(1 << level)
    mean_first, mean_second = means[:, :1], means[:, 1:]
    mu, nu = scale * mean_first, scale * mean_second
    start, length = starts[:, None], lengths[:, None]
    count = length - lags[None, :]
    end = start + length
    # ΣX over [start, start + count), ΣY over [start + lag, end): prefix sums at every end, one pass each.
    head = np.clip(start + count, start, end)
    tail = np.clip(start + lags[None, :], start, end)
    points = np.stack([head, np.broadcast_to(start, head.shape), np.broadcast_to(end, tail.shape), tail])
    if second is first:
        prefix = _prefix_at(first, points)
        sum_first, sum_second = prefix[0] - prefix[1], prefix[2] - prefix[3]
    else:
        prefix_first, prefix_second = _prefix_at(first, points[:2]), _prefix_at(second, points[2:])
        sum_first, sum_second = prefix_first[0] - prefix_first[1], prefix_second[0] - prefix_second[1]
    numerator = sums - nu * sum_first - mu * sum_second + count * (mu * nu)
    with np.errstate(divide="ignore", invalid="ignore"):
        g = numerator / (scale * scale * count * (mean_first * mean_second))
    return np.where(count > 0, g, np.nan)
