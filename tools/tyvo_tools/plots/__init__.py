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

__all__ = [
    "correlation_figure", "decay_figure", "flim_figure", "intensity_figure", "phasor_figure", "plot_file",
    "plot_image_file", "semicircle_lifetimes_ns",
]
