"""Raw recordings decoded into per-photon records, exactly as the module's time-tagger conversion does.

Each word yields one record per enabled channel whose flag it carries (in the
order of the channel list, duplicates kept), then one per marker P, L, F it
carries; all of a word's records share its macro time. Channel 0 and the
markers take the first micro-time bin; with the dual layout the other
channels take the second. The macro-time tracker runs across the whole
recording, so chunked decoding gives the same records as one pass.
"""
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from ._decode import StampUnwrapper, channel_flags, marker_flags, micro_bins, micro_times_ns, stamp_times_ns
from ._layout import INTENSITY_LAYOUT_MHZ, INTENSITY_PERIOD_NS, STAMP_TO_PERIOD, Layout, layout_for
from ._records import INTENSITY_TAG_RECORD, MARKER_CODES, SPECTROSCOPY_TAG_RECORD

__all__ = [
    "PhotonCounts",
    "PhotonDecoder",
    "WordSource",
    "decode_recording",
    "dual_rule",
    "iter_words",
    "recording_decoder",
]


class PhotonCounts(NamedTuple):
    """Records in integer form: time stamps count (255/256 of a period) and bins (1/256 of a stamp).

    Attributes
    ----------
    codes : numpy.ndarray of uint8
        Channel 0-7, or 80, 76, 70 for the markers P, L, F (`MARKER_CODES`).
    bins : numpy.ndarray of uint8
        Micro-time bin 0-255.
    stamps : numpy.ndarray of int64
        Time stamp plus 8192 per roll-over (the roll-over count taken modulo 2**32).
    """

    codes: npt.NDArray[np.uint8]
    bins: npt.NDArray[np.uint8]
    stamps: npt.NDArray[np.int64]


def dual_rule(channels: Sequence[int], frequency_mhz: float) -> bool:
    """The converter's dual flag: channels exactly [0], [1] or [0, 1], at exactly 80.0 or 40.0 MHz.

    Parameters
    ----------
    channels : sequence of int
        The recording's channels, in order.
    frequency_mhz : float
        The laser frequency in MHz.

    Returns
    -------
    bool
        Whether the conversion decodes with the dual layout.
    """
    return list(channels) in ([0], [1], [0, 1]) and frequency_mhz in (80.0, 40.0)


class PhotonDecoder:
    """Decodes a recording chunk by chunk, carrying the macro-time tracker between chunks.

    Parameters
    ----------
    channels : sequence of int
        The enabled channels 0-7, in order, duplicates kept.
    frequency_mhz : float, optional
        The laser frequency; needed for spectroscopy.
    intensity : bool, optional
        Intensity tracing, which always decodes with the standard 40 MHz layout and a 25 ns period.

    Raises
    ------
    ValueError
        For a channel outside 0-7, or spectroscopy without a frequency.

    Examples
    --------
    >>> import numpy as np
    >>> from tyvo_tools.words import layout_for, photon_words
    >>> words, _ = photon_words(np.array([100, 8000]), np.array([0, 128]), layout_for(80.0), channel=2)
    >>> decoder = PhotonDecoder([0, 2], frequency_mhz=80.0)
    >>> decoder.decode_counts(words)
    PhotonCounts(codes=array([2, 2], dtype=uint8), bins=array([  0, 128], dtype=uint8), stamps=array([ 127, 8031]))
    >>> later, _ = photon_words(np.array([8192 + 5]), np.array([3]), layout_for(80.0), channel=0)
    >>> decoder.decode(later)  # the stamp rolled over since the last chunk
    array([(0, 0.14591217, 102348.6328125)],
          dtype=[('code', 'u1'), ('micro_ns', '<f8'), ('macro_ns', '<f8')])
    """

    def __init__(self, channels: Sequence[int], frequency_mhz: Optional[float] = None,
                 intensity: bool = False) -> None:
        channels = [int(c) for c in channels]
        if any(not 0 <= c <= 7 for c in channels):
            raise ValueError(f"channels must lie in 0-7, got {channels}")
        self.layout: Layout
        if intensity:
            self.period_ns = INTENSITY_PERIOD_NS
            self.layout = layout_for(INTENSITY_LAYOUT_MHZ)
        else:
            if frequency_mhz is None:
                raise ValueError("a spectroscopy recording needs the laser frequency")
            frequency_mhz = float(frequency_mhz)
            self.period_ns = (1.0 / frequency_mhz) * 1000.0 if frequency_mhz else float("inf")
            self.layout = layout_for(frequency_mhz, dual_rule(channels, frequency_mhz))
        self.channels = channels
        self.intensity = intensity
        self.frequency_mhz = None if intensity else frequency_mhz
        self.unwrap = StampUnwrapper()

    @property
    def record_type(self) -> np.dtype[np.void]:
        """The record type of the time-tagger file: "ITT1" for intensity, "STT1" otherwise."""
        return INTENSITY_TAG_RECORD if self.intensity else SPECTROSCOPY_TAG_RECORD

    @property
    def stamp_ns(self) -> float:
        """The length of one time-stamp count in ns."""
        return self.period_ns * STAMP_TO_PERIOD

    def decode_counts(self, words: npt.NDArray[Any]) -> PhotonCounts:
        """The records of the next chunk of words, in integer form.

        Parameters
        ----------
        words : numpy.ndarray
            The words that follow those decoded so far (uint32).

        Returns
        -------
        PhotonCounts
            One entry per record, in the order the conversion writes them.
        """
        words = np.asarray(words).astype(np.uint32, copy=False)
        unwrapped = self.unwrap(words)

        dual = self.layout.dual
        first = micro_bins(words, self.layout)
        second = micro_bins(words, self.layout, second=True) if dual else first
        slots = [(c, channel_flags(words, self.layout, c), second if dual and c != 0 else first)
                 for c in self.channels]
        slots += [(code, marker_flags(words, self.layout, letter), second)
                  for letter, code in MARKER_CODES.items()]
        # Row-major order of (word, slot) keeps words in stream order and each word's records in slot order.
        flags = np.stack([flag for _, flag, _ in slots], axis=1) if slots else np.zeros((words.size, 0), bool)
        word_of_record, slot_of_record = np.nonzero(flags)
        codes = np.array([code for code, _, _ in slots], dtype=np.uint8)[slot_of_record]
        slot_bins = np.stack([bins for _, _, bins in slots], axis=1) if slots else np.zeros((words.size, 0))
        bins = slot_bins[word_of_record, slot_of_record].astype(np.uint8)
        return PhotonCounts(codes, bins, unwrapped[word_of_record])

    def decode(self, words: npt.NDArray[Any]) -> npt.NDArray[np.void]:
        """Records of the time-tagger file a conversion writes ("STT1" or "ITT1" record type).

        Parameters
        ----------
        words : numpy.ndarray
            The words that follow those decoded so far (uint32).

        Returns
        -------
        numpy.ndarray
            Records of `record_type`.
        """
        counts = self.decode_counts(words)
        records = np.empty(counts.codes.size, dtype=self.record_type)
        records["code"] = counts.codes
        micro = micro_times_ns(counts.bins, self.period_ns)
        macro = stamp_times_ns(counts.stamps, self.period_ns)
        if self.intensity:
            records["time_ns"] = micro + macro
        else:
            records["micro_ns"], records["macro_ns"] = micro, macro
        return records


def recording_decoder(path: Union[str, Path], described: dict[str, Any], channels: Optional[Sequence[int]] = None,
                      frequency_mhz: Optional[float] = None, intensity: Optional[bool] = None) -> PhotonDecoder:
    """The decoder of a raw recording: the given settings, else those of its description (`<recording>.json`).

    Parameters
    ----------
    path : str or pathlib.Path
        The recording, for the messages.
    described : dict
        Its description (empty for a card's raw file).
    channels, frequency_mhz, intensity : optional
        Settings that take the description's place.

    Returns
    -------
    PhotonDecoder
        A decoder at the recording's start.

    Raises
    ------
    ValueError
        Naming what is missing: a recording carries no header of its own.
    """
    channels = channels if channels is not None else described.get("channels")
    frequency_mhz = frequency_mhz if frequency_mhz is not None else described.get("frequency_mhz")
    intensity = intensity if intensity is not None else bool(described.get("intensity", False))
    if not channels:
        raise ValueError(f"{path}: a raw recording does not name its channels; give them (--channels, channels=) "
                         f"or describe them in {path}.json")
    if not intensity and frequency_mhz is None:
        raise ValueError(f"{path}: a spectroscopy recording needs the laser frequency (--frequency-mhz, "
                         f"frequency_mhz=), or take it as intensity tracing (--intensity, intensity=True)")
    return PhotonDecoder(channels, frequency_mhz, intensity)


WordSource = Union[npt.NDArray[Any], str, Path]


def iter_words(source: WordSource, chunk_words: int = 1 << 18) -> Iterator[npt.NDArray[Any]]:
    """Chunks of a recording's words; a file is memory-mapped and a trailing partial word ignored.

    Parameters
    ----------
    source : numpy.ndarray, str or pathlib.Path
        The words, or the recording's file.
    chunk_words : int, optional
        Words per chunk.

    Yields
    ------
    numpy.ndarray
        The next chunk.
    """
    words: npt.NDArray[Any]
    if isinstance(source, (str, Path)):
        count = Path(source).stat().st_size // 4
        words = np.memmap(source, dtype="<u4", mode="r", shape=(count,)) if count else np.empty(0, "<u4")
    else:
        words = source
    for start in range(0, len(words), chunk_words):
        yield np.asarray(words[start:start + chunk_words])


def decode_recording(source: WordSource, channels: Sequence[int], frequency_mhz: Optional[float] = None,
                     intensity: bool = False, chunk_words: int = 1 << 18) -> npt.NDArray[np.void]:
    """The whole recording as time-tagger records, the same as the module's conversion writes.

    Parameters
    ----------
    source : numpy.ndarray, str or pathlib.Path
        The words, or the recording's file.
    channels, frequency_mhz, intensity
        As for `PhotonDecoder`.
    chunk_words : int, optional
        Words decoded at a time.

    Returns
    -------
    numpy.ndarray
        The records ("STT1" or "ITT1" record type).

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.simulate import RecordingPlan, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "run.bin", RecordingPlan(20.0, channels=[0], duration_ms=0.1))
    ...     records = decode_recording(path, channels=[0], frequency_mhz=20.0)
    >>> records.dtype.names, bool(len(records))
    (('code', 'micro_ns', 'macro_ns'), True)
    """
    decoder = PhotonDecoder(channels, frequency_mhz, intensity)
    parts = [decoder.decode(words) for words in iter_words(source, chunk_words)]
    return np.concatenate(parts) if parts else np.empty(0, dtype=decoder.record_type)
