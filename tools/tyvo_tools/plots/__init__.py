"""Figures of the module's files: decays, phasors, intensity traces, correlations and FLIM images."""

from ._figures import (
    correlation_figure,
    decay_figure,
    flim_figure,
    intensity_figure,
    phasor_figure,
    plot_file,
    plot_image_file,
    semicircle_lifetimes_ns,
)
from ._fits import (
    fit_figure,
    plot_fit_file,
)

__all__ = [
    "correlation_figure", "decay_figure", "fit_figure", "flim_figure", "intensity_figure", "phasor_figure", "plot_file",
    "plot_fit_file", "plot_image_file", "semicircle_lifetimes_ns",
]
