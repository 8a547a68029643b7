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
from ._flcs import flcs_filters, flcs_weights
from ._photon_streams import PhotonStream, photon_stream
from ._photons import MAX_LAG_FRACTION, correlate_photons, photon_lags

__all__ = [
    "DEFAULT_SEGMENTS",
    "MAX_LAG_FRACTION",
    "Correlation",
    "PhotonStream",
    "correlate_photons",
    "curve_arrays",
    "flcs_filters",
    "flcs_weights",
    "photon_lags",
    "photon_stream",
    "segment_sigma",
]
