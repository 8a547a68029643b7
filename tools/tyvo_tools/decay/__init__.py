"""Fluorescence decay fits: lifetimes, fractions and mean lifetimes with standard errors.

`fit` fits 1 to 3 exponentials to a histogram, as a tail fit or by reconvolution with a
measured or Gaussian instrument response, by Poisson maximum likelihood or weighted least
squares, with the tails of earlier laser pulses when the period is given. The card's
histograms are fitted on 256 bins per laser period (`bin_width_ns`, `time_axis_ns`), the axis
of the phasor lifetimes, not on the module's nanoseconds, which are 255/256 of it;
`histogram` reads a channel's decay from its files, and `region_sum` adds up pixels of a
decay stack.
"""

from ._axis import bin_width_ns, time_axis_ns
from ._fit import IRF_KINDS, METHODS, fit
from ._result import DecayFit
from ._sources import DecayHistogram, histogram, region_sum

__all__ = [
    "IRF_KINDS",
    "METHODS",
    "DecayFit",
    "DecayHistogram",
    "bin_width_ns",
    "fit",
    "histogram",
    "region_sum",
    "time_axis_ns",
]
