"""Vectorised encoding of event words with numpy: the inverse of decode.py.

A word's fine field is the low byte of its own time stamp, so a word can only
carry a micro-time bin whose fine part matches its stamp. Encoding a photon
therefore moves its stamp forward to the next count that fits, by less than one
coarse step.
"""

import numpy as np

from ._layout import STAMP_MASK, Layout


def marker_bits(layout: Layout) -> dict:
    return {"P": layout.marker_p_bit, "L": layout.marker_l_bit, "F": layout.marker_f_bit}


def marker_mask(layout: Layout) -> int:
    return sum(1 << bit for bit in marker_bits(layout).values())


def resting_coarse(fine: np.ndarray, layout: Layout) -> np.ndarray:
    """The coarse value giving the smallest bin (below one step) a word with this fine field can hold.

    Used for coarse fields that carry no photon, so that a marker in such a word
    decodes to a micro time near 0 rather than anywhere in the period.
    """
    return layout.coarse_mask - (255 - fine) // layout.step


def photon_words(counts: np.ndarray, bins: np.ndarray, layout: Layout,
                 channel: int) -> tuple[np.ndarray, np.ndarray]:
    """One word per photon of `channel` with micro-time bin `bins`, at or after stamp count `counts`.

    Returns the words (uint32) and the counts they were moved to. Counts are true
    (unwrapped) stamp counts as int64; only their low 13 bits reach the word.
    """
    words, counts = photon_words_int64(counts, bins, layout, channel)
    return words.astype(np.uint32), counts


def photon_words_int64(counts: np.ndarray, bins: np.ndarray, layout: Layout,
                       channel: int) -> tuple[np.ndarray, np.ndarray]:
    """`photon_words` with the words left as int64, for callers that build sort keys from them."""
    bit = layout.channel_bits[channel]
    if bit is None:
        raise ValueError(f"channel {channel} has no flag in this layout")
    counts = np.asarray(counts, dtype=np.int64)
    target = 255 - np.asarray(bins, dtype=np.int64)
    step_bits = layout.step.bit_length() - 1  # step is a power of two
    # bin = 255 - ((fine + k * step) mod 256) can be met exactly when fine ≡ 255 - bin (mod step).
    counts = counts + ((target - counts) & (layout.step - 1))
    fine = counts & 0xFF
    coarse = layout.coarse_mask - (((target - fine) & 0xFF) >> step_bits)
    second = layout.dual and channel != 0
    words = (counts & STAMP_MASK) | (coarse << (layout.coarse_shift_second if second else layout.coarse_shift))
    if layout.dual:
        other = layout.coarse_shift if second else layout.coarse_shift_second
        words |= resting_coarse(fine, layout) << other
    words |= 1 << bit
    return words, counts


def marker_words(counts: np.ndarray, letter: str, layout: Layout) -> np.ndarray:
    """Marker-only words (no photon) of marker `letter` ("P", "L" or "F") at stamp counts `counts`."""
    counts = np.asarray(counts, dtype=np.int64)
    fine = counts & 0xFF
    rest = resting_coarse(fine, layout)
    words = (counts & STAMP_MASK) | (rest << layout.coarse_shift) | (1 << marker_bits(layout)[letter])
    if layout.dual:
        words |= rest << layout.coarse_shift_second
    return words.astype(np.uint32)


def idle_words(counts: np.ndarray) -> np.ndarray:
    """Flag-less words that only advance the time stamp, so no roll-over goes unseen."""
    stamps = np.asarray(counts, dtype=np.int64) & STAMP_MASK
    if np.any(stamps == 0):
        # Such a word would be 0, which the engine reads as "not yet delivered".
        raise ValueError("an idle word cannot have time stamp 0")
    return stamps.astype(np.uint32)
