"""The micro-time axis decays are fitted on: 256 bins per laser period.

The card counts 256 micro-time bins per laser period: the phasors take them as one whole
period and the simulator draws them so. Decays are fitted on that axis, bins of T/256, so
fitted lifetimes are in the nanoseconds of the phasor lifetimes and of a simulation's truth.
The module's decoding labels bin b with b × T/256 × 255/256 instead (the micro_ns of its
time-tagger files, `words.micro_times_ns`): a time stamp's 255/256 of a period carried into
its bins. Fitted on those nanoseconds, a lifetime comes out 255/256 of this axis's (0.39 %
short). The bins themselves are the same (`files.decay_curves` bins the files' nanoseconds
back by the module's rule); only the width given to them differs, and it is given here.
"""
import numpy as np
import numpy.typing as npt

from ..words import BIN_TO_PERIOD, MICRO_BINS

__all__ = ["bin_width_ns", "time_axis_ns"]


def _checked_period(laser_period_ns: float) -> float:
    period = float(laser_period_ns)
    if not (np.isfinite(period) and period > 0):
        raise ValueError(f"the laser period must be a positive number of ns, not {laser_period_ns!r}")
    return period


def bin_width_ns(laser_period_ns: float) -> float:
    """Width of one micro-time bin: the laser period over 256.

    Parameters
    ----------
    laser_period_ns : float
        The laser period T in ns.

    Returns
    -------
    float
        T/256 in ns.

    Raises
    ------
    ValueError
        The period is not a positive number.

    Examples
    --------
    >>> bin_width_ns(12.5)
    0.048828125
    """
    return _checked_period(laser_period_ns) * BIN_TO_PERIOD


def time_axis_ns(laser_period_ns: float) -> npt.NDArray[np.float64]:
    """Start time of each of the 256 micro-time bins after its laser pulse.

    Parameters
    ----------
    laser_period_ns : float
        The laser period T in ns.

    Returns
    -------
    numpy.ndarray of float64
        b × T/256 for b = 0 … 255.

    Raises
    ------
    ValueError
        The period is not a positive number.

    Examples
    --------
    >>> axis = time_axis_ns(25.0)
    >>> axis.size, float(axis[128])
    (256, 12.5)
    """
    return np.arange(MICRO_BINS, dtype=np.float64) * bin_width_ns(laser_period_ns)
