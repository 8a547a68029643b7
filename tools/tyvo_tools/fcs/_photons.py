"""Correlation of photon arrival times, lag by lag, without binning the whole trace.

Each lag τ has a width Δ (a whole number of time-resolution steps, τ a whole
number of widths): its G is the binned correlation of the photons binned at Δ,
to float error, counted from the photons alone. Per width the photons' bin
indices at Δ are merged into (bin, weight) pairs once; the pairs of a-bins and
b-bins k bins apart are then found by binary search of the sorted b-bins
(Laurence, Fore & Huser, Opt. Lett. 31, 829 (2006)). Where few b-photons fall
in the window of a width's lags, the pairs are listed whole instead and sorted
into lags by one bincount. Neither needs memory beyond a chunk of photons.
"""
from collections.abc import Sequence
from math import gcd
from pathlib import Path
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from ..files import StoredFile
from ._correlation import DEFAULT_SEGMENTS, Correlation, segment_sigma
from ._photon_streams import PhotonStream, photon_stream

__all__ = ["MAX_LAG_FRACTION", "correlate_photons", "photon_lags"]

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]
Times = Union[npt.ArrayLike, PhotonStream, str, Path, StoredFile]

# Default lags reach a tenth of a segment: every segment then holds them with enough overlap to average.
MAX_LAG_FRACTION = 0.1
CHUNK = 1 << 18          # a-bins handled at a time: bounds the temporaries to some tens of MB
PAIRS_PER_BIN = 4        # below this many listed pairs per a-bin, listing beats one search per lag
GRID_TOLERANCE = 1e-6    # a time this close to a whole number of steps (in steps) is on the grid


def photon_lags(resolution_s: float, max_lag_s: float, *, per_level: int = 8,
                signed: bool = False) -> tuple[Floats, Floats]:
    """Multi-tau lags and their widths from the time resolution up to `max_lag_s`.

    The first level has lags 1 … 2·per_level − 1 resolution steps, each one
    step wide; every further level doubles the width and holds `per_level`
    lags (per_level … 2·per_level − 1 widths).

    Parameters
    ----------
    resolution_s : float
        The time resolution (the card's micro-time bin), in s.
    max_lag_s : float
        The longest lag, in s.
    per_level : int, optional
        Lags per level after the first.
    signed : bool, optional
        Also the negative lags (and lag 0), mirrored: for cross-correlations
        around τ = 0.

    Returns
    -------
    lags_s, widths_s : numpy.ndarray
        Ascending lags and the width of each.

    Raises
    ------
    ValueError
        For a resolution or longest lag that is not positive, or per_level below 1.

    Examples
    --------
    >>> lags, widths = photon_lags(1.0, 40.0, per_level=4)
    >>> lags.tolist()
    [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 10.0, 12.0, 14.0, 16.0, 20.0, 24.0, 28.0, 32.0, 40.0]
    >>> widths.tolist()[-3:]
    [4.0, 8.0, 8.0]
    """
    if not 0 < resolution_s < float("inf") or not 0 < max_lag_s < float("inf"):
        raise ValueError(f"resolution {resolution_s!r} s and longest lag {max_lag_s!r} s must be positive")
    if per_level < 1:
        raise ValueError(f"per_level {per_level} is below 1")
    top = int(_grid_steps(np.array([max_lag_s]), resolution_s)[0])
    steps = [(lag, 1) for lag in range(1, min(2 * per_level, top + 1))]
    width = 2
    while per_level * width <= top:
        steps += [(k * width, width) for k in range(per_level, 2 * per_level) if k * width <= top]
        width *= 2
    lags = np.array([lag for lag, _ in steps], dtype=np.float64)
    widths = np.array([w for _, w in steps], dtype=np.float64)
    if signed:
        lags = np.concatenate((-lags[::-1], [0.0], lags))
        widths = np.concatenate((widths[::-1], [1.0], widths))
    return lags * resolution_s, widths * resolution_s


def correlate_photons(times_a: Times, times_b: Optional[Times] = None, *, lags_s: Optional[npt.ArrayLike] = None,
                      widths_s: Optional[npt.ArrayLike] = None, segments: int = DEFAULT_SEGMENTS,
                      weights_a: Optional[npt.ArrayLike] = None, weights_b: Optional[npt.ArrayLike] = None,
                      resolution_s: Optional[float] = None, duration_s: Optional[float] = None,
                      channels: Union[int, Sequence[int], None] = None, label: Optional[str] = None) -> Correlation:
    """Correlate photon arrival times: G(τ) = ⟨δa(t)·δb(t+τ)⟩ / (ā·b̄), b delayed by τ.

    For a lag τ of width Δ, G is the binned correlation of the same photons
    binned at Δ from time 0 (`correlate` with exact lags): with n whole bins
    of the measurement and counts a[t], b[t],
    G(kΔ) = Σₜ (a[t] − ā)·(b[t+k] − b̄) / (n − |k|) / (ā·b̄) over the overlap
    of the traces, ā and b̄ the means over all n bins (for k < 0, a is the
    one delayed). Weights replace the counts by sums of the photons' weights
    (lifetime filters, `flcs_filters`), normalised by the weighted means.

    Parameters
    ----------
    times_a : array_like, PhotonStream, str, pathlib.Path or StoredFile
        Arrival times in ns (ascending, from 0: the times time-tagger files
        store), a `PhotonStream`, or a time-tagger or Photon-HDF5 file.
    times_b : same as times_a, optional
        The second stream; None correlates `times_a` with itself (or, for a
        file, with the second of `channels`).
    lags_s : array_like, optional
        Ascending lags in s, whole multiples of the resolution; negative lags
        for cross-correlations around τ = 0. Default: `photon_lags` from the
        resolution up to `MAX_LAG_FRACTION` of a segment.
    widths_s : array_like, optional
        The width of each lag (whole multiples of the resolution that divide
        the lag). Default with `lags_s`: the greatest common divisor of each lag
        and its neighbour below (above, for the first), so that evenly spaced
        lags are as wide as their spacing.
    segments : int, optional
        Equal segments, each correlated alone, whose spread gives `sigma`
        (`segment_sigma`): for each width, the trace binned at it cut into
        equal whole pieces, as `correlate` cuts a trace (the last bins that
        fill no whole piece are left out).
    weights_a, weights_b : array_like, optional
        One weight per photon of a and of b (default 1).
    resolution_s : float, optional
        The time resolution in s: times are counted in whole steps of it.
        Needed for plain arrays; a file gives its micro-time bin.
    duration_s : float, optional
        The measurement's length from time 0 (default: up to the last photon);
        photons after it are left out.
    channels : int or (int, int), optional
        For file input: the channel to auto-correlate or the two to cross-correlate.
    label : str, optional
        The curve's label (default: what was correlated).

    Returns
    -------
    Correlation
        G, its segment standard errors, the segment curves and the mean rates
        (sums of the weights per second, for weighted streams).

    Raises
    ------
    ValueError
        For empty, unsorted or negative times, no photons within `duration_s`,
        lags not ascending or off the resolution's grid, weights of another
        length, a missing resolution, or channels for arrival times.
    TypeError
        For times that are no one-dimensional array of numbers.
    FileFormatError
        For a file that cannot be read as a photon stream.

    Examples
    --------
    >>> import numpy as np
    >>> times_ns = np.sort(np.random.default_rng(1).uniform(0.0, 1e8, 20000))
    >>> curve = correlate_photons(times_ns, resolution_s=1e-9, lags_s=[1e-6, 1e-5], segments=4)
    >>> bool(np.all(np.abs(curve.g) < 0.05)), round(curve.mean_a_hz, -3)
    (True, 200000.0)
    """
    if segments < 1 or int(segments) != segments:
        raise ValueError(f"segments must be a whole number from 1, not {segments!r}")
    first, second = _channel_pair(channels, times_b is None)
    if channels is not None and not any(isinstance(t, (str, Path, StoredFile)) for t in (times_a, times_b)):
        raise ValueError("channels choose among a file's channels; arrival times are one channel already")
    stream_a = _stream(times_a, first, "times_a")
    stream_b = stream_a if times_b is None and second == first else \
        _stream(times_a if times_b is None else times_b, second, "times_b")
    step_ns = _resolution_ns(resolution_s, stream_a, stream_b)
    index_a = _indices(stream_a.times_ns, step_ns, "times_a")
    index_b = index_a if stream_b is stream_a else _indices(stream_b.times_ns, step_ns, "times_b")
    weight_a = _weights(weights_a, len(index_a), "weights_a")
    weight_b = weight_a if stream_b is stream_a and weights_b is None else \
        _weights(weights_b, len(index_b), "weights_b")

    last = int(max(index_a[-1], index_b[-1]))
    if duration_s is None:
        steps = last + 1
    else:
        if not 0 < duration_s < float("inf"):
            raise ValueError(f"duration {duration_s!r} s is not positive")
        steps = int(_grid_steps(np.array([duration_s * 1e9]), step_ns)[0])
        if steps <= last:  # the photons after the measurement's end are left out
            kept_a, kept_b = int(np.searchsorted(index_a, steps)), int(np.searchsorted(index_b, steps))
            if not kept_a or not kept_b:
                raise ValueError(f"no photons of {'times_a' if not kept_a else 'times_b'} in the first "
                                 f"{duration_s!r} s")
            same = index_b is index_a and weight_b is weight_a
            index_a, weight_a = index_a[:kept_a], weight_a[:kept_a]
            index_b, weight_b = (index_a, weight_a) if same else (index_b[:kept_b], weight_b[:kept_b])
    if steps < segments:
        raise ValueError(f"{steps} time steps cannot be cut into {segments} segments")
    if lags_s is None:
        lags_s, widths_s = photon_lags(step_ns * 1e-9, max(step_ns, MAX_LAG_FRACTION * steps * step_ns
                                                           / segments) * 1e-9)
    lags, widths = _lag_steps(lags_s, widths_s, step_ns)

    g, parts = _correlate(index_a, weight_a, index_b, weight_b, steps, lags, widths, segments)
    duration = steps * step_ns * 1e-9
    lag_s = lags.astype(np.float64) * (step_ns * 1e-9)
    return Correlation(lag_s, g, segment_sigma(parts), segments, float(weight_a.sum() / duration),
                       float(weight_b.sum() / duration),
                       label if label is not None else _label(stream_a, stream_b), parts)


def _channel_pair(channels: Union[int, Sequence[int], None], auto: bool) -> tuple[Optional[int], Optional[int]]:
    if channels is None or isinstance(channels, (int, np.integer)):
        return (None, None) if channels is None else (int(channels), int(channels))
    pair = list(channels)
    if len(pair) == 1:
        return int(pair[0]), int(pair[0])
    if len(pair) != 2 or not auto:
        raise ValueError(f"channels {channels!r}: give one channel, or two for a file without times_b")
    return int(pair[0]), int(pair[1])


def _stream(times: Times, channel: Optional[int], name: str) -> PhotonStream:
    if isinstance(times, PhotonStream):
        return times
    if isinstance(times, (str, Path, StoredFile)):
        return photon_stream(times, channel)
    values = np.asarray(times)
    if values.dtype.kind not in "iuf" or values.ndim != 1:
        raise TypeError(f"{name} must be one array of arrival times in ns, a photon stream or a file, "
                        f"not {type(times).__name__} of {values.dtype} {values.shape}")
    return PhotonStream(values.astype(np.float64), None, float("nan"), label=name)


def _resolution_ns(resolution_s: Optional[float], *streams: PhotonStream) -> float:
    if resolution_s is not None:
        if not 0 < resolution_s < float("inf"):
            raise ValueError(f"resolution {resolution_s!r} s is not positive")
        return float(resolution_s) * 1e9
    known = {s.resolution_ns for s in streams if np.isfinite(s.resolution_ns)}
    if not known:
        raise ValueError("arrival times need a resolution_s (the card's micro-time bin: "
                         "tyvo_tools.words.micro_times_ns(1, laser_period_ns), in ns)")
    if len(known) > 1:
        raise ValueError(f"the streams have resolutions {sorted(known)} ns; give resolution_s")
    return known.pop()


def _indices(times_ns: Floats, step_ns: float, name: str) -> Ints:
    """Whole time steps of each time: the nearest where it lies on the grid, else the step it falls in."""
    if not len(times_ns):
        raise ValueError(f"{name} holds no photons")
    if not np.all(np.isfinite(times_ns)) or times_ns[0] < 0:
        raise ValueError(f"{name} must be finite times from 0 (the start of the measurement)")
    if np.any(np.diff(times_ns) < 0):
        raise ValueError(f"{name} must be ascending (photon {int(np.argmax(np.diff(times_ns) < 0)) + 1} "
                         f"comes before the one preceding it)")
    return _grid_steps(times_ns, step_ns)


def _grid_steps(times_ns: Floats, step_ns: float) -> Ints:
    steps = times_ns / step_ns
    nearest = np.rint(steps)
    on_grid = np.abs(steps - nearest) <= GRID_TOLERANCE
    return np.where(on_grid, nearest, np.floor(steps)).astype(np.int64)


def _weights(weights: Optional[npt.ArrayLike], count: int, name: str) -> Floats:
    if weights is None:
        return np.ones(count)
    values = np.asarray(weights, dtype=np.float64)
    if values.shape != (count,):
        raise ValueError(f"{name} has shape {values.shape}, not one weight for each of {count} photons")
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{name} must be finite")
    return values


def _lag_steps(lags_s: npt.ArrayLike, widths_s: Optional[npt.ArrayLike], step_ns: float) -> tuple[Ints, Ints]:
    lags = _whole_steps(lags_s, step_ns, "lags_s")
    if not len(lags):
        raise ValueError("lags_s holds no lags")
    if np.any(np.diff(lags) <= 0):
        raise ValueError("lags_s must be strictly ascending")
    if widths_s is None:
        values = [int(v) for v in lags]
        neighbours = values[1:2] + values[:-1] if len(values) > 1 else [0]
        widths = np.array([gcd(lag, other) or 1 for lag, other in zip(values, neighbours)], dtype=np.int64)
    else:
        widths = _whole_steps(widths_s, step_ns, "widths_s")
        if widths.shape != lags.shape or np.any(widths < 1):
            raise ValueError(f"widths_s needs one positive width per lag ({len(lags)})")
    if np.any(lags % widths):
        bad = int(np.argmax(lags % widths != 0))
        raise ValueError(f"lag {lags[bad]} is no whole multiple of its width {widths[bad]} (in resolution steps)")
    return lags, widths


def _whole_steps(values_s: npt.ArrayLike, step_ns: float, name: str) -> Ints:
    steps = np.atleast_1d(np.asarray(values_s, dtype=np.float64)).ravel() * 1e9 / step_ns
    nearest = np.rint(steps)
    if not np.all(np.abs(steps - nearest) <= GRID_TOLERANCE):
        raise ValueError(f"{name} must be whole multiples of the resolution {step_ns * 1e-9!r} s")
    return nearest.astype(np.int64)


def _correlate(index_a: Ints, weight_a: Floats, index_b: Ints, weight_b: Floats, steps: int, lags: Ints,
               widths: Ints, segments: int) -> tuple[Floats, Floats]:
    """G at each lag over `steps` time steps, and over each of `segments` equal pieces of each width's trace.

    NaN where a trace holds no overlap at the lag or no photons.
    """
    g = np.full(len(lags), np.nan)
    parts = np.full((segments, len(lags)), np.nan)
    # Each width's bins are merged from the last width's when it divides them: far fewer to merge.
    done, merged_a, merged_b = 1, (index_a, weight_a), (index_b, weight_b)
    same = index_b is index_a and weight_b is weight_a
    for width in np.unique(widths).tolist():
        chosen = np.flatnonzero(widths == width)
        shifts = lags[chosen] // width
        bins = steps // width
        if bins < 1:
            continue
        if width % done:
            done, merged_a, merged_b = 1, (index_a, weight_a), (index_b, weight_b)
        factor = width // done
        merged_a = _merged(merged_a[0] // factor, merged_a[1], bins)
        merged_b = merged_a if same else _merged(merged_b[0] // factor, merged_b[1], bins)
        done = width
        g[chosen] = _width_curve(*merged_a, *merged_b, bins, shifts)
        if segments == 1:
            parts[0, chosen] = g[chosen]
            continue
        # The segments of the trace binned at this width, as the binned correlation cuts them.
        piece = bins // segments
        if piece < 1:
            continue
        for number in range(segments):
            start, stop = number * piece, (number + 1) * piece
            a = slice(*np.searchsorted(merged_a[0], [start, stop]))
            b = slice(*np.searchsorted(merged_b[0], [start, stop]))
            parts[number, chosen] = _width_curve(merged_a[0][a] - start, merged_a[1][a], merged_b[0][b] - start,
                                                 merged_b[1][b], piece, shifts)
    return g, parts


def _width_curve(bin_a: Ints, sum_a: Floats, bin_b: Ints, sum_b: Floats, bins: int, shifts: Ints) -> Floats:
    """G at whole-bin shifts of two traces of `bins` bins, given by their occupied bins and summed weights."""
    total_a, total_b = float(sum_a.sum()), float(sum_b.sum())
    overlap = bins - np.abs(shifts)
    if total_a == 0 or total_b == 0:
        return np.full(len(shifts), np.nan)
    products = _pair_sums(bin_a, sum_a, bin_b, sum_b, shifts)
    # Σ(a − ā)(b − b̄) over the overlap = Σ a·b − b̄·(a in the overlap) − ā·(b in the overlap) + (n − |k|)·ā·b̄
    inside_a = _summed_between(bin_a, sum_a, np.maximum(-shifts, 0), bins - np.maximum(shifts, 0))
    inside_b = _summed_between(bin_b, sum_b, np.maximum(shifts, 0), bins + np.minimum(shifts, 0))
    mean_a, mean_b = total_a / bins, total_b / bins
    with np.errstate(divide="ignore", invalid="ignore"):
        values = (products - mean_b * inside_a - mean_a * inside_b) / (overlap * mean_a * mean_b) + 1.0
    curve: Floats = np.where(overlap > 0, values, np.nan)
    return curve


def _summed_between(bins: Ints, sums: Floats, start: Ints, stop: Ints) -> Floats:
    """The weights of the occupied bins in [start, stop), for each pair of bounds."""
    running = np.concatenate(([0.0], np.cumsum(sums)))
    inside: Floats = running[np.searchsorted(bins, stop)] - running[np.searchsorted(bins, start)]
    return inside


def _merged(bins: Ints, weights: Floats, count: int) -> tuple[Ints, Floats]:
    """The occupied bins below `count` (ascending) and the summed weights of each."""
    inside = int(np.searchsorted(bins, count))
    bins, weights = bins[:inside], weights[:inside]
    if not inside:
        return bins, weights
    starts = np.flatnonzero(np.concatenate(([True], bins[1:] != bins[:-1])))
    return bins[starts], np.add.reduceat(weights, starts)


def _pair_sums(bin_a: Ints, sum_a: Floats, bin_b: Ints, sum_b: Floats, shifts: Ints) -> Floats:
    """Σ a[t]·b[t + k] for each shift k, from the occupied bins of both streams."""
    totals = np.zeros(len(shifts))
    if not len(bin_a) or not len(bin_b):
        return totals
    low, high = int(shifts.min()), int(shifts.max())
    for start in range(0, len(bin_a), CHUNK):
        a, wa = bin_a[start:start + CHUNK], sum_a[start:start + CHUNK]
        left = np.searchsorted(bin_b, a + low)
        right = np.searchsorted(bin_b, a + high, side="right")
        counts = right - left
        listed = int(counts.sum())
        if listed <= PAIRS_PER_BIN * len(a):
            # Few pairs fall in the window: list them all and sort them into shifts.
            owner = np.repeat(np.arange(len(a)), counts)
            first = np.repeat(left - (np.cumsum(counts) - counts), counts)
            at = first + np.arange(listed)
            apart = bin_b[at] - a[owner]
            which = np.minimum(np.searchsorted(shifts, apart), len(shifts) - 1)
            hit = shifts[which] == apart
            totals += np.bincount(which[hit], weights=wa[owner[hit]] * sum_b[at[hit]], minlength=len(shifts))
            continue
        for number, shift in enumerate(shifts.tolist()):
            target = a + shift
            at = np.searchsorted(bin_b, target)
            np.minimum(at, len(bin_b) - 1, out=at)
            hit = bin_b[at] == target
            totals[number] += float(np.dot(wa[hit], sum_b[at[hit]]))
    return totals


def _label(stream_a: PhotonStream, stream_b: PhotonStream) -> str:
    if stream_a is stream_b:
        return stream_a.label
    return f"{stream_a.label} × {stream_b.label}"
