"""The card's 32-bit event words: their bit layouts, decoding and encoding.

One home for every rule of the words: the layout of each laser frequency, the
micro-time bin of a word, the unwrapping of the 13-bit time stamp, the records
a time-tagger conversion makes of them, and, beside the decoding, its inverse
that the simulator uses.
"""

from ._decode import (
    StampUnwrapper,
    channel_bins,
    channel_flags,
    macro_times_ns,
    marker_flags,
    micro_bins,
    micro_times_ns,
    unwrapped_stamps,
)
from ._encode import (
    idle_words,
    marker_bits,
    marker_mask,
    marker_words,
    photon_words,
    photon_words_int64,
    resting_coarse,
)
from ._layout import (
    BIN_TO_PERIOD,
    INTENSITY_LAYOUT_MHZ,
    STAMP_COUNTS,
    STAMP_MASK,
    STAMP_TO_PERIOD,
    SUPPORTED_MHZ,
    WRAP_MODULUS,
    Layout,
    layout_for,
    layout_name,
    live_dual,
    live_layout,
    nearest_frequency,
)
from ._photons import (
    INTENSITY_PERIOD_NS,
    PhotonCounts,
    PhotonDecoder,
    WordSource,
    decode_recording,
    dual_rule,
    iter_words,
    recording_decoder,
)
from ._records import (
    INTENSITY_TAG_RECORD,
    MARKER_CODES,
    MARKER_LETTERS,
    SPECTROSCOPY_TAG_RECORD,
)

__all__ = [
    "BIN_TO_PERIOD",
    "INTENSITY_LAYOUT_MHZ",
    "INTENSITY_PERIOD_NS",
    "INTENSITY_TAG_RECORD",
    "MARKER_CODES",
    "MARKER_LETTERS",
    "SPECTROSCOPY_TAG_RECORD",
    "STAMP_COUNTS",
    "STAMP_MASK",
    "STAMP_TO_PERIOD",
    "SUPPORTED_MHZ",
    "WRAP_MODULUS",
    "Layout",
    "PhotonCounts",
    "PhotonDecoder",
    "StampUnwrapper",
    "WordSource",
    "channel_bins",
    "channel_flags",
    "decode_recording",
    "dual_rule",
    "idle_words",
    "iter_words",
    "layout_for",
    "layout_name",
    "live_dual",
    "live_layout",
    "macro_times_ns",
    "marker_bits",
    "marker_flags",
    "marker_mask",
    "marker_words",
    "micro_bins",
    "micro_times_ns",
    "nearest_frequency",
    "photon_words",
    "photon_words_int64",
    "recording_decoder",
    "resting_coarse",
    "unwrapped_stamps",
]
