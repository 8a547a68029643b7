"""The card's 32-bit event words: their bit layouts, decoding and encoding.

One home for every rule of the words: the layout of each laser frequency
(`layout_for`), the micro-time bin of a word (`micro_bins`, and `channel_bins`
for one channel), the unwrapping of the 13-bit time stamp (`StampUnwrapper`),
the records a time-tagger conversion makes of them (`PhotonDecoder`,
`decode_recording`), and, beside the decoding, its inverse that the simulator
uses (`photon_words`).
"""

from ._decode import (
    StampUnwrapper,
    channel_bins,
    channel_flags,
    macro_times_ns,
    marker_flags,
    micro_bins,
    micro_times_ns,
    stamp_times_ns,
    unwrapped_stamps,
)
from ._encode import (
    idle_words,
    marker_mask,
    marker_words,
    photon_words,
    photon_words_int64,
)
from ._layout import (
    BIN_TO_PERIOD,
    INTENSITY_LAYOUT_MHZ,
    MICRO_BINS,
    STAMP_MASK,
    STAMP_TO_PERIOD,
    SUPPORTED_MHZ,
    Layout,
    layout_for,
    layout_name,
    live_dual,
    live_layout,
    marker_bits,
    nearest_frequency,
)
from ._photons import (
    PhotonCounts,
    PhotonDecoder,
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
    "INTENSITY_TAG_RECORD",
    "MARKER_CODES",
    "MARKER_LETTERS",
    "MICRO_BINS",
    "SPECTROSCOPY_TAG_RECORD",
    "STAMP_MASK",
    "STAMP_TO_PERIOD",
    "SUPPORTED_MHZ",
    "Layout",
    "PhotonCounts",
    "PhotonDecoder",
    "StampUnwrapper",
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
    "stamp_times_ns",
    "unwrapped_stamps",
]
