"""Fluorescence correlation: curves of any trace or photon stream, and their fits.

`correlate` correlates binned counts (arrays, the module's intensity files,
time-tagger files binned on the fly) over multi-tau, the module's own or any
lags; `correlate_photons` correlates photon arrival times directly, down to
the card's time resolution. Both return a `Correlation` whose standard errors
come from equal segments of the input (`segment_sigma`), so fits can be
weighted.
"""

from ._binned import (
    correlate,
)
from ._correlation import (
    DEFAULT_SEGMENTS,
    Correlation,
    SegmentsWarning,
    curve_arrays,
    segment_sigma,
)
from ._fit import FitParameter, FitResult, GlobalFitResult, fit, fit_global
from ._flcs import flcs_filters, flcs_weights
from ._lags import (
    MODULE_BIN_WIDTHS_US,
    module_lag_bins,
    multi_tau_lag_bins,
)
from ._models import MODELS, FcsModel, model_g
from ._photon_streams import PhotonStream, photon_stream
from ._photons import MAX_LAG_FRACTION, correlate_photons, photon_lags
from ._table import (
    CURVE_COLUMNS,
    is_correlation_table,
    read_correlations,
    write_correlations,
)
from ._traces import (
    CountTraces,
    count_traces,
)

__all__ = [
    "CURVE_COLUMNS",
    "DEFAULT_SEGMENTS",
    "MAX_LAG_FRACTION",
    "MODELS",
    "MODULE_BIN_WIDTHS_US",
    "Correlation",
    "CountTraces",
    "FcsModel",
    "FitParameter",
    "FitResult",
    "GlobalFitResult",
    "PhotonStream",
    "SegmentsWarning",
    "correlate",
    "correlate_photons",
    "count_traces",
    "curve_arrays",
    "fit",
    "fit_global",
    "flcs_filters",
    "flcs_weights",
    "is_correlation_table",
    "model_g",
    "module_lag_bins",
    "multi_tau_lag_bins",
    "photon_lags",
    "photon_stream",
    "read_correlations",
    "segment_sigma",
    "write_correlations",
]
