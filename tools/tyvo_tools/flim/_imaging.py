"""FLIM images of laser scans: every photon put in its (frame, line, pixel) by the scan's markers.

A scanner drives the card's marker inputs: F when a frame starts, L when a line starts and, in the
"pixel" convention, P when each pixel starts. In the "line" convention only F and L come, and a line's
pixels are equal slices of its dwell time after L. All times are whole time-stamp counts (255/256 laser
period each): a pixel of dwell D counts opened at count S holds the photons with S <= count < S + D,
so the last pixel of a line ends D counts after it opened, and what follows until the next marker is
fly-back. A photon at the very count of a marker belongs to what that marker opens, whatever the order
of the words at that count. Photons outside every pixel are counted, never put in a pixel: fly-back
(between lines and frames, and before the first frame) and those of an unfinished last frame.

The recording is read in chunks of a memory map and everything is vectorised over a chunk: per chunk
the markers (a few per hundred words) become segments of words that share a pixel, `np.repeat` spreads
the segments' pixel numbers over the words, and the decay index pixel × 256 + micro-time bin of every
photon goes to a buffer that one `np.bincount` empties into the decay stack now and then. Memory is
bounded by the chunk, that buffer and the images, not by the recording.
"""
import math
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, NamedTuple, Optional, Protocol, Union

import numpy as np
import numpy.typing as npt

from .. import files
from ..files import StoredFile, open_file, recording_description
from ..words import (
    BIN_TO_PERIOD,
    STAMP_MASK,
    STAMP_TO_PERIOD,
    Layout,
    PhotonDecoder,
    StampUnwrapper,
    micro_bins,
    recording_decoder,
)
from . import _native

PIXEL_MARKERS, LINE_MARKERS = "pixel", "line"
BINS = files.HISTOGRAM_BINS
CHUNK_WORDS = 1 << 18            # 1 MiB of words: the chunk's temporaries stay in the core's cache
FLUSH_PHOTONS = 1 << 24          # decay indices buffered before a bincount empties them
_F, _L, _P = 4, 2, 1             # marker bits of an event
MAX_HARMONICS = 128              # as the module: 256 bins resolve no more
# The laser frequencies the module's spectroscopy takes (FREQUENCY_OUT_OF_RANGE outside).
MIN_FREQUENCY_MHZ, MAX_FREQUENCY_MHZ = 1.0, 1000.0
# The scan's geometry, from whatever says it (options, a description, the markers): lines and pixels
# whose product stays far inside int64, and a dwell whose counts do too whatever the pixels per line and
# the recording's length. An image too large for memory fails as out of memory.
MAX_LINES = MAX_PIXELS = 1 << 16
MAX_DWELL_COUNTS = 1 << 40
_MAX_TIME_STAMPS = float(1 << 60)  # a time-tagger time past this many stamps is no card's (int64 counts)
_WHOLE_RANGES = {"lines": (1, MAX_LINES), "pixels": (1, MAX_PIXELS), "pixel_dwell_counts": (1, MAX_DWELL_COUNTS)}
# Order of events at one count: a pixel's end first, then F, L, P, then the pixels a line slices.
_END, _FRAME, _LINE, _PIXEL, _SLICE = 0, 1, 2, 3, 4

Source = Union[str, Path, StoredFile]


class ScanError(ValueError):
    """A scan whose markers do not make the image it claims; the message says where and what.

    Also raised for a source or geometry that makes no image (out of range values, a file of another kind).
    """


class ScanWarning(UserWarning):
    """Something about a scan that the image survives, but the user should know.

    An unfinished last frame, left out of the images, is one.
    """


@dataclass
class ScanGeometry:
    """How a scan is laid out; None where the markers tell (measured from the first frame).

    Attributes
    ----------
    markers : str
        "pixel" (a P marker opens each pixel) or "line" (a line's pixels are equal slices after L).
    lines, pixels : int or None
        Lines per frame and pixels per line.
    pixel_dwell_counts : int or None
        Counts of the card's time stamp per pixel.
    pixel_size_um : float or None
        The pixel's size in the sample, for the image files.
    """

    markers: str = PIXEL_MARKERS
    lines: Optional[int] = None
    pixels: Optional[int] = None
    pixel_dwell_counts: Optional[int] = None  # counts of the card's time stamp per pixel
    pixel_size_um: Optional[float] = None

    def dwell_us(self, stamp_ns: float) -> Optional[float]:
        """The pixel dwell in µs for time stamps of `stamp_ns`; None while unknown."""
        return None if self.pixel_dwell_counts is None else self.pixel_dwell_counts * stamp_ns / 1000.0


@dataclass
class FrameImage:
    """One frame, delivered as soon as the markers show it finished.

    Attributes
    ----------
    index : int
        The frame's number, from 0.
    intensity : numpy.ndarray
        uint32 (channels, lines, pixels).
    flyback_photons : numpy.ndarray
        int64 (channels,): photons in the frame's fly-backs.
    decay : numpy.ndarray or None
        uint32 (channels, lines, pixels, 256) when frame decays were asked for.
    """

    index: int
    intensity: npt.NDArray[np.uint32]
    flyback_photons: npt.NDArray[np.int64]
    decay: Optional[npt.NDArray[np.uint32]] = None


@dataclass
class ScanImage:
    """The images of a whole scan; channel axes follow the channel list (duplicates kept).

    Attributes
    ----------
    path : pathlib.Path or None
        The recording or time-tagger file imaged.
    channels : list of int
        The channel of each channel entry.
    period_ns : float
        The laser period.
    geometry : ScanGeometry
        The scan's layout, every value known.
    stamp_ns : float
        The time stamp's count.
    intensity : numpy.ndarray
        uint32 (channels, lines, pixels), summed over the frames.
    frame_intensity : numpy.ndarray
        uint32 (frames, channels, lines, pixels).
    decay : numpy.ndarray
        uint32 (channels, lines, pixels, 256), summed over the frames.
    flyback_photons : numpy.ndarray
        int64 (channels,): in fly-backs of the imaged frames and before the first.
    dropped_photons : numpy.ndarray
        int64 (channels,): in an unfinished last frame, left out of the images.
    words : int
        Words (or records) read.
    notes : list of str
        What was measured or left out, for the user.
    """

    path: Optional[Path]
    channels: list[int]
    period_ns: float
    geometry: ScanGeometry
    stamp_ns: float
    intensity: npt.NDArray[np.uint32]
    frame_intensity: npt.NDArray[np.uint32]
    decay: npt.NDArray[np.uint32]
    flyback_photons: npt.NDArray[np.int64]
    dropped_photons: npt.NDArray[np.int64]
    words: int = 0
    notes: list[str] = field(default_factory=list)

    @property
    def frames(self) -> int:
        """Frames imaged."""
        return int(self.frame_intensity.shape[0])

    @property
    def frequency_mhz(self) -> float:
        """The laser frequency."""
        return 1000.0 / self.period_ns

    @property
    def bin_width_ns(self) -> float:
        """Width of a micro-time bin as the decoder reads bins: period / 256 × 255/256."""
        return self.period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD

    @property
    def pixel_dwell_us(self) -> Optional[float]:
        """The pixel dwell in µs."""
        return self.geometry.dwell_us(self.stamp_ns)

    def phasors(self, harmonics: int = 1, calibration: Any = None, binning: int = 0,
                min_photons: int = 1) -> "PhasorImages":
        """Phasor and lifetime images of the summed decays.

        Parameters
        ----------
        harmonics, calibration, binning, min_photons
            As `phasor_images` takes them.

        Returns
        -------
        PhasorImages
            The images, the calibration checked against the scan's channels.
        """
        return phasor_images(self.decay, self.frequency_mhz, harmonics=harmonics, calibration=calibration,
                             binning=binning, min_photons=min_photons, image_channels=self.channels,
                             source=self.path)


@dataclass
class PhasorImages:
    """Phasor images per channel entry and harmonic; pixels under the photon threshold NaN.

    Attributes
    ----------
    frequency_mhz : float
        The laser frequency.
    harmonics : int
        Harmonics 1 to `harmonics`.
    photons : numpy.ndarray
        (channels, lines, pixels): photons behind each pixel's phasor.
    g_raw, s_raw : numpy.ndarray
        float64 (channels, harmonics, lines, pixels).
    g, s : numpy.ndarray or None
        The calibrated ones, with a calibration.
    binning, min_photons : int
        As `phasor_images` was given them.
    """

    frequency_mhz: float
    harmonics: int
    photons: npt.NDArray[np.float64]
    g_raw: npt.NDArray[np.float64]
    s_raw: npt.NDArray[np.float64]
    g: Optional[npt.NDArray[np.float64]] = None
    s: Optional[npt.NDArray[np.float64]] = None
    binning: int = 0
    min_photons: int = 1

    @property
    def calibrated(self) -> bool:
        """Whether calibrated phasors are there."""
        return self.g is not None

    def _best(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        if self.g is not None and self.s is not None:
            return self.g, self.s
        return self.g_raw, self.s_raw

    @property
    def tau_phase_ns(self) -> npt.NDArray[np.float64]:
        """τφ = s / (g ω) from the calibrated phasors (the raw ones without a calibration)."""
        g, s = self._best()
        omega = _omega_per_ns(self.frequency_mhz, self.harmonics)
        with np.errstate(invalid="ignore", divide="ignore"):
            tau: npt.NDArray[np.float64] = s / (g * omega)
        return tau

    @property
    def tau_modulation_ns(self) -> npt.NDArray[np.float64]:
        """τM = sqrt(1 / (g² + s²) − 1) / ω; NaN for a modulation above 1."""
        g, s = self._best()
        omega = _omega_per_ns(self.frequency_mhz, self.harmonics)
        with np.errstate(invalid="ignore", divide="ignore"):
            tau: npt.NDArray[np.float64] = np.sqrt(1.0 / (g * g + s * s) - 1.0) / omega
        return tau


def _omega_per_ns(frequency_mhz: float, harmonics: int) -> npt.NDArray[np.float64]:
    omega = (2.0 * math.pi * frequency_mhz * 1e-3 * np.arange(1, harmonics + 1)).astype(np.float64)
    return omega[None, :, None, None]


# Phasors

def spatial_binning(decay: npt.ArrayLike, radius: int) -> npt.NDArray[np.uint64]:
    """Each pixel's decay summed with its neighbours up to `radius` pixels away.

    Parameters
    ----------
    decay : array_like
        Decays shaped (..., lines, pixels, 256).
    radius : int
        Neighbours along lines and pixels: a (2r+1)² square, cut at the image's edges; 0 or less for none.

    Returns
    -------
    numpy.ndarray
        uint64, shaped as `decay`.
    """
    decays = np.asarray(decay)
    if radius <= 0:
        return decays.astype(np.uint64)
    lines, pixels = decays.shape[-3], decays.shape[-2]
    summed = decays.astype(np.uint64)
    for axis, size in ((-3, lines), (-2, pixels)):
        running = np.cumsum(summed, axis=axis)
        padded = np.concatenate([np.zeros_like(np.take(running, [0], axis=axis)), running], axis=axis)
        upper = np.minimum(np.arange(size) + radius + 1, size)
        lower = np.maximum(np.arange(size) - radius, 0)
        summed = np.take(padded, upper, axis=axis) - np.take(padded, lower, axis=axis)
    return summed


def phasor_images(decay: npt.ArrayLike, frequency_mhz: float, *, harmonics: int = 1, calibration: Any = None,
                  binning: int = 0, min_photons: int = 1, rows_per_block: int = 16384,
                  image_channels: Optional[Sequence[int]] = None, source: Optional[Path] = None) -> PhasorImages:
    """Raw (and calibrated) phasors of decays shaped (channels, lines, pixels, 256).

    g_k = Σ h_i cos(2πki/256) / Σ h_i and s_k likewise with sin, as phasorpy's `phasor_from_signal`.

    Parameters
    ----------
    decay : array_like
        Decays shaped (channels, lines, pixels, 256).
    frequency_mhz : float
        The laser frequency, for the lifetimes.
    harmonics : int
        Harmonics 1 to `harmonics` (at most 128).
    calibration : str, pathlib.Path, opened calibration or array_like, optional
        A calibration file (the module's or `tyvo calibrate`'s), an opened one, or pairs (channels,
        harmonics, 2); it must hold one entry per channel entry, and is applied by position.
    binning : int
        Sums each decay with its neighbours first (see `spatial_binning`).
    min_photons : int
        Pixels with fewer photons get NaN.
    rows_per_block : int
        Pixels turned to floats at a time (bounds the memory).
    image_channels : sequence of int, optional
        The channels of the decays' entries: a calibration file taken on other channels warns
        (`phasor.CalibrationChannelsWarning`, naming `source`).
    source : pathlib.Path, optional
        The image's file, for that warning.

    Returns
    -------
    PhasorImages
        The raw phasors, and the calibrated ones with a calibration.

    Raises
    ------
    ValueError
        For decays of another shape, harmonics out of range, or a calibration of other entries or
        fewer harmonics.
    """
    from ..phasor import calibrate, opened_calibration, stored_calibration_pairs, trig_tables, warn_other_channels

    decays = np.asarray(decay)
    if decays.ndim != 4 or decays.shape[-1] != BINS:
        raise ValueError(f"decays must be shaped (channels, lines, pixels, {BINS}), not {decays.shape}")
    if not 1 <= harmonics <= MAX_HARMONICS:
        raise ValueError(f"harmonics must lie in 1 to {MAX_HARMONICS} (256 bins resolve no more), not {harmonics}")
    binned = spatial_binning(decays, binning) if binning > 0 else decays
    channels, lines, pixels = decays.shape[:3]
    table = np.empty((BINS, 2 * harmonics))
    for k in range(1, harmonics + 1):
        sines, cosines = trig_tables(k)
        table[:, 2 * (k - 1)], table[:, 2 * k - 1] = cosines, sines
    flat = binned.reshape(-1, BINS)
    sums = np.empty((flat.shape[0], 2 * harmonics))
    totals = np.empty(flat.shape[0])
    for start in range(0, flat.shape[0], rows_per_block):  # float copies of a block only: bounded memory
        block = flat[start:start + rows_per_block].astype(np.float64)
        totals[start:start + rows_per_block] = block.sum(axis=1)
        sums[start:start + rows_per_block] = block @ table
    with np.errstate(invalid="ignore", divide="ignore"):
        points = sums / totals[:, None]
    points[totals < max(min_photons, 1)] = np.nan
    points = points.reshape(channels, lines, pixels, harmonics, 2)
    g_raw = np.ascontiguousarray(np.moveaxis(points[..., 0], -1, 1))
    s_raw = np.ascontiguousarray(np.moveaxis(points[..., 1], -1, 1))
    images = PhasorImages(frequency_mhz, harmonics, totals.reshape(channels, lines, pixels), g_raw, s_raw,
                          binning=binning, min_photons=min_photons)
    if calibration is not None:
        opened = opened_calibration(calibration)
        assert opened is not None  # a calibration given opens to one
        pairs = stored_calibration_pairs(opened)
        if image_channels is not None:
            warn_other_channels(opened, image_channels, "the image" if source is None else str(source))
        if pairs.shape[0] != channels:
            raise ValueError(f"the calibration holds {pairs.shape[0]} channel entries, the image {channels}")
        if pairs.shape[1] < harmonics:
            raise ValueError(f"the calibration holds {pairs.shape[1]} harmonic(s), not {harmonics}")
        pairs = pairs[:, :harmonics]
        # calibrate() broadcasts over (..., entries, harmonics): put lines and pixels in front.
        g, s = calibrate(np.moveaxis(g_raw, (2, 3), (0, 1)), np.moveaxis(s_raw, (2, 3), (0, 1)), pairs)
        images.g, images.s = np.moveaxis(g, (0, 1), (2, 3)), np.moveaxis(s, (0, 1), (2, 3))
    return images


# Reading the events of a recording or a time-tagger file

@dataclass
class _Events:
    """A chunk of events in stream order: their counts and markers, and per channel entry flags and bins."""

    t: npt.NDArray[np.int64]           # unwrapped stamp count, nondecreasing
    marker_pos: npt.NDArray[np.intp]   # positions of events that carry markers
    marker_bits: npt.NDArray[np.uint8]  # their markers: _F | _L | _P
    photons: Callable[[int], tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]]]  # entry -> (flag 0/1, bin)


# The compiled placement takes words.micro_bins' rule as one shift, one mask and one offset a channel
# entry: these must give what words.micro_bins gives (a test checks every layout).
def _bin_rule(layout: Layout, second: bool) -> tuple[int, int, int]:
    """(shift, coarse bits, offset) of bin = (((word >> shift) & coarse bits) − word + offset) mod 256.

    words.micro_bins: bin = 255 − ((fine + (mask − coarse) × step) mod 256), which is
    ((coarse × step) − word + step − 1) mod 256 as the fine bits are the word's low byte.
    """
    step = layout.step
    shift = layout.coarse_shift_second if second else layout.coarse_shift
    assert shift is not None  # every layout has the first half, and a dual one the second
    return shift - (step.bit_length() - 1), 256 - step, step - 1


class _RawReader:
    """Event words of a raw recording, decoded with the module's rules.

    The channel flags and bins of `words.PhotonDecoder`, the time stamps unwrapped across the whole
    recording by `words.StampUnwrapper`.
    """

    def __init__(self, stored: StoredFile, decoder: PhotonDecoder):
        self.words = stored.records
        self.decoder = decoder
        self.channels = decoder.channels
        self.period_ns = decoder.period_ns
        layout = decoder.layout
        self.marker_mask = np.uint32((1 << layout.marker_p_bit) | (1 << layout.marker_l_bit)
                                     | (1 << layout.marker_f_bit))
        self.marker_shifts = (layout.marker_p_bit, layout.marker_l_bit, layout.marker_f_bit)
        _, coarse_bits, bin_offset = _bin_rule(layout, second=False)  # the same for both halves of a dual layout
        self.coarse_bits = np.uint32(coarse_bits)
        self.bin_offset = np.uint32(bin_offset)
        self.layout = layout
        # Per entry: whether its bins are the second coarse field's (channels other than 0, dual layouts).
        self.second = [layout.dual and channel != 0 for channel in self.channels]
        self.bin_shifts: list[tuple[int, Optional[int]]] = [
            (_bin_rule(layout, second)[0], layout.channel_bits[channel])
            for channel, second in zip(self.channels, self.second)]

    def __len__(self) -> int:
        return len(self.words)

    def chunks(self, chunk: int) -> Iterator[tuple[int, _Events]]:
        unwrap = StampUnwrapper()
        start, total = 0, len(self.words)
        while start < total:
            words = np.array(self.words[start:start + chunk], dtype=np.uint32)
            if start + len(words) < total:
                # Words of one count may not be split between chunks: cut before the last count's run.
                stamps_tail = words[-256:] & np.uint32(STAMP_MASK)
                run = np.flatnonzero(stamps_tail != stamps_tail[-1])
                if run.size:
                    words = words[:len(words) - len(stamps_tail) + int(run[-1]) + 1]
            t = unwrap(words)
            marker_pos = np.flatnonzero(words & self.marker_mask)
            marked = words[marker_pos]
            bits = np.zeros(len(marker_pos), dtype=np.uint8)
            for value, shift in zip((_P, _L, _F), self.marker_shifts):
                bits |= ((marked >> np.uint32(shift)) & np.uint32(1)).astype(np.uint8) * np.uint8(value)
            yield len(words), _Events(t, marker_pos, bits, self._photons(words))
            start += len(words)

    def _photons(self, words: npt.NDArray[np.uint32]) -> Callable[[int], tuple[npt.NDArray[np.uint32],
                                                                                npt.NDArray[np.uint32]]]:
        # Entries on the same side of a layout share one micro-time bin per word: decoded once a chunk.
        bins: dict[bool, npt.NDArray[np.uint32]] = {}

        def entry(index: int) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]]:
            _, bit = self.bin_shifts[index]
            if bit is None:
                return np.zeros(len(words), np.uint32), np.zeros(len(words), np.uint32)
            flag = words >> np.uint32(bit)
            flag &= np.uint32(1)
            second = self.second[index]
            if second not in bins:
                bins[second] = micro_bins(words, self.layout, second=second)
            return flag, bins[second]
        return entry


class _TaggerReader:
    """Records of a time-tagger file ("STT1": micro and macro times; "ITT1": their sum at 25 ns)."""

    def __init__(self, stored: StoredFile, channels: Optional[Sequence[int]]):
        period = stored.laser_period_ns
        if period is None or not 0 < period < math.inf:
            raise ScanError(f"{stored.path}: the header's laser period {period!r} ns gives no times")
        check_frequency(1000.0 / period, f"{stored.path}: the laser frequency of the header's period {period:g} ns")
        self.records = stored.records
        self.path = stored.path
        self.period_ns = float(period)
        self.kind = stored.kind
        header_channels = [int(c) for c in stored.channels]
        self.channels = [int(c) for c in channels] if channels is not None else list(dict.fromkeys(header_channels))
        missing = [c for c in self.channels if c not in header_channels]
        if missing:
            raise ScanError(f"{stored.path}: holds channels {header_channels}, not {missing}")
        # A channel listed k times in the header has k records per photon.
        self.multiplicity = {c: header_channels.count(c) for c in self.channels}
        self.stamp_ns = self.period_ns * STAMP_TO_PERIOD
        self.bin_ns = self.period_ns * BIN_TO_PERIOD * STAMP_TO_PERIOD

    def __len__(self) -> int:
        return len(self.records)

    def _times(self, records: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        if self.kind == files.SPECTROSCOPY_TIME_TAGGER:
            t = np.rint(np.asarray(records["macro_ns"]) / self.stamp_ns).astype(np.int64)
            bins = np.rint(np.asarray(records["micro_ns"]) / self.bin_ns)
        else:  # the sum of a macro time (whole counts) and a micro time shorter than a count
            total = np.asarray(records["time_ns"]) / self.stamp_ns
            t = np.floor(total + 1e-9).astype(np.int64)
            bins = np.rint((total - t) * self.stamp_ns / self.bin_ns)
        return t, np.clip(bins, 0, BINS - 1).astype(np.uint32)

    def _check_times(self, records: np.ndarray, t: np.ndarray, start: int, previous: int) -> None:
        """Refuses a damaged file whose times give no order: not finite, negative, or going back."""
        name = "macro_ns" if self.kind == files.SPECTROSCOPY_TIME_TAGGER else "time_ns"
        times = np.asarray(records[name], dtype=np.float64)
        finite = np.isfinite(times) & (times >= 0) & (times < _MAX_TIME_STAMPS * self.stamp_ns)
        if self.kind == files.SPECTROSCOPY_TIME_TAGGER:
            finite &= np.isfinite(np.asarray(records["micro_ns"], dtype=np.float64))
        earlier = np.concatenate(([previous], t[:-1]))
        bad = ~finite | (t < earlier)
        if bad.any():
            i = int(np.argmax(bad))
            what = "is not a finite time from 0 on" if not finite[i] else "goes back in time"
            values = ", ".join(f"{field} {float(records[field][i])!r}" for field in records.dtype.names or ()
                               if field.endswith("_ns"))
            raise ScanError(f"{self.path}: record {start + i:,} ({values}) {what}: a time-tagger file's times are "
                            f"finite and never decrease (the file is damaged)")

    def chunks(self, chunk: int) -> Iterator[tuple[int, _Events]]:
        start, total = 0, len(self.records)
        previous = 0
        while start < total:
            records = self.records[start:start + chunk]
            with np.errstate(invalid="ignore"):  # a time that is no number is refused just below
                t, bins = self._times(records)
            self._check_times(records, t, start, previous)
            if start + len(records) < total:
                keep = int(np.searchsorted(t, t[-1], side="left"))
                if keep > 0:
                    records, t, bins = records[:keep], t[:keep], bins[:keep]
            previous = int(t[-1])
            codes = np.asarray(records["code"])
            marker_pos = np.flatnonzero((codes == 80) | (codes == 76) | (codes == 70))
            marked = codes[marker_pos]
            bits = (np.where(marked == 80, _P, 0) | np.where(marked == 76, _L, 0)
                    | np.where(marked == 70, _F, 0)).astype(np.uint8)

            def entry(index: int, codes: npt.NDArray[Any] = codes,
                      bins: npt.NDArray[np.uint32] = bins) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]]:
                return (codes == self.channels[index]).astype(np.uint32), bins
            yield len(records), _Events(t, marker_pos, bits, entry)
            start += len(records)


def _reader(stored: StoredFile, channels: Optional[Sequence[int]], frequency_mhz: Optional[float],
            intensity: Optional[bool]) -> Union["_RawReader", "_TaggerReader"]:
    if frequency_mhz is not None:
        check_frequency(frequency_mhz, "the laser frequency")
    if stored.kind == files.RAW:
        described = stored.header
        if not (intensity if intensity is not None else described.get("intensity", False)) \
                and frequency_mhz is None and described.get("frequency_mhz") is not None:
            check_frequency(described["frequency_mhz"], f"{stored.path}.json: frequency_mhz")
        return _RawReader(stored, recording_decoder(stored.path, described, channels, frequency_mhz, intensity))
    if stored.kind in (files.SPECTROSCOPY_TIME_TAGGER, files.INTENSITY_TIME_TAGGER):
        return _TaggerReader(stored, channels)
    raise ScanError(f"{stored.path}: images are made from raw recordings and time-tagger files, not "
                    f"{stored.description}")


# The scan's layout

def check_frequency(frequency_mhz: Any, what: str) -> float:
    """The laser frequency if the module takes it (1 to 1000 MHz), else a ScanError naming `what` gave it."""
    number = isinstance(frequency_mhz, (int, float, np.integer, np.floating)) and not isinstance(frequency_mhz, bool)
    if not number or not MIN_FREQUENCY_MHZ <= float(frequency_mhz) <= MAX_FREQUENCY_MHZ:
        shown = f"{float(frequency_mhz):g} MHz" if number else repr(frequency_mhz)
        raise ScanError(f"{what} must lie in {MIN_FREQUENCY_MHZ:g} to {MAX_FREQUENCY_MHZ:g} MHz, as the module's "
                        f"spectroscopy takes it (FREQUENCY_OUT_OF_RANGE), not {shown}")
    return float(frequency_mhz)


def scan_value(name: str, value: Any, where: str = "") -> int:
    """`lines`, `pixels` or `pixel_dwell_counts` as a whole number in its range (`_WHOLE_RANGES`).

    Else a ScanError naming the key (`where` says whose: a description's file and key path).
    """
    low, high = _WHOLE_RANGES[name]
    whole = (isinstance(value, (int, np.integer)) and not isinstance(value, bool)) or \
        (isinstance(value, (float, np.floating)) and float(value).is_integer())
    if not whole or not low <= value <= high:
        raise ScanError(f"{where}{name} must be a whole number from {low:,} to {high:,}, not {value!r}")
    return int(value)


def scan_markers(value: Any, where: str = "") -> str:
    """The marker convention, "pixel" or "line", else a ScanError naming the key."""
    if value not in (PIXEL_MARKERS, LINE_MARKERS) or not isinstance(value, str):
        raise ScanError(f"{where}markers must be '{PIXEL_MARKERS}' or '{LINE_MARKERS}', not {value!r}")
    return value


def described_geometry(described: Any, stamp_ns: float, source: str = "the description") -> ScanGeometry:
    """The geometry a recording's description (<recording>.json, "scan") gives, else an empty one.

    Its values are checked as the options are (`scan_value`, `scan_markers`, `dwell_counts`); an error
    names `source` and the key.
    """
    scan = described.get("scan") if isinstance(described, dict) else None
    if scan is None:
        return ScanGeometry()
    where = f"{source}: scan."
    if not isinstance(scan, dict):
        raise ScanError(f"{source}: scan must be an object of markers, lines, pixels and the pixel dwell, "
                        f"not {scan!r}")
    geometry = ScanGeometry(scan_markers(scan.get("markers", PIXEL_MARKERS), where))
    for name in ("lines", "pixels", "pixel_dwell_counts"):
        if scan.get(name) is not None:
            setattr(geometry, name, scan_value(name, scan[name], where))
    if geometry.pixel_dwell_counts is None and scan.get("pixel_dwell_us") is not None:
        geometry.pixel_dwell_counts = dwell_counts(scan["pixel_dwell_us"], stamp_ns, where)
    return geometry


def dwell_counts(dwell_us: Any, stamp_ns: float, where: str = "") -> int:
    """A pixel dwell in whole stamp counts, as a scanner clocked by the card's time stamps has it."""
    number = isinstance(dwell_us, (int, float, np.integer, np.floating)) and not isinstance(dwell_us, bool)
    if not number or not 0 < float(dwell_us) < math.inf:
        raise ScanError(f"{where}pixel_dwell_us must be a positive number of µs, not {dwell_us!r}")
    longest_us = MAX_DWELL_COUNTS * stamp_ns / 1000.0
    if dwell_us * 1000.0 / stamp_ns > MAX_DWELL_COUNTS + 0.5:
        raise ScanError(f"{where}pixel_dwell_us must be at most {longest_us:.6g} µs ({MAX_DWELL_COUNTS:,} time "
                        f"stamps of {stamp_ns:g} ns), not {dwell_us:g}")
    counts = round(float(dwell_us) * 1000.0 / stamp_ns)
    if counts < 1:
        raise ScanError(f"{where}a pixel dwell of {dwell_us:g} µs is shorter than one time stamp ({stamp_ns:g} ns)")
    return counts


def checked_geometry(geometry: ScanGeometry, where: str = "") -> ScanGeometry:
    """The geometry the placements (numpy and compiled alike) are given, checked by one rule.

    Every source's geometry is checked alike: markers, lines, pixels and dwell in their ranges.
    """
    scan_markers(geometry.markers, where)
    for name in ("lines", "pixels", "pixel_dwell_counts"):
        scan_value(name, getattr(geometry, name), where)
    return geometry


def _measure(reader: Union["_RawReader", "_TaggerReader"], geometry: ScanGeometry,
             chunk: int) -> tuple[ScanGeometry, list[str]]:
    """Fills what the geometry leaves open from the markers of the first whole frame."""
    times: dict[int, list[np.ndarray]] = {_F: [], _L: [], _P: []}
    frames_seen = 0
    for _, events in reader.chunks(chunk):
        for bit in (_F, _L, _P):
            times[bit].append(events.t[events.marker_pos[(events.marker_bits & bit) != 0]])
        frames_seen += int(np.count_nonzero(events.marker_bits & _F))
        if frames_seen >= 2:
            break
    f, l, p = (np.concatenate(times[bit]) if times[bit] else np.empty(0, np.int64)  # noqa: E741
               for bit in (_F, _L, _P))
    if not f.size:
        raise ScanError("no frame marker (F) in the recording: a scan needs an F at each frame's start "
                        "(check the scanner's frame clock and the channel list)")
    end = f[1] if f.size > 1 else np.inf
    frame_lines = l[(l >= f[0]) & (l < end)]
    notes: list[str] = []
    lines = geometry.lines if geometry.lines is not None else int(frame_lines.size)
    if lines < 1:
        raise ScanError("no line marker (L) after the first frame marker: a scan needs an L at each line's start")
    pixels, dwell = geometry.pixels, geometry.pixel_dwell_counts
    if geometry.markers == PIXEL_MARKERS:
        if not p.size:
            raise ScanError("no pixel marker (P) in the first frame: for scans with line markers only, "
                            "take markers='line' (--markers line)")
        line_end = frame_lines[1] if frame_lines.size > 1 else end
        first_line = p[(p >= frame_lines[0]) & (p < line_end)] if frame_lines.size else p[:0]
        if pixels is None:
            pixels = int(first_line.size)
        if dwell is None:
            gaps = np.diff(first_line)
            if not gaps.size:
                raise ScanError("a line holds a single pixel marker: give the pixel dwell (--pixel-dwell-us)")
            dwell = int(np.median(gaps))
            notes.append(f"pixel dwell measured from the pixel markers: {dwell} counts")
    else:
        periods = np.diff(frame_lines)
        if dwell is None and pixels is None:
            raise ScanError("a scan with line markers only needs the pixels per line (--pixels) or the pixel "
                            "dwell (--pixel-dwell-us)")
        if not periods.size and (dwell is None or pixels is None):
            raise ScanError("a frame holds a single line: give both --pixels and --pixel-dwell-us")
        if dwell is None:
            assert pixels is not None  # one of the two is given, refused above otherwise
            dwell = int(np.median(periods)) // pixels
            notes.append(f"pixel dwell measured from the line period ({int(np.median(periods))} counts) over "
                         f"{pixels} pixels: {dwell} counts; a line's fly-back falls in its last pixels")
        if pixels is None:
            pixels = int(np.median(periods)) // dwell
            notes.append(f"pixels per line measured from the line period: {pixels}")
    if pixels < 1:
        raise ScanError("no pixel marker (P) inside the first line")
    return ScanGeometry(geometry.markers, lines, pixels, dwell, geometry.pixel_size_um), notes


class _Shape(NamedTuple):
    """A checked geometry's values, every one known (the names of `ScanGeometry`'s)."""

    markers: str
    lines: int
    pixels: int
    pixel_dwell_counts: int


def _shape_of(geometry: ScanGeometry) -> _Shape:
    """The values of a geometry `checked_geometry` passed."""
    g = checked_geometry(geometry)
    # checked just now
    assert g.lines is not None
    assert g.pixels is not None
    assert g.pixel_dwell_counts is not None
    return _Shape(g.markers, g.lines, g.pixels, g.pixel_dwell_counts)


# Assigning the events

# What a malformed scan is told, by the numpy placement and the compiled one alike; of several problems
# of one marker, the one of lowest rank.
_TOO_MANY, _STRAY, _SHORT_LINE, _SHORT_FRAME, _OVERLAP = range(5)

def _too_many_lines(frame: int, lines: int) -> str:
    return f"frame {frame} has more than {lines} line markers (L): more lines than the scan's {lines}"


def _too_many_pixels(frame: int, line: int, pixels: int) -> str:
    return f"frame {frame}, line {line}: more pixel markers (P) than the {pixels} pixels of a line"


def _pixel_before_line(frame: int) -> str:
    return f"frame {frame}: a pixel marker (P) before the frame's first line marker (L)"


def _short_line(frame: int, line: int, pixel: int, pixels: int) -> str:
    return f"frame {frame}, line {line} has {pixel + 1} pixel markers (P), not {pixels}: lines of unequal length"


def _short_frame(frame: int, line: int, lines: int) -> str:
    return f"frame {frame} has {line + 1} line markers (L), not {lines}: frames of unequal size"


def _line_overlap(every_us: str, pixels: int, dwell_us: str) -> str:
    return (f"line markers come every {every_us} µs or less, but a line lasts {pixels} pixels of {dwell_us} µs: "
            f"give the pixels per line and dwell the scan really has")


class _Assigner:
    """The markers as a state machine carried across chunks, vectorised over each chunk's markers.

    A chunk becomes segments: runs of events that share a frame and a pixel number (1 + line × pixels +
    pixel; 0 for no pixel).
    """

    def __init__(self, geometry: _Shape, stamp_ns: float):
        self.g = geometry
        self.stamp_ns = stamp_ns
        self.frame, self.line, self.pixel = -1, -1, -1
        self.current_id, self.current_frame = 0, -1
        self.pending = np.empty((0, 4), dtype=np.int64)  # time, order, id, frame of slices/ends not reached yet

    def segments(self, events: _Events, n: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.int64],
                                                         npt.NDArray[np.int64]]:
        g = self.g
        pixel_mode = g.markers == PIXEL_MARKERS
        bits = events.marker_bits if pixel_mode else events.marker_bits & np.uint8(_F | _L)
        kinds_present = [(bit, order) for bit, order in ((_F, _FRAME), (_L, _LINE), (_P, _PIXEL))
                         if pixel_mode or bit != _P]
        ev_pos = np.concatenate([events.marker_pos[(bits & bit) != 0] for bit, _ in kinds_present])
        ev_kind = np.concatenate([np.full(np.count_nonzero(bits & bit), order, np.int64)
                                  for bit, order in kinds_present])
        # By count, then F, L, P: a time-tagger file holds a word's markers as P, L, F records.
        order = np.lexsort((ev_kind, events.t[ev_pos]))
        ev_pos, ev_kind = ev_pos[order], ev_kind[order]
        ev_t = events.t[ev_pos]
        m = len(ev_pos)
        is_f, is_l, is_p = ev_kind == _FRAME, ev_kind == _LINE, ev_kind == _PIXEL
        index = np.arange(m)
        frame = self.frame + np.cumsum(is_f)
        lines_so_far = np.cumsum(is_l)
        last_f = np.maximum.accumulate(np.where(is_f, index, -1)) if m else index
        line = np.where(last_f >= 0, lines_so_far - lines_so_far[np.maximum(last_f, 0)] - 1,
                        self.line + lines_so_far) if m else index
        pixels_so_far = np.cumsum(is_p)
        last_reset = np.maximum.accumulate(np.where(is_f | is_l, index, -1)) if m else index
        pixel = np.where(last_reset >= 0, pixels_so_far - pixels_so_far[np.maximum(last_reset, 0)] - 1,
                         self.pixel + pixels_so_far) if m else index
        framed = frame >= 0
        problem = self._check(is_f, is_l, is_p, frame, line, pixel, framed)

        ids = np.zeros(m, np.int64)
        opens = is_p & framed if pixel_mode else np.zeros(m, bool)
        ids[opens] = line[opens] * g.pixels + pixel[opens] + 1
        parts = [self.pending]
        dwell = g.pixel_dwell_counts
        if pixel_mode:
            ends = ev_t[opens] + dwell
            parts.append(np.stack([ends, np.full(ends.size, _END), np.zeros(ends.size, np.int64),
                                     frame[opens], index[opens]], axis=1)[:, :4])
            sources = np.concatenate([np.full(len(self.pending), -1), index[opens]])
        else:
            starts = is_l & framed
            j = np.arange(g.pixels + 1)
            slice_t = (ev_t[starts][:, None] + j * dwell).ravel()
            slice_id = ((line[starts][:, None] * g.pixels + j + 1) * (j < g.pixels)).ravel()
            slice_order = np.where(j < g.pixels, _SLICE, _END)[None, :].repeat(np.count_nonzero(starts), 0).ravel()
            slice_frame = np.repeat(frame[starts], g.pixels + 1)
            parts.append(np.stack([slice_t, slice_order, slice_id, slice_frame], axis=1))
            sources = np.concatenate([np.full(len(self.pending), -1), np.repeat(index[starts], g.pixels + 1)])
        virtual = np.concatenate(parts) if len(parts) > 1 else parts[0]
        # A slice or a pixel's end holds until the next marker after the one that made it.
        next_marker = np.append(ev_t, np.iinfo(np.int64).max)[sources + 1]
        if pixel_mode:
            virtual, sources, next_marker = (a[virtual[:, 0] < next_marker] for a in (virtual, sources, next_marker))
        else:
            overlapping = virtual[:, 0] > next_marker
            if overlapping.any():
                k = int(np.argmax(overlapping))  # rows follow their line markers: the first is the earliest
                slices_before = (virtual[k, 2] - 1) % g.pixels if virtual[k, 1] == _SLICE else g.pixels
                line_start = int(virtual[k, 0]) - int(slices_before) * dwell
                message = _line_overlap(self._us(int(next_marker[k]) - line_start), g.pixels, self._us(dwell))
                overlap = (int(sources[k]) + 1, _OVERLAP, message)
                problem = overlap if problem is None else min(problem, overlap)
        if problem is not None:
            raise ScanError(problem[2])
        t_last = int(events.t[n - 1])
        reached = virtual[:, 0] <= t_last
        self.pending = virtual[~reached]
        virtual = virtual[reached]

        marker_rows = np.stack([ev_t, ev_kind, ids, frame], axis=1)
        rows = np.concatenate([marker_rows, virtual])
        rows = rows[np.lexsort((rows[:, 1], rows[:, 0]))]
        positions = np.searchsorted(events.t, rows[:, 0], side="left")
        all_pos = np.concatenate(([0], positions))
        all_id = np.concatenate(([self.current_id], rows[:, 2]))
        all_frame = np.concatenate(([self.current_frame], rows[:, 3]))
        last_of_position = np.append(all_pos[1:] != all_pos[:-1], True)
        starts, seg_id, seg_frame = all_pos[last_of_position], all_id[last_of_position], all_frame[last_of_position]
        self.current_id, self.current_frame = int(all_id[-1]), int(all_frame[-1])
        if m:
            self.frame, self.line, self.pixel = int(frame[-1]), int(line[-1]), int(pixel[-1])
        return starts, seg_id, seg_frame

    def _us(self, counts: int) -> str:
        return f"{counts * self.stamp_ns / 1000.0:.4g}"

    def _check(self, is_f: npt.NDArray[np.bool_], is_l: npt.NDArray[np.bool_], is_p: npt.NDArray[np.bool_],
               frame: npt.NDArray[np.int64], line: npt.NDArray[np.int64], pixel: npt.NDArray[np.int64],
               framed: npt.NDArray[np.bool_]) -> Optional[tuple[int, int, str]]:
        """The first malformation in stream order as (marker index, rank, message), None for none.

        The markers are taken one by one, as the compiled placement takes them, and of the problems of
        one marker the lowest rank counts.
        """
        g = self.g
        found = []
        too_many_lines = np.flatnonzero(is_l & framed & (line >= g.lines))
        if too_many_lines.size:
            i = int(too_many_lines[0])
            found.append((i, _TOO_MANY, _too_many_lines(int(frame[i]), g.lines)))
        if g.markers == PIXEL_MARKERS:
            too_many = np.flatnonzero(is_p & framed & (pixel >= g.pixels))
            if too_many.size:
                i = int(too_many[0])
                found.append((i, _TOO_MANY, _too_many_pixels(int(frame[i]), int(line[i]), g.pixels)))
            stray = np.flatnonzero(is_p & framed & (line < 0))
            if stray.size:
                i = int(stray[0])
                found.append((i, _STRAY, _pixel_before_line(int(frame[i]))))
        # What ends at each F or L: the previous line must be whole, and at F the previous frame too.
        resets = np.flatnonzero(is_f | is_l)
        prev_frame = np.where(resets > 0, frame[resets - 1], self.frame)
        prev_line = np.where(resets > 0, line[resets - 1], self.line)
        prev_pixel = np.where(resets > 0, pixel[resets - 1], self.pixel)
        if g.markers == PIXEL_MARKERS:
            short = (prev_frame >= 0) & (prev_line >= 0) & (prev_pixel != g.pixels - 1)
            if short.any():
                i = int(np.flatnonzero(short)[0])
                found.append((int(resets[i]), _SHORT_LINE,
                              _short_line(int(prev_frame[i]), int(prev_line[i]), int(prev_pixel[i]), g.pixels)))
        frame_ends = is_f[resets] & (prev_frame >= 0) & (prev_line != g.lines - 1)
        if frame_ends.any():
            i = int(np.flatnonzero(frame_ends)[0])
            found.append((int(resets[i]), _SHORT_FRAME, _short_frame(int(prev_frame[i]), int(prev_line[i]), g.lines)))
        return min(found) if found else None

    def last_frame_whole(self) -> bool:
        g = self.g
        if self.frame < 0 or self.line != g.lines - 1:
            return False
        if g.markers == PIXEL_MARKERS:
            return self.pixel == g.pixels - 1
        return not len(self.pending)  # the last line's slices all began, and its end came


# The imaging

class _DecayBuffer:
    """Decay indices ((entry × (pixels + 1) + pixel number) × 256 + bin) gathered, then counted at once."""

    def __init__(self, entries: int, pixel_count: int, capacity: int):
        self.span = (pixel_count + 1) * BINS
        self.size = entries * self.span
        self.total = np.zeros(self.size, dtype=np.uint32)
        # Counts of the unfinished frame emptied from the buffer.
        self.frame: Optional[npt.NDArray[np.uint32]] = None
        self.buffer = np.empty(max(capacity, 1), dtype=np.int64)
        self.used = 0
        self.frame_start = 0                # where the unfinished frame's indices begin in the buffer

    def add(self, indices: npt.NDArray[np.integer[Any]]) -> None:
        if self.used + len(indices) > len(self.buffer):
            self._empty()
            if len(indices) > len(self.buffer):
                self.buffer = np.empty(len(indices), dtype=np.int64)
        self.buffer[self.used:self.used + len(indices)] = indices
        self.used += len(indices)

    def _count(self, indices: npt.NDArray[np.int64]) -> npt.NDArray[np.intp]:
        return np.bincount(indices, minlength=self.size)

    def _empty(self) -> None:
        done, rest = self.buffer[:self.frame_start], self.buffer[self.frame_start:self.used]
        if len(done):
            np.add(self.total, self._count(done), out=self.total, casting="unsafe")
        if len(rest):
            if self.frame is None:
                self.frame = np.zeros(self.size, dtype=np.uint32)
            np.add(self.frame, self._count(rest), out=self.frame, casting="unsafe")
        self.used = self.frame_start = 0

    def end_frame(self, keep: bool = True, counts: bool = False) -> Optional[npt.NDArray[np.uint32]]:
        """The frame whose indices the buffer holds since `frame_start` ends; its counts when asked for."""
        frame_counts: Optional[npt.NDArray[np.uint32]] = None
        if counts:
            frame_counts = self._count(self.buffer[self.frame_start:self.used]).astype(np.uint32)
            if self.frame is not None:
                frame_counts += self.frame
            if keep:
                self.total += frame_counts
            self.used = self.frame_start
        elif not keep:
            self.used = self.frame_start
        elif self.frame is not None:
            self.total += self.frame
        self.frame = None
        self.frame_start = self.used
        return frame_counts

    def finish(self) -> npt.NDArray[np.uint32]:
        self.frame_start = self.used
        self._empty()
        return self.total


# The placements: one assembler (`ScanImager.frames`) drives either; each places photons and keeps the
# counts of the frame under way, and the assembler decides what a frame becomes.

class _Placement(Protocol):
    """What the frame assembler asks of a placement."""

    @property
    def frame(self) -> int:
        """The last frame the markers opened; -1 before the first frame marker."""

    def run(self) -> Iterator[int]:
        """Places the photons; yields each frame as a frame marker ends it, before the next one's photons."""

    def frame_counts(self, frame: int) -> npt.NDArray[np.int64]:
        """Photons of `frame` so far, (entries, 1 + lines × pixels), [:, 0] fly-back; taken out of the placement."""

    def end_frame(self, keep: bool) -> Optional[npt.NDArray[np.uint32]]:
        """The frame under way ends: its decays kept in the total, or taken out (an unfinished frame).

        With frame decays asked for, a kept frame's decay counts (entry, pixel number, bin) flat.
        """

    def last_frame_whole(self) -> bool:
        """Whether the last frame's last pixel (or last line's slices) was reached."""

    def unframed(self) -> npt.NDArray[np.int64]:
        """Photons per entry before the first frame marker."""

    def decay_total(self) -> npt.NDArray[np.uint32]:
        """Decay counts of the kept frames, (entry, pixel number, bin) flat, pixel 0 fly-back."""


class _NumpyPlacement:
    """The numpy placement: every reader, chunk by chunk, vectorised over the chunk's markers."""

    def __init__(self, reader: Union[_RawReader, _TaggerReader], geometry: _Shape, stamp_ns: float,
                 entries: int, frame_decays: bool, chunk_words: int, flush_photons: int,
                 progress: Optional[Callable[[float], None]]):
        self.reader = reader
        self.entries = entries
        self.pixel_count = geometry.lines * geometry.pixels
        self.assigner = _Assigner(geometry, stamp_ns)
        self.decays = _DecayBuffer(entries, self.pixel_count, flush_photons)
        self.frame_decays = frame_decays
        self.chunk_words = chunk_words
        self.progress = progress
        self._frame_counts: dict[int, npt.NDArray[np.int64]] = {}  # frame -> (entries, pixels + 1)
        self._unframed = np.zeros(entries, np.int64)
        self._open_frame: Optional[int] = None

    @property
    def frame(self) -> int:
        return -1 if self.assigner.frame < 0 or self._open_frame is None else self._open_frame

    def run(self) -> Iterator[int]:
        entries, pixel_count = self.entries, self.pixel_count
        entry_offsets = [np.int64(e * self.decays.span) for e in range(entries)]
        done_words, total_words = 0, max(len(self.reader), 1)
        for n, events in self.reader.chunks(self.chunk_words):
            starts, seg_id, seg_frame = self.assigner.segments(events, n)
            lengths = np.diff(np.append(starts, n))
            keys = np.repeat(seg_id << 8, lengths)
            # Pieces of the chunk by frame, so each frame's indices follow each other in the buffer.
            frame_change = np.flatnonzero(np.diff(seg_frame)) + 1
            piece_starts = np.concatenate(([0], starts[frame_change], [n]))
            piece_frames = np.concatenate(([seg_frame[0]], seg_frame[frame_change]))
            flags = []
            indices = []
            for e in range(entries):
                flag, bins = events.photons(e)
                index = keys | bins
                index *= flag
                index += entry_offsets[e]
                flags.append(flag)
                indices.append(index)
            for e in range(entries):
                counts = np.add.reduceat(flags[e], starts) if n else np.zeros(0, np.uint32)
                for frame in np.unique(seg_frame):
                    mine = seg_frame == frame
                    if frame < 0:
                        self._unframed[e] += int(counts[mine].sum())
                        continue
                    per_pixel = self._frame_counts.setdefault(int(frame),
                                                              np.zeros((entries, pixel_count + 1), np.int64))
                    per_pixel[e] += np.bincount(seg_id[mine], weights=counts[mine],
                                                minlength=pixel_count + 1).astype(np.int64)
            for a, b, frame in zip(piece_starts[:-1], piece_starts[1:], piece_frames):
                if frame < 0:
                    continue  # before the first frame: nothing to image
                if self._open_frame is not None and frame != self._open_frame:
                    yield self._open_frame
                self._open_frame = int(frame)
                for e in range(entries):
                    self.decays.add(indices[e][a:b])
            done_words += n
            if self.progress is not None:
                self.progress(min(1.0, done_words / total_words))

    def frame_counts(self, frame: int) -> npt.NDArray[np.int64]:
        return self._frame_counts.pop(frame)

    def end_frame(self, keep: bool) -> Optional[npt.NDArray[np.uint32]]:
        return self.decays.end_frame(keep=keep, counts=keep and self.frame_decays)

    def last_frame_whole(self) -> bool:
        return self.assigner.last_frame_whole()

    def unframed(self) -> npt.NDArray[np.int64]:
        return self._unframed

    def decay_total(self) -> npt.NDArray[np.uint32]:
        return self.decays.finish()


class _CompiledPlacement:
    """The compiled placement (`_native`): raw recordings, one pass over the memory map."""

    def __init__(self, library: _native.Library, reader: _RawReader, geometry: _Shape, stamp_ns: float,
                 frame_decays: bool, chunk_words: int, progress: Optional[Callable[[float], None]]):
        self.g = geometry
        self.stamp_ns = stamp_ns
        self.entries = len(reader.channels)
        self.placement = _native.ScanPlacement(
            library, reader.words, lines=geometry.lines, pixels=geometry.pixels,
            pixel_dwell=geometry.pixel_dwell_counts, line_markers=geometry.markers == LINE_MARKERS,
            marker_bits=reader.marker_shifts[::-1], coarse_bits=int(reader.coarse_bits),
            bin_offset=int(reader.bin_offset),
            flag_masks=[0 if bit is None else 1 << bit for _, bit in reader.bin_shifts],
            bin_shifts=[shift for shift, _ in reader.bin_shifts])
        self.chunk_words = chunk_words
        self.progress = progress
        self.frame_start = library.copy_state(self.placement.state)  # where the frame under way began
        self.before_frame = self.placement.decay.copy() if frame_decays else None

    @property
    def frame(self) -> int:
        return int(self.placement.state.frame)

    def run(self) -> Iterator[int]:
        placement = self.placement
        total_words = len(placement.words)
        step = max(int(self.chunk_words), 1)
        stop = 0
        while True:
            if placement.state.next_word >= stop:
                if stop >= total_words:
                    break
                stop = min(stop + step, total_words)
            status = placement.run(stop)
            if status == _native.FRAME_MARKER:
                if placement.state.frame >= 0:
                    yield int(placement.state.frame)
                self.frame_start = placement.library.copy_state(placement.state)
            elif status != _native.DONE:
                raise ScanError(self._error(status))
            elif self.progress is not None and placement.state.next_word >= stop:
                self.progress(min(1.0, stop / max(total_words, 1)))

    def frame_counts(self, frame: int) -> npt.NDArray[np.int64]:
        counts = self.placement.frame_counts.reshape(self.entries, -1).astype(np.int64)
        self.placement.frame_counts[:] = 0
        return counts

    def end_frame(self, keep: bool) -> Optional[npt.NDArray[np.uint32]]:
        placement = self.placement
        if not keep:
            if self.before_frame is not None:
                placement.decay = self.before_frame
            else:
                placement.take_back(self.frame_start)
            return None
        if self.before_frame is None:
            return None
        decay: npt.NDArray[np.uint32] = placement.decay - self.before_frame
        self.before_frame = placement.decay.copy()
        return decay

    def last_frame_whole(self) -> bool:
        state, g = self.placement.state, self.g
        return bool(state.line == g.lines - 1 and (
            state.next_slice < 0 if g.markers == LINE_MARKERS else state.pixel == g.pixels - 1))

    def unframed(self) -> npt.NDArray[np.int64]:
        return self.placement.unframed.astype(np.int64)

    def decay_total(self) -> npt.NDArray[np.uint32]:
        return self.placement.decay

    def _error(self, status: int) -> str:
        """The message of a malformed scan, the numpy placement's words for the same fault."""
        g, state = self.g, self.placement.state
        frame, line, pixel = int(state.error_frame), int(state.error_line), int(state.error_pixel)
        if status == _native.TOO_MANY_LINES:
            return _too_many_lines(frame, g.lines)
        if status == _native.TOO_MANY_PIXELS:
            return _too_many_pixels(frame, line, g.pixels)
        if status == _native.PIXEL_BEFORE_LINE:
            return _pixel_before_line(frame)
        if status == _native.SHORT_LINE:
            return _short_line(frame, line, pixel, g.pixels)
        if status == _native.SHORT_FRAME:
            return _short_frame(frame, line, g.lines)
        if status == _native.LINE_OVERLAP:
            def us(counts: int) -> str:
                return f"{counts * self.stamp_ns / 1000.0:.4g}"
            return _line_overlap(us(int(state.error_counts)), g.pixels, us(g.pixel_dwell_counts))
        return f"the compiled scan placement failed (status {status}) at word {int(state.error_word)}"


class ScanImager:
    """Images a scan; `frames()` yields each frame as it finishes, `result` holds the whole scan after.

    The photons are placed by the compiled helper where it is there and takes the source (a raw
    recording), else with numpy: the images are the same to the bit.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        A raw recording (decoded with its description `<recording>.json`, or `channels` and
        `frequency_mhz`) or a time-tagger file ("STT1" or "ITT1").
    channels : sequence of int, optional
        The channels to image, one channel entry each (duplicates kept).
    frequency_mhz : float, optional
        The laser frequency, for a recording without a description.
    intensity : bool, optional
        Decode a raw recording as an intensity acquisition's.
    markers : {"pixel", "line"}, optional
        The marker convention.
    lines, pixels : int, optional
        Lines per frame, pixels per line.
    pixel_dwell_us : float, optional
        The pixel dwell. The geometry given here, else the description's "scan", else measured from the
        first frame's markers.
    pixel_size_um : float, optional
        The pixel's size, for the image files.
    frame_decays : bool
        Also deliver each frame's decays (they cost a bincount over the whole image per frame).
    chunk_words, flush_photons : int
        Words read at a time, decay indices buffered before they are counted (memory and speed only).
    progress : callable, optional
        Called with the fraction of the source read.

    Raises
    ------
    ScanError
        For a source or geometry that makes no image; `frames()` raises it for malformed markers.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.flim import ScanImager
    >>> from tyvo_tools.simulate import ScanPlan, write_scan_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     _ = write_scan_recording(Path(folder) / "scan.bin", ScanPlan(frames=3, lines=4, pixels=5))
    ...     imager = ScanImager(Path(folder) / "scan.bin", frame_decays=True)
    ...     frames = [(frame.index, frame.decay.shape) for frame in imager.frames()]
    >>> frames
    [(0, (1, 4, 5, 256)), (1, (1, 4, 5, 256)), (2, (1, 4, 5, 256))]
    >>> imager.result.frames, imager.result.intensity.shape
    (3, (1, 4, 5))
    """

    def __init__(self, source: Source, *, channels: Optional[Sequence[int]] = None,
                 frequency_mhz: Optional[float] = None, intensity: Optional[bool] = None,
                 markers: Optional[str] = None, lines: Optional[int] = None, pixels: Optional[int] = None,
                 pixel_dwell_us: Optional[float] = None, pixel_size_um: Optional[float] = None,
                 frame_decays: bool = False, chunk_words: int = CHUNK_WORDS, flush_photons: int = FLUSH_PHOTONS,
                 progress: Optional[Callable[[float], None]] = None):
        stored = source if isinstance(source, StoredFile) else open_file(source)
        self.stored = stored
        self.reader = _reader(stored, channels, frequency_mhz, intensity)
        self.channels = list(self.reader.channels)
        self.period_ns = self.reader.period_ns
        self.stamp_ns = self.period_ns * STAMP_TO_PERIOD
        described = stored.header if stored.kind == files.RAW else recording_description(stored.path)
        geometry = described_geometry(described, self.stamp_ns, f"{stored.path}.json")
        if markers is not None:
            geometry.markers = scan_markers(markers)
        for name, value in (("lines", lines), ("pixels", pixels)):
            if value is not None:
                setattr(geometry, name, scan_value(name, value))
        if pixel_dwell_us is not None:
            geometry.pixel_dwell_counts = dwell_counts(pixel_dwell_us, self.stamp_ns)
        geometry.pixel_size_um = pixel_size_um
        self.notes: list[str] = []
        if None in (geometry.lines, geometry.pixels, geometry.pixel_dwell_counts):
            geometry, self.notes = _measure(self.reader, geometry, chunk_words)
            checked_geometry(geometry, f"{stored.path}: as the scan's markers and the given values say: ")
        self.geometry = checked_geometry(geometry, f"{stored.path}: ")
        self.shape = _shape_of(self.geometry)
        self.frame_decays = frame_decays
        self.chunk_words = chunk_words
        self.flush_photons = flush_photons
        self.progress = progress
        self.result: Optional[ScanImage] = None

    def frames(self) -> Iterator[FrameImage]:
        """Each frame as soon as the markers show it finished; `result` holds the whole scan after.

        The one frame assembler: whichever placement runs (compiled or numpy), the frames, their
        fly-back, the unfinished last frame left out (with a `ScanWarning`) and the missing frame marker
        are handled here alike.

        Yields
        ------
        FrameImage
            Each imaged frame, in order.

        Raises
        ------
        ScanError
            When the markers do not make the image the geometry claims.
        """
        placement = self._placement()
        g = self.shape
        entries = len(self.channels)
        multiplicity = np.asarray([getattr(self.reader, "multiplicity", {}).get(c, 1) for c in self.channels],
                                  dtype=np.int64)
        frame_images: list[npt.NDArray[np.uint32]] = []
        flyback = np.zeros(entries, np.int64)
        for frame in placement.run():
            yield self._finish_frame(placement, frame, frame_images, flyback, multiplicity)
        dropped = np.zeros(entries, np.int64)
        last = placement.frame
        if last >= 0:
            if placement.last_frame_whole():
                yield self._finish_frame(placement, last, frame_images, flyback, multiplicity)
            else:
                dropped += placement.frame_counts(last).sum(axis=1) // multiplicity
                placement.end_frame(keep=False)
                self._leave_out(last, dropped, stacklevel=3)
        else:
            self._no_frame_marker()
        decay_counts = placement.decay_total()
        total = decay_counts.reshape(entries, g.lines * g.pixels + 1, BINS)[:, 1:]
        total = total // multiplicity.astype(np.uint32)[:, None, None]
        decay = np.ascontiguousarray(total.reshape(entries, g.lines, g.pixels, BINS))
        frame_intensity = np.stack(frame_images) if frame_images else \
            np.zeros((0, entries, g.lines, g.pixels), np.uint32)
        intensity = frame_intensity.sum(axis=0, dtype=np.uint64).astype(np.uint32) if frame_images else \
            np.zeros((entries, g.lines, g.pixels), np.uint32)
        self.result = ScanImage(self.stored.path, self.channels, self.period_ns, self.geometry, self.stamp_ns,
                                intensity,
                                frame_intensity, decay, flyback + placement.unframed() // multiplicity, dropped,
                                words=len(self.reader), notes=self.notes)

    def _finish_frame(self, placement: "_Placement", frame: int, frame_images: list[npt.NDArray[np.uint32]],
                      flyback: npt.NDArray[np.int64], multiplicity: npt.NDArray[np.int64]) -> FrameImage:
        g = self.shape
        entries = len(self.channels)
        counts = placement.frame_counts(frame) // multiplicity[:, None]
        decay = placement.end_frame(keep=True)
        intensity = counts[:, 1:].reshape(entries, g.lines, g.pixels).astype(np.uint32)
        frame_images.append(intensity)
        flyback += counts[:, 0]
        if decay is not None:
            decay = decay.reshape(entries, -1, BINS)[:, 1:].reshape(entries, g.lines, g.pixels, BINS)
            decay = decay // multiplicity.astype(np.uint32)[:, None, None, None]
        return FrameImage(frame, intensity, counts[:, 0].copy(), decay)

    def _leave_out(self, frame: int, dropped: npt.NDArray[np.int64], stacklevel: int) -> None:
        self.notes.append(f"frame {frame} is unfinished (the recording ends inside it): left out, "
                          f"with its {int(dropped.sum()):,} photons")
        warnings.warn(f"{self.stored.path}: {self.notes[-1]}", ScanWarning, stacklevel=stacklevel)

    def _no_frame_marker(self) -> None:
        raise ScanError(f"{self.stored.path}: no frame marker (F) in the recording: a scan needs an F at each "
                        f"frame's start (check the scanner's frame clock and the channel list)")

    def _placement(self) -> "_Placement":
        """The compiled placement where it takes the recording (raw words in memory), else numpy's."""
        g = self.shape
        library = _native.scan_placement()
        if library is not None and isinstance(self.reader, _RawReader) and _native.ScanPlacement.supports(
                self.reader.words, len(self.channels), g.pixel_dwell_counts):
            return _CompiledPlacement(library, self.reader, g, self.stamp_ns, self.frame_decays, self.chunk_words,
                                      self.progress)
        return _NumpyPlacement(self.reader, g, self.stamp_ns, len(self.channels), self.frame_decays,
                               self.chunk_words, self.flush_photons, self.progress)


def iter_frames(source: Source, **options: Any) -> Iterator[FrameImage]:
    """Each frame of a scan as soon as it is imaged.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        The recording or time-tagger file.
    **options
        As `ScanImager` takes them.

    Returns
    -------
    iterator of FrameImage
        The frames, each as the markers show it finished.

    Raises
    ------
    ScanError
        As `ScanImager` raises it.
    """
    return ScanImager(source, **options).frames()


def image_scan(source: Source, *, on_frame: Optional[Callable[[FrameImage], None]] = None,
               **options: Any) -> ScanImage:
    """The images of a whole scan.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        The recording or time-tagger file.
    on_frame : callable, optional
        Sees each `FrameImage` as soon as it is imaged.
    **options
        As `ScanImager` takes them.

    Returns
    -------
    ScanImage
        The summed and per-frame images; an unfinished last frame is left out with a `ScanWarning`.

    Raises
    ------
    ScanError
        For a source, geometry or markers that make no image.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.flim import image_scan
    >>> from tyvo_tools.simulate import ScanPlan, write_scan_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     truth = write_scan_recording(Path(folder) / "scan.bin", ScanPlan(frames=2, lines=6, pixels=6))
    ...     image = image_scan(Path(folder) / "scan.bin")
    >>> image.frames, image.decay.shape
    (2, (1, 6, 6, 256))
    >>> bool((image.intensity[0] == truth.counts()[..., 0].sum(axis=0)).all())  # (frames, lines, pixels, channels)
    True
    """
    imager = ScanImager(source, **options)
    for frame in imager.frames():
        if on_frame is not None:
            on_frame(frame)
    assert imager.result is not None  # frames() sets it when it ends
    return imager.result


def assign_photons(source: Source, **options: Any) -> dict[str, npt.NDArray[np.int64]]:
    """Frame, line and pixel (-1: none) of every photon record, with its channel and micro-time bin.

    For checking and small scans: the arrays hold every photon.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        The recording or time-tagger file.
    **options
        As `ScanImager` takes them.

    Returns
    -------
    dict of numpy.ndarray
        "frame", "line", "pixel", "channel" and "micro_bin", one entry per photon record in the order the
        time-tagger conversion yields them (word by word, channel entries in list order).

    Raises
    ------
    ScanError
        As `ScanImager` raises it.
    """
    imager = ScanImager(source, **options)
    g = imager.shape
    assigner = _Assigner(g, imager.stamp_ns)
    parts: dict[str, list[np.ndarray]] = {name: [] for name in ("frame", "line", "pixel", "channel", "micro_bin")}
    for n, events in imager.reader.chunks(imager.chunk_words):
        starts, seg_id, seg_frame = assigner.segments(events, n)
        lengths = np.diff(np.append(starts, n))
        word_id, word_frame = np.repeat(seg_id, lengths), np.repeat(seg_frame, lengths)
        flags, bins = zip(*(events.photons(e) for e in range(len(imager.channels))))
        word, entry = np.nonzero(np.stack(flags, axis=1))
        pixel_id = word_id[word] - 1
        inside = (pixel_id >= 0) & (word_frame[word] >= 0)
        parts["frame"].append(np.where(inside, word_frame[word], -1))
        parts["line"].append(np.where(inside, pixel_id // g.pixels, -1))
        parts["pixel"].append(np.where(inside, pixel_id % g.pixels, -1))
        parts["channel"].append(np.asarray(imager.channels)[entry])
        parts["micro_bin"].append(np.stack(bins, axis=1)[word, entry])
    return {name: np.concatenate(values) if values else np.empty(0, np.int64) for name, values in parts.items()}
