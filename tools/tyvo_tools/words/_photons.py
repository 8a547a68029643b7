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
from typing import NamedTuple, Optional, Union

import numpy as np

from . import _decode
from ._layout import INTENSITY_LAYOUT_MHZ, STAMP_TO_PERIOD, layout_for
from ._records import INTENSITY_TAG_RECORD, MARKER_CODES, SPECTROSCOPY_TAG_RECORD

INTENSITY_PERIOD_NS = 25.0


class PhotonCounts(NamedTuple):
    """Records in integer form: time stamps count (255/256 of a period) and bins (1/256 of a stamp)."""

    codes: np.ndarray   # uint8: channel 0-7, or 80, 76, 70 for the markers P, L, F
    bins: np.ndarray    # uint8: micro-time bin 0-255
    stamps: np.ndarray  # int64: time stamp plus 8192 per wrap (the wrap count taken modulo 2^32)


def dual_rule(channels: Sequence[int], frequency_mhz: float) -> bool:
    """The converter's dual flag: channels exactly [0], [1] or [0, 1], at exactly 80.0 or 40.0 MHz."""
    return list(channels) in ([0], [1], [0, 1]) and frequency_mhz in (80.0, 40.0)


class PhotonDecoder:
    """Decodes a recording chunk by chunk, carrying the macro-time tracker between chunks.

    Spectroscopy (`intensity=False`) needs the laser frequency; intensity
    tracing always decodes with the standard 40 MHz layout and a 25 ns period.
    """

    def __init__(self, channels: Sequence[int], frequency_mhz: Optional[float] = None, intensity: bool = False):
        channels = [int(c) for c in channels]
        if any(not 0 <= c <= 7 for c in channels):
            raise ValueError(f"channels must lie in 0-7, got {channels}")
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
        self.unwrap = _decode.StampUnwrapper()

    @property
    def record_type(self) -> np.dtype:
        return INTENSITY_TAG_RECORD if self.intensity else SPECTROSCOPY_TAG_RECORD

    @property
    def stamp_ns(self) -> float:
        return self.period_ns * STAMP_TO_PERIOD

    def decode_counts(self, words: np.ndarray) -> PhotonCounts:
        words = np.asarray(words).astype(np.uint32, copy=False)
        unwrapped = self.unwrap(words)

        dual = self.layout.dual
        first = _decode.micro_bins(words, self.layout)
        second = _decode.micro_bins(words, self.layout, second=True) if dual else first
        slots = [(c, _decode.channel_flags(words, self.layout, c), second if dual and c != 0 else first)
                 for c in self.channels]
        slots += [(code, _decode.marker_flags(words, self.layout, letter), second)
                  for letter, code in MARKER_CODES.items()]
        # Row-major order of (word, slot) keeps words in stream order and each word's records in slot order.
        flags = np.stack([flag for _, flag, _ in slots], axis=1) if slots else np.zeros((words.size, 0), bool)
        word_of_record, slot_of_record = np.nonzero(flags)
        codes = np.array([code for code, _, _ in slots], dtype=np.uint8)[slot_of_record]
        slot_bins = np.stack([bins for _, _, bins in slots], axis=1) if slots else np.zeros((words.size, 0))
        bins = slot_bins[word_of_record, slot_of_record].astype(np.uint8)
        return PhotonCounts(codes, bins, unwrapped[word_of_record])

    def decode(self, words: np.ndarray) -> np.ndarray:
        """Records of the time-tagger file a conversion writes ("STT1" or "ITT1" record type)."""
        counts = self.decode_counts(words)
        records = np.empty(counts.codes.size, dtype=self.record_type)
        records["code"] = counts.codes
        micro = _decode.micro_times_ns(counts.bins, self.period_ns)
        macro = counts.stamps.astype(np.float64) * self.period_ns * STAMP_TO_PERIOD
        if self.intensity:
            records["time_ns"] = micro + macro
        else:
            records["micro_ns"], records["macro_ns"] = micro, macro
        return records


def recording_decoder(path: Union[str, Path], described: dict, channels: Optional[Sequence[int]] = None,
                      frequency_mhz: Optional[float] = None, intensity: Optional[bool] = None) -> PhotonDecoder:
    """The decoder of a raw recording: the given settings, else those of its description (`<recording>.json`).

    Raises ValueError naming what is missing: a recording carries no header of its own.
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


WordSource = Union[np.ndarray, str, Path]


def iter_words(source: WordSource, chunk_words: int = 1 << 18) -> Iterator[np.ndarray]:
    """Chunks of a recording's words; a file is memory-mapped and a trailing partial word ignored."""
    if isinstance(source, (str, Path)):
        count = Path(source).stat().st_size // 4
        source = np.memmap(source, dtype="<u4", mode="r", shape=(count,)) if count else np.empty(0, "<u4")
    for start in range(0, len(source), chunk_words):
        yield np.asarray(source[start:start + chunk_words])


def decode_recording(source: WordSource, channels: Sequence[int], frequency_mhz: Optional[float] = None,
                     intensity: bool = False, chunk_words: int = 1 << 18) -> np.ndarray:
    """The whole recording as time-tagger records, the same as the module's conversion writes."""
    decoder = PhotonDecoder(channels, frequency_mhz, intensity)
    parts = [decoder.decode(words) for words in iter_words(source, chunk_words)]
    return np.concatenate(parts) if parts else np.empty(0, dtype=decoder.record_type)
