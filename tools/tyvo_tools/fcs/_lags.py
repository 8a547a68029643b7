"""Lag sets of the binned correlator: multi-tau, and the module's own."""
import math

import numpy as np
import numpy.typing as npt

__all__ = ["MODULE_BIN_WIDTHS_US", "module_lag_bins", "multi_tau_lag_bins"]

MODULE_BIN_WIDTHS_US = (1, 10, 100, 1000)

# The module's logarithmic segment runs from 10^6 to 6 x 10^7 bins: log10(60) decades.
_LOG_SPAN = 1.7781512503836439
_LOG_LAST = 60_000_000


def _round_half_away(value: float) -> int:
    return math.floor(value + 0.5) if value >= 0 else -math.floor(-value + 0.5)


def _linear(n: int, start: int, span: int, multiple: int = 1) -> list[int]:
    # i * span / (n - 1) in doubles, multiplication first, as the module computes it.
    return [(_round_half_away(float(i) * float(span) / float(n - 1)) + start) // multiple * multiple
            for i in range(n)]


def _logarithmic(n: int, multiple: int) -> list[int]:
    values = [_round_half_away(10.0 ** (float(i) * _LOG_SPAN / float(n - 1) + 6.0)) for i in range(n - 1)]
    return [value // multiple * multiple for value in [*values, _LOG_LAST]]


def module_lag_bins(bin_width_us: float) -> npt.NDArray[np.int64]:
    """The module's lag set for a bin width, as offsets in bins, in the module's order.

    The module correlates its intensity traces over a fixed set of lags per
    bin width (1, 10, 100 or 1000 µs), from 0 to 6 × 10^7 bins; the set keeps
    the module's order and its repeated values.

    Parameters
    ----------
    bin_width_us : float
        The bin width in µs: 1, 10, 100 or 1000.

    Returns
    -------
    numpy.ndarray
        The lags in bins (247, 307, 208 or 208 of them).

    Raises
    ------
    ValueError
        For any other bin width.

    Examples
    --------
    >>> lags = module_lag_bins(10)
    >>> len(lags), lags[:14].tolist()
    (307, [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 110, 120])
    """
    width = int(bin_width_us) if float(bin_width_us) == int(bin_width_us) else 0
    if width == 1:
        lags = [*range(0, 101), *_linear(49, 110, 890), *_linear(24, 1100, 8900), *_linear(24, 10100, 989900),
                *_logarithmic(49, 1)]
    elif width == 10:
        lags = [*range(0, 101, 10), *_linear(99, 110, 890, 10), *_linear(49, 1100, 8900, 10),
                *_linear(49, 10100, 989900, 10), *_logarithmic(99, 10)]
    elif width == 100:
        lags = [0, *range(100, 1001, 100), *_linear(49, 1100, 8900), *_linear(49, 10100, 989900),
                *_logarithmic(99, 100)]
    elif width == 1000:
        lags = [*range(0, 10001, 1000), *_linear(49, 11000, 89000), *_linear(49, 100100, 899900),
                *_logarithmic(99, 1000)]
    else:
        raise ValueError(f"the module's lag set exists for bins of 1, 10, 100 and 1000 µs only, "
                         f"not {bin_width_us:g} µs")
    return np.asarray(lags, dtype=np.int64)


def multi_tau_lag_bins(bins: int, m: int = 16) -> npt.NDArray[np.int64]:
    """The multi-tau lags a trace of `bins` bins gets, in bins of the trace.

    Level 0 holds lags 0 … m of the trace itself; each further level averages
    pairs of the previous level's bins and adds m/2 lags, (m/2 + 1 … m) of its
    doubled bins, so a lag of level l is averaged over 2^l bins. Levels go on
    while the averaged trace holds at least two products of the level's
    lags (a lag summed over one product is dropped). This is the
    scheme of the field's multiple-tau correlators (Schätzel's, as multipletau
    computes it), so curves compare lag for lag.

    Parameters
    ----------
    bins : int
        The trace's length.
    m : int
        Lags of the first level; even, at least 2.

    Returns
    -------
    numpy.ndarray
        The lags in bins, ascending.

    Raises
    ------
    ValueError
        For an odd or too small m, or a trace shorter than 2m bins.

    Examples
    --------
    >>> multi_tau_lag_bins(64, m=4).tolist()
    [0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32]
    """
    _check_m(m, bins)
    half = m // 2
    lags = list(range(m + 1))
    levels = math.floor(math.log2(bins / m))
    length = bins
    for level in range(1, levels + 1):
        length //= 2
        for n in range(1, half + 1):
            lag = n + half
            if length - lag <= 0:
                # A level just long enough for its last lag sums that lag over nothing and
                # the one before over a single product: neither is kept.
                lags.pop()
                return np.asarray(lags, dtype=np.int64)
            lags.append(lag << level)
    return np.asarray(lags, dtype=np.int64)


def _check_m(m: int, bins: int) -> None:
    if m < 2 or m % 2:
        raise ValueError(f"m must be an even number of at least 2, not {m}")
    if bins < 2 * m:
        raise ValueError(f"a multi-tau correlation with m={m} needs at least {2 * m} bins, not {bins}")
