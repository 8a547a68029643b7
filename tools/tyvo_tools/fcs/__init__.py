"""Fluorescence correlation: curves of any trace or photon stream, and their fits.

`correlate` correlates binned counts (arrays, the module's intensity files,
time-tagger files binned on the fly) over multi-tau, the module's own or any
lags; `correlate_photons` correlates photon arrival times directly, down to
the card's time resolution. Both return a `Correlation` whose standard errors
come from equal segments of the input (`segment_sigma`), so fits can be
weighted.
"""

from ._correlation import (
    DEFAULT_SEGMENTS,
    Correlation,
    curve_arrays,
    segment_sigma,
)
from ._fit import FitParameter, FitResult, GlobalFitResult, fit, fit_global
from ._models import MODELS, FcsModel, model_g

__all__ = [
    "DEFAULT_SEGMENTS",
    "MODELS",
    "Correlation",
    "FcsModel",
    "FitParameter",
    "FitResult",
    "GlobalFitResult",
    "curve_arrays",
    "fit",
    "fit_global",
    "model_g",
    "segment_sigma",
]
