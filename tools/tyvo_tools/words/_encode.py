"""Vectorised encoding of event words with numpy, for the simulator: the inverse of `micro_bins`.

`_decode.micro_bins` is the one rule of a word's micro-time bin; `photon_words`
solves it for the fine and coarse fields, so that decoding the words it makes
gives back the bins asked for (the tests check the round trip for every layout).

A word's fine field is the low byte of its own time stamp, so a word can only
carry a micro-time bin whose fine part matches its stamp. Encoding a photon
therefore moves its stamp forward to the next count that fits, by less than one
coarse step.
"""
from typing import Any

import numpy as np
import numpy.typing as npt

from ._layout import MICRO_BINS, STAMP_MASK, Layout, marker_bits

__all__ = [
    "idle_words",
    "marker_mask",
    "marker_words",
    "photon_words",
    "photon_words_int64",
    "resting_coarse",
]

Counts = npt.NDArray[np.int64]


def marker_mask(layout: Layout) -> int:
    """The bits of the markers P, L and F together.

    Parameters
    ----------
    layout : Layout
        The words' layout.

    Returns
    -------
    int
        The mask.
    """
    return sum(1 << bit for bit in marker_bits(layout).values())


def resting_coarse(fine: npt.NDArray[Any], layout: Layout) -> npt.NDArray[np.int64]:
    """The coarse value giving the smallest bin (below one step) a word with this fine field can hold.

    Used for coarse fields that carry no photon, so that a marker in such a word
    decodes to a micro time near 0 rather than anywhere in the period.

    Parameters
    ----------
    fine : numpy.ndarray
        The words' fine fields (their stamps' low byte).
    layout : Layout
        The words' layout.

    Returns
    -------
    numpy.ndarray of int64
        The coarse values.
    """
    return layout.coarse_mask - (MICRO_BINS - 1 - np.asarray(fine, dtype=np.int64)) // layout.step


def photon_words(counts: npt.ArrayLike, bins: npt.ArrayLike, layout: Layout,
                 channel: int) -> tuple[npt.NDArray[np.uint32], Counts]:
    """One word per photon of `channel` with micro-time bin `bins`, at or after stamp count `counts`.

    Parameters
    ----------
    counts : array_like of int
        True (unwrapped) stamp counts; only their low 13 bits reach the word.
    bins : array_like of int
        The micro-time bins 0-255 the words decode to.
    layout : Layout
        The words' layout.
    channel : int
        The photons' channel; it must have a flag in the layout.

    Returns
    -------
    words : numpy.ndarray of uint32
        The words.
    counts : numpy.ndarray of int64
        The stamp counts the photons were moved to (less than one step later).

    Raises
    ------
    ValueError
        When the layout has no flag for `channel`.

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.words import layout_for, micro_bins
    >>> layout = layout_for(20.0)
    >>> words, moved = photon_words(np.array([10, 11]), np.array([250, 3]), layout, channel=0)
    >>> micro_bins(words, layout), moved
    (array([250,   3], dtype=uint32), array([13, 12]))
    """
    words, moved = photon_words_int64(counts, bins, layout, channel)
    return words.astype(np.uint32), moved


def photon_words_int64(counts: npt.ArrayLike, bins: npt.ArrayLike, layout: Layout,
                       channel: int) -> tuple[Counts, Counts]:
    """`photon_words` with the words left as int64, for callers that build sort keys from them.

    Parameters
    ----------
    counts, bins, layout, channel
        As for `photon_words`.

    Returns
    -------
    words, counts : numpy.ndarray of int64
        The words and the stamp counts the photons were moved to.

    Raises
    ------
    ValueError
        When the layout has no flag for `channel`.
    """
    bit = layout.channel_bits[channel]
    if bit is None:
        raise ValueError(f"channel {channel} has no flag in this layout")
    moved: Counts = np.asarray(counts, dtype=np.int64)
    target = MICRO_BINS - 1 - np.asarray(bins, dtype=np.int64)
    step_bits = layout.step.bit_length() - 1  # step is a power of two
    # micro_bins solved: bin = 255 - ((fine + k * step) mod 256), k = mask - coarse, can be met exactly
    # when fine ≡ 255 - bin (mod step).
    moved = moved + ((target - moved) & (layout.step - 1))
    fine = moved & 0xFF
    coarse = layout.coarse_mask - (((target - fine) & 0xFF) >> step_bits)
    second = layout.dual and channel != 0
    shift = layout.coarse_shift_second if second and layout.coarse_shift_second is not None else layout.coarse_shift
    words: Counts = (moved & STAMP_MASK) | (coarse << shift)
    if layout.coarse_shift_second is not None:
        other = layout.coarse_shift if second else layout.coarse_shift_second
        words |= resting_coarse(fine, layout) << other
    words |= 1 << bit
    return words, moved


def marker_words(counts: npt.ArrayLike, letter: str, layout: Layout) -> npt.NDArray[np.uint32]:
    """Marker-only words (no photon) of marker `letter` at stamp counts `counts`.

    Parameters
    ----------
    counts : array_like of int
        True stamp counts.
    letter : str
        "P", "L" or "F".
    layout : Layout
        The words' layout.

    Returns
    -------
    numpy.ndarray of uint32
        The words, their coarse fields at rest (`resting_coarse`).
    """
    stamps = np.asarray(counts, dtype=np.int64)
    fine = stamps & 0xFF
    rest = resting_coarse(fine, layout)
    words = (stamps & STAMP_MASK) | (rest << layout.coarse_shift) | (1 << marker_bits(layout)[letter])
    if layout.coarse_shift_second is not None:
        words |= rest << layout.coarse_shift_second
    return words.astype(np.uint32)


def idle_words(counts: npt.ArrayLike) -> npt.NDArray[np.uint32]:
    """Flag-less words that only advance the time stamp, so no roll-over goes unseen.

    Parameters
    ----------
    counts : array_like of int
        True stamp counts, none a multiple of 8192.

    Returns
    -------
    numpy.ndarray of uint32
        The words.

    Raises
    ------
    ValueError
        When a count's stamp is 0.
    """
    stamps = np.asarray(counts, dtype=np.int64) & STAMP_MASK
    if np.any(stamps == 0):
        # Such a word would be 0, which the engine reads as "not yet delivered".
        raise ValueError("an idle word cannot have time stamp 0")
    return stamps.astype(np.uint32)
