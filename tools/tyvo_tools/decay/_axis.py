"""The micro-time axis of the card's decay histograms, taken from the word rules in `tyvo_tools.words`.

The decoding gives micro-time bin b the time b × T/256 × 255/256 (T the laser period), the
nanoseconds of every file the module writes; `words.micro_times_ns` holds that rule and this
module only reads it. The 256 bins are one whole laser period (the phasors take them as such,
and the simulator draws them so): on the module's axis that period spans 256 bin widths, i.e.
T × 255/256, which `period_on_axis_ns` gives. Lifetimes fitted on this axis are in the module's
nanoseconds; fitted on bins of T/256 they come out 256/255 as long (0.39 %).
"""
import numpy as np
import numpy.typing as npt

from ..words import MICRO_BINS, micro_times_ns

__all__ = ["bin_width_ns", "period_on_axis_ns", "time_axis_ns"]


def _checked_period(laser_period_ns: float) -> float:
    period = float(laser_period_ns)
    if not (np.isfinite(period) and period > 0):
        raise ValueError(f"the laser period must be a positive number of ns, not {laser_period_ns!r}")
    return period


def bin_width_ns(laser_period_ns: float) -> float:
    """Width of one micro-time bin on the module's axis (its time of bin 1).

    Parameters
    ----------
    laser_period_ns : float
        The laser period T in ns.

    Returns
    -------
    float
        T/256 × 255/256 in ns.

    Raises
    ------
    ValueError
        The period is not a positive number.

    Examples
    --------
    >>> round(bin_width_ns(12.5), 8)
    0.04863739
    """
    period = _checked_period(laser_period_ns)
    return float(micro_times_ns(np.ones(1), period)[0])


def time_axis_ns(laser_period_ns: float) -> npt.NDArray[np.float64]:
    """Start time of each of the 256 micro-time bins on the module's axis.

    Parameters
    ----------
    laser_period_ns : float
        The laser period T in ns.

    Returns
    -------
    numpy.ndarray of float64
        b × T/256 × 255/256 for b = 0 … 255.

    Raises
    ------
    ValueError
        The period is not a positive number.

    Examples
    --------
    >>> axis = time_axis_ns(25.0)
    >>> axis.size, float(axis[128])
    (256, 12.451171875)
    """
    return micro_times_ns(np.arange(MICRO_BINS), _checked_period(laser_period_ns))


def period_on_axis_ns(laser_period_ns: float) -> float:
    """The excitation period as the module's axis measures it: 256 bin widths.

    Pass it as `period_ns` to `fit` with `bin_width_ns(laser_period_ns)`, so that the earlier
    pulses' tails come back exactly one histogram (256 bins) later.

    Parameters
    ----------
    laser_period_ns : float
        The laser period T in ns.

    Returns
    -------
    float
        256 × `bin_width_ns(T)`.

    Raises
    ------
    ValueError
        The period is not a positive number.

    Examples
    --------
    >>> period_on_axis_ns(25.0) / bin_width_ns(25.0)
    256.0
    """
    return float(micro_times_ns(np.full(1, MICRO_BINS), _checked_period(laser_period_ns))[0])
