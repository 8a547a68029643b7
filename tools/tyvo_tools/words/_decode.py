"""Vectorised decoding of raw event words with numpy, bit-identical to the module's.

The one home of the micro-time bin of a word (`micro_bins`; `_encode` holds its
inverse) and of the stamp unwrapping (`StampUnwrapper`).
"""
from typing import Any

import numpy as np
import numpy.typing as npt

from ._layout import BIN_TO_PERIOD, MICRO_BINS, STAMP_COUNTS, STAMP_MASK, STAMP_TO_PERIOD, WRAP_MODULUS, Layout
from ._layout import marker_bits as _marker_bits

__all__ = [
    "StampUnwrapper",
    "channel_bins",
    "channel_flags",
    "macro_times_ns",
    "marker_flags",
    "micro_bins",
    "micro_times_ns",
    "stamp_times_ns",
    "unwrapped_stamps",
]

Words = npt.NDArray[Any]  # uint32 words; other integer types are taken modulo 2**32


def micro_bins(words: Words, layout: Layout, second: bool = False) -> npt.NDArray[np.uint32]:
    """The micro-time bin 0-255 each word gives, from its fine field and one coarse field.

    bin = 255 − ((fine + (mask − coarse) × step) mod 256), fine being the word's low byte and
    coarse its (first or second) coarse field. Computed as the equal
    ((coarse × step) − word + step − 1) mod 256, in place on one array: a handful of
    vectorised operations per chunk, whatever its length.

    Parameters
    ----------
    words : numpy.ndarray
        The event words (uint32; any other integer type is taken modulo 2**32).
    layout : Layout
        The words' layout.
    second : bool, optional
        Read the second coarse field (dual layouts; all zeros in a standard one).

    Returns
    -------
    numpy.ndarray of uint32
        The bins, shaped as `words`.

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.words import layout_for, photon_words
    >>> layout = layout_for(40.0)
    >>> words, _ = photon_words(np.array([0, 100]), np.array([7, 200]), layout, channel=1)
    >>> micro_bins(words, layout)
    array([  7, 200], dtype=uint32)
    """
    words = np.asarray(words).astype(np.uint32, copy=False)
    if second and not layout.dual:
        return np.zeros(words.shape, dtype=np.uint32)
    shift = layout.coarse_shift_second if second and layout.coarse_shift_second is not None else layout.coarse_shift
    step = layout.step
    # coarse × step in place: the field shifted down to the step's bit, the bits below it cleared.
    bins = np.asarray(words >> np.uint32(shift - (step.bit_length() - 1)))
    bins &= np.uint32(MICRO_BINS - step)
    bins -= words  # only the low byte of the word counts, and uint32 arithmetic wraps modulo 256 as well
    bins += np.uint32(step - 1)
    bins &= np.uint32(MICRO_BINS - 1)
    return bins


def channel_bins(words: Words, layout: Layout, channel: int) -> npt.NDArray[np.uint32]:
    """The micro-time bins of one channel in a chunk of words, vectorised (no loop per word).

    The bins come from the first coarse field, or from the second for the channels other than 0
    in a dual layout; every word gets one, whether or not it carries the channel's flag
    (`channel_flags` tells which do).

    Parameters
    ----------
    words : numpy.ndarray
        A chunk of event words (uint32).
    layout : Layout
        The words' layout.
    channel : int
        The channel, 0-7.

    Returns
    -------
    numpy.ndarray of uint32
        The bins 0-255, shaped as `words`.

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.words import layout_for, photon_words
    >>> layout = layout_for(80.0, dual=True)
    >>> words, _ = photon_words(np.array([0, 64]), np.array([31, 9]), layout, channel=1)
    >>> channel_bins(words, layout, 1), channel_flags(words, layout, 1)
    (array([31,  9], dtype=uint32), array([ True,  True]))
    """
    return micro_bins(words, layout, second=layout.dual and channel != 0)


class StampUnwrapper:
    """Unwraps the words' 13-bit time stamps into true stamp counts, chunk by chunk.

    A stamp below its predecessor's is a roll-over: the count goes on from
    stamp + 8192 × roll-overs. The roll-over count is kept modulo 2**32, as the
    module keeps it, so that every reader agrees with the module's files on
    any recording. The state carries over between calls, so a recording
    unwrapped in chunks gives the same counts as in one pass.

    Parameters
    ----------
    previous_stamp, wraps : int, optional
        The stamp of the word before the first one to come, and the roll-overs
        seen so far (both 0 at a recording's start).

    Examples
    --------
    >>> import numpy as np
    >>> unwrap = StampUnwrapper()
    >>> unwrap(np.array([8190, 8191, 3], dtype=np.uint32))
    array([8190, 8191, 8195])
    >>> unwrap(np.array([2], dtype=np.uint32))
    array([16386])
    """

    def __init__(self, previous_stamp: int = 0, wraps: int = 0) -> None:
        self.previous_stamp = previous_stamp
        self.wraps = wraps

    def __call__(self, words: Words) -> npt.NDArray[np.int64]:
        """The true stamp counts (int64) of `words`, which follow the words seen so far."""
        stamps = (np.asarray(words) & STAMP_MASK).astype(np.int64)
        if not stamps.size:
            return stamps
        wrapped = np.flatnonzero(stamps[1:] < stamps[:-1]) + 1
        first = self.wraps + int(stamps[0] < self.previous_stamp)
        runs = np.diff(np.concatenate(([0], wrapped, [stamps.size])))
        counts = (first + np.arange(runs.size, dtype=np.int64)) % WRAP_MODULUS * STAMP_COUNTS
        stamps += np.repeat(counts, runs)
        self.previous_stamp = int(stamps[-1] & STAMP_MASK)
        self.wraps = (first + wrapped.size) % WRAP_MODULUS
        return stamps

    @property
    def count(self) -> int:
        """The true stamp count of the last word seen."""
        return self.previous_stamp + STAMP_COUNTS * self.wraps


def unwrapped_stamps(words: Words) -> npt.NDArray[np.int64]:
    """True stamp counts (stamp + 8192 × roll-overs) of one stream that starts at stamp 0.

    Parameters
    ----------
    words : numpy.ndarray
        The stream's words, from its first.

    Returns
    -------
    numpy.ndarray of int64
        The counts (see `StampUnwrapper`).

    Examples
    --------
    >>> import numpy as np
    >>> unwrapped_stamps(np.array([5, 8000, 10], dtype=np.uint32))
    array([   5, 8000, 8202])
    """
    return StampUnwrapper()(words)


def stamp_times_ns(stamps: npt.NDArray[Any], period_ns: float) -> npt.NDArray[np.float64]:
    """Times of true stamp counts, as the module computes macro times: count × period × 255/256.

    Parameters
    ----------
    stamps : numpy.ndarray
        True (unwrapped) stamp counts.
    period_ns : float
        The laser period in ns.

    Returns
    -------
    numpy.ndarray of float64
        The times in ns.
    """
    return np.asarray(stamps).astype(np.float64) * period_ns * STAMP_TO_PERIOD


def macro_times_ns(words: Words, period_ns: float) -> npt.NDArray[np.float64]:
    """Macro time of every word of one stream that starts at stamp 0, roll-over count 0.

    Parameters
    ----------
    words : numpy.ndarray
        The stream's words, from its first.
    period_ns : float
        The laser period in ns.

    Returns
    -------
    numpy.ndarray of float64
        The times in ns.
    """
    return stamp_times_ns(unwrapped_stamps(words), period_ns)


def micro_times_ns(bins: npt.NDArray[Any], period_ns: float) -> npt.NDArray[np.float64]:
    """Micro times of bins, as the module computes them: bin × period × 1/256 × 255/256.

    Parameters
    ----------
    bins : numpy.ndarray
        Micro-time bins 0-255.
    period_ns : float
        The laser period in ns.

    Returns
    -------
    numpy.ndarray of float64
        The times in ns.

    Examples
    --------
    >>> import numpy as np
    >>> micro_times_ns(np.array([0, 128]), 25.0).tolist()
    [0.0, 12.451171875]
    """
    return np.asarray(bins).astype(np.float64) * period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD


def channel_flags(words: Words, layout: Layout, channel: int) -> npt.NDArray[np.bool_]:
    """Whether each word carries a photon of `channel` (all False where the layout has no flag for it).

    Parameters
    ----------
    words : numpy.ndarray
        The event words.
    layout : Layout
        The words' layout.
    channel : int
        The channel, 0-7.

    Returns
    -------
    numpy.ndarray of bool
        The flags, shaped as `words`.
    """
    bit = layout.channel_bits[channel]
    if bit is None:
        return np.zeros(np.shape(words), dtype=bool)
    return _flag(words, bit)


def marker_flags(words: Words, layout: Layout, letter: str) -> npt.NDArray[np.bool_]:
    """Whether each word carries marker `letter`: "P", "L" or "F".

    Parameters
    ----------
    words : numpy.ndarray
        The event words.
    layout : Layout
        The words' layout.
    letter : str
        The marker.

    Returns
    -------
    numpy.ndarray of bool
        The flags, shaped as `words`.
    """
    return _flag(words, _marker_bits(layout)[letter])


def _flag(words: Words, bit: int) -> npt.NDArray[np.bool_]:
    flags: npt.NDArray[np.bool_] = ((np.asarray(words) >> np.uint32(bit)) & np.uint32(1)).astype(bool)
    return flags
