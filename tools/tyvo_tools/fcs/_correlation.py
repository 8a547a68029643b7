"""A correlation curve as every correlator returns it and every fit takes it."""
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

__all__ = ["DEFAULT_SEGMENTS", "Correlation", "curve_arrays", "segment_sigma"]

# Segments the standard errors are estimated from: enough for a spread, few enough that each
# segment still holds the lags FCS users look at.
DEFAULT_SEGMENTS = 10


@dataclass(frozen=True)
class Correlation:
    """A correlation curve G(τ) with its standard errors.

    G(τ) = ⟨δa(t)·δb(t+τ)⟩ / (ā·b̄): channel b is the one delayed by τ, and G
    tends to 0 at long lags (the g2 of the field is 1 + G).

    Parameters
    ----------
    lag_s : numpy.ndarray
        The lags τ in seconds, ascending.
    g : numpy.ndarray
        G(τ) of the whole input, one value per lag.
    sigma : numpy.ndarray
        The standard error of each value: the spread of the same lag over
        `segments` equal segments of the input, divided by √segments; NaN
        where fewer than two segments hold the lag.
    segments : int
        How many segments `sigma` was estimated from.
    mean_a_hz, mean_b_hz : float
        The mean count rates of the two inputs (equal for an auto-correlation).
    label : str
        What was correlated, for tables and plots ("ch 0 × ch 1 of trace.bin").
    segment_g : numpy.ndarray, optional
        G of each segment on the same lags, as (segments, lags), NaN where a
        segment does not reach: what `sigma` was estimated from, and what a
        fit propagates its errors from.

    Examples
    --------
    >>> import numpy as np
    >>> curve = Correlation(np.array([1e-6, 2e-6]), np.array([0.5, 0.25]), np.array([0.01, 0.02]))
    >>> curve["g"].tolist()
    [0.5, 0.25]
    """

    lag_s: npt.NDArray[np.float64]
    g: npt.NDArray[np.float64]
    sigma: npt.NDArray[np.float64]
    segments: int = DEFAULT_SEGMENTS
    mean_a_hz: float = float("nan")
    mean_b_hz: float = float("nan")
    label: str = ""
    segment_g: Optional[npt.NDArray[np.float64]] = field(default=None, repr=False, compare=False)

    def __post_init__(self) -> None:
        lengths = {len(self.lag_s), len(self.g), len(self.sigma)}
        if len(lengths) != 1:
            raise ValueError(f"lag_s, g and sigma differ in length ({len(self.lag_s)}, {len(self.g)}, "
                             f"{len(self.sigma)})")

    def __getitem__(self, name: str) -> Any:
        # A correlation reads like the mapping a fit also takes.
        if name not in ("lag_s", "g", "sigma"):
            raise KeyError(name)
        return getattr(self, name)

    def __len__(self) -> int:
        return len(self.lag_s)


def curve_arrays(curve: Any) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                      Optional[npt.NDArray[np.float64]]]:
    """The lags, values and standard errors of a correlation or of a mapping with the same keys.

    Parameters
    ----------
    curve : Correlation or mapping
        Anything with `lag_s` and `g`, and optionally `sigma`, as attributes or keys.

    Returns
    -------
    lag_s, g, sigma : numpy.ndarray
        As float arrays of one length; sigma is None when the curve has none.

    Raises
    ------
    ValueError
        When the arrays are missing or of different lengths.

    Examples
    --------
    >>> lag_s, g, sigma = curve_arrays({"lag_s": [1e-6], "g": [0.5]})
    >>> sigma is None
    True
    """
    def part(name: str) -> Any:
        if isinstance(curve, Mapping):
            return curve.get(name)
        return getattr(curve, name, None)

    lag_s, g, sigma = part("lag_s"), part("g"), part("sigma")
    if lag_s is None or g is None:
        raise ValueError("a correlation curve needs lag_s and g")
    lags = np.asarray(lag_s, dtype=np.float64).ravel()
    values = np.asarray(g, dtype=np.float64).ravel()
    errors = None if sigma is None else np.asarray(sigma, dtype=np.float64).ravel()
    if len(lags) != len(values) or (errors is not None and len(errors) != len(values)):
        raise ValueError(f"lag_s, g and sigma differ in length ({len(lags)}, {len(values)}, "
                         f"{'-' if errors is None else len(errors)})")
    return lags, values, errors


def segment_sigma(segment_g: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Standard errors of a curve from the same curve over equal segments of its input.

    The estimator is the standard error of the mean of the segments' values
    (sample standard deviation with one degree of freedom taken, over
    √segments), lag by lag; a lag that fewer than two segments hold gets NaN.
    Binned and photon correlations use it alike. At lags beyond about a tenth
    of a segment, a segment's value rests on fewer products than the whole
    input's, so the errors there come out larger than the true scatter
    (conservative), never smaller.

    Parameters
    ----------
    segment_g : array_like
        One curve per segment, as (segments, lags); NaN where a segment does
        not hold a lag.

    Returns
    -------
    numpy.ndarray
        One standard error per lag.

    Examples
    --------
    >>> segment_sigma([[1.0, 2.0], [3.0, np.nan]]).tolist()
    [1.0, nan]
    """
    values = np.atleast_2d(np.asarray(segment_g, dtype=np.float64))
    finite = np.isfinite(values)
    held = finite.sum(axis=0)
    sigma = np.full(values.shape[1], np.nan)
    enough = held >= 2
    if enough.any():
        kept = values[:, enough]
        mask = finite[:, enough]
        count = held[enough].astype(np.float64)
        mean = np.where(mask, kept, 0.0).sum(axis=0) / count
        spread = np.where(mask, kept - mean, 0.0)
        sigma[enough] = np.sqrt((spread * spread).sum(axis=0) / (count - 1.0) / count)
    return sigma
