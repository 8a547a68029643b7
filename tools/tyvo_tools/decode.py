"""Vectorised decoding of raw event words with numpy, bit-identical to the module's."""
import numpy as np

from .layouts import BIN_TO_PERIOD, STAMP_MASK, STAMP_TO_PERIOD, Layout


def micro_bins(words: np.ndarray, layout: Layout, second: bool = False) -> np.ndarray:
    if second and not layout.dual:
        return np.zeros(words.shape, dtype=np.uint32)
    shift = layout.coarse_shift_second if second else layout.coarse_shift
    words = words.astype(np.uint32, copy=False)
    fine = words & np.uint32(0xFF)
    coarse = (words >> np.uint32(shift)) & np.uint32(layout.coarse_mask)
    return np.uint32(255) - ((fine + (np.uint32(layout.coarse_mask) - coarse) * np.uint32(layout.step))
                             & np.uint32(0xFF))


def macro_times_ns(words: np.ndarray, period_ns: float) -> np.ndarray:
    """Macro time of every word of one stream that starts at stamp 0, wrap count 0."""
    stamps = (words & np.uint32(STAMP_MASK)).astype(np.int64)
    previous = np.concatenate(([0], stamps[:-1]))
    wraps = np.cumsum(stamps < previous) % (1 << 32)
    return (stamps.astype(np.float64) + wraps.astype(np.float64) * 8192.0) * period_ns * STAMP_TO_PERIOD


def micro_times_ns(bins: np.ndarray, period_ns: float) -> np.ndarray:
    return bins.astype(np.float64) * period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD


def channel_flags(words: np.ndarray, layout: Layout, channel: int) -> np.ndarray:
    bit = layout.channel_bits[channel]
    if bit is None:
        return np.zeros(words.shape, dtype=bool)
    return ((words >> np.uint32(bit)) & np.uint32(1)).astype(bool)


def channel_bins(words: np.ndarray, layout: Layout, channel: int) -> np.ndarray:
    return micro_bins(words, layout, second=layout.dual and channel != 0)


def unwrapped_stamps(words: np.ndarray) -> np.ndarray:
    """True stamp counts (stamp + 8192 × wrap count) of one stream that starts at stamp 0, as int64."""
    stamps = (words & np.uint32(STAMP_MASK)).astype(np.int64)
    previous = np.concatenate(([0], stamps[:-1]))
    return stamps + np.cumsum(stamps < previous) * 8192


def marker_flags(words: np.ndarray, layout: Layout, letter: str) -> np.ndarray:
    """Whether each word carries marker `letter`: "P", "L" or "F"."""
    bit = {"P": layout.marker_p_bit, "L": layout.marker_l_bit, "F": layout.marker_f_bit}[letter]
    return ((words >> np.uint32(bit)) & np.uint32(1)).astype(bool)
