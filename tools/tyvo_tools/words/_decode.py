"""Vectorised decoding of raw event words with numpy, bit-identical to the module's."""
import numpy as np

from ._layout import BIN_TO_PERIOD, STAMP_COUNTS, STAMP_MASK, STAMP_TO_PERIOD, WRAP_MODULUS, Layout


def micro_bins(words: np.ndarray, layout: Layout, second: bool = False) -> np.ndarray:
    if second and not layout.dual:
        return np.zeros(words.shape, dtype=np.uint32)
    shift = layout.coarse_shift_second if second else layout.coarse_shift
    words = words.astype(np.uint32, copy=False)
    fine = words & np.uint32(0xFF)
    coarse = (words >> np.uint32(shift)) & np.uint32(layout.coarse_mask)
    return np.uint32(255) - ((fine + (np.uint32(layout.coarse_mask) - coarse) * np.uint32(layout.step))
                             & np.uint32(0xFF))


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

    def __call__(self, words: np.ndarray) -> np.ndarray:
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


def unwrapped_stamps(words: np.ndarray) -> np.ndarray:
    """True stamp counts (stamp + 8192 × roll-overs) of one stream that starts at stamp 0, as int64.

    Examples
    --------
    >>> import numpy as np
    >>> unwrapped_stamps(np.array([5, 8000, 10], dtype=np.uint32))
    array([   5, 8000, 8202])
    """
    return StampUnwrapper()(words)


def macro_times_ns(words: np.ndarray, period_ns: float) -> np.ndarray:
    """Macro time of every word of one stream that starts at stamp 0, roll-over count 0."""
    return unwrapped_stamps(words).astype(np.float64) * period_ns * STAMP_TO_PERIOD


def micro_times_ns(bins: np.ndarray, period_ns: float) -> np.ndarray:
    return bins.astype(np.float64) * period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD


def channel_flags(words: np.ndarray, layout: Layout, channel: int) -> np.ndarray:
    bit = layout.channel_bits[channel]
    if bit is None:
        return np.zeros(words.shape, dtype=bool)
    return ((words >> np.uint32(bit)) & np.uint32(1)).astype(bool)


def channel_bins(words: np.ndarray, layout: Layout, channel: int) -> np.ndarray:
    return micro_bins(words, layout, second=layout.dual and channel != 0)


def marker_flags(words: np.ndarray, layout: Layout, letter: str) -> np.ndarray:
    """Whether each word carries marker `letter`: "P", "L" or "F"."""
    bit = {"P": layout.marker_p_bit, "L": layout.marker_l_bit, "F": layout.marker_f_bit}[letter]
    return ((words >> np.uint32(bit)) & np.uint32(1)).astype(bool)
