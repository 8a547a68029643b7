"""Synthetic recordings of the card's event-word stream.

A recording is what the card would have streamed: consecutive little-endian
uint32 words, no header. The model behind it:

- Laser pulses every period; each time-stamp count is 255/256 of a period, so
  pulse k has the stamp count floor(k × 256 / 255).
- Photons of each channel arrive at random pulses (Poisson, mean `rates_hz`).
  Their micro time is a Gaussian instrument response (`irf_delay_ns`,
  `irf_fwhm_ns`) plus a decay: one lifetime, or several with pre-exponential
  amplitudes a_i, so a photon comes from component i with probability
  a_i τ_i / Σ a_j τ_j and the mean delay after the response is
  Σ a_i τ_i² / Σ a_i τ_i (the intensity-weighted lifetime). Micro times wrap
  modulo the period, as a late photon is timed against the next pulse.
- One word per photon; its stamp moves forward by less than one coarse step
  (up to 31 counts at 80 MHz) so that its fine field can encode the bin.

Micro time: 256 bins of equal width span the whole laser period, and a photon
delayed by t after its pulse (0 <= t < period) lands in bin floor(256 t / period).
This is what the word format implies: the fine field is the low byte of the time
stamp, and as a count lasts 255/256 of a period, each count starts 1/256 of a
period earlier in the laser cycle than the one before; so a word's bin,
255 - ((fine + (coarse_mask - coarse) × step) mod 256), turns by one 256th of the
period per count and comes back to itself after 256 counts (255 periods). A
decay therefore fills all 256 bins smoothly, wrapping from bin 255 to bin 0, and
no bin collects what another misses. The decoder reads bin b as
b × period / 256 × 255/256 ns, i.e. 255/256 of the bin's own delay: lifetimes
fitted on those nanoseconds come out 0.39 % short, while phasors, which take the
256 bins as one period, are exact.
- Markers P, L, F are periodic clocks at `markers_hz`, the first at time 0. A
  marker falling on the count of a photon word is carried by that word, else by
  a word of its own; markers at the same count share a word.
- Idle words (stamp bits only) at counts 1024 + 2048 j keep every gap between
  consecutive words at or below 2048 counts and never have stamp 0, so the
  stream holds no 0 word and no roll-over goes unseen.

FCS fluctuations: with `fcs_correlation_time_us` = τc every channel's rate is
multiplied by 1 + m s(t), m = `fcs_depth` in [0, 1] and s(t) = ±1 a symmetric
telegraph process switching at rate 1 / (2 τc), shared by all channels (one
emitter seen by several detectors). The mean rate is unchanged and
⟨s(t) s(t + τ)⟩ = exp(−|τ| / τc), so the normalised fluctuation correlation of
any two channels (auto or cross) is

    G(τ) = ⟨δI(t) δI(t + τ)⟩ / ⟨I⟩² = m² exp(−|τ| / τc),

plus, for auto-correlations, the shot-noise spike at τ = 0. For photon counts in
bins of width Δ the lags j Δ with j ≥ 1 follow
G(j Δ) = m² (2 cosh(Δ/τc) − 2) / (Δ/τc)² × exp(−j Δ / τc): see `fcs_expected_g`.
m = 1 is an on/off blinking emitter.

The stream is built in blocks of BLOCK_COUNTS stamp counts, each drawn from its
own random stream (seed, block index) with the telegraph state carried over.
Hence a recording is deterministic for a seed, and a shorter recording (by
duration or word count) is a prefix of a longer one with the same model.

Duration: a recording of `duration_ms` holds words before that card time only.
The module closes a bin only when a word stamped later arrives: past the bin's
end, or at or past the acquisition time. The end of the stream closes nothing,
so a recording exactly as long as the acquisition leaves its last bin open and
lost with its photons. A recording made for an acquisition must outlast it:
`duration_for_acquisition` gives how long, and a recording without a duration
covers an acquisition of DEFAULT_ACQUISITION_MS (one bin of `tyvo replay`'s
default width).

The setup detections read words of other formats, made by `DetectionPlan`:
frequency-meter words (`detect_laser_frequency`) and channels-detection words
(`detect_channels_connections`); see there.
"""
import argparse
import dataclasses
import json
import math
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, NamedTuple, Optional, TypeVar, Union

import numpy as np
import numpy.typing as npt

from ..files import whole_file
from ..words import (
    INTENSITY_LAYOUT_MHZ,
    STAMP_TO_PERIOD,
    Layout,
    idle_words,
    layout_for,
    layout_name,
    live_layout,
    marker_bits,
    marker_mask,
    marker_words,
    nearest_frequency,
    photon_words_int64,
)
from ._timing import LaserTiming, TimedPlan

# A multiple of 8192 (block-relative stamps equal absolute ones) and of 256
# (a block starts on a whole pulse). 2^20 counts is 13 ms at 80 MHz.
BLOCK_COUNTS = 1 << 20
BLOCK_PULSES = BLOCK_COUNTS * 255 // 256
# Well under the 8192 counts after which the decoder would miss a roll-over.
IDLE_EVERY_COUNTS = 2048
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))

# Sort key of a word: its block-relative count, then its kind, then the word,
# so photons precede markers (which merge into them) and idle words come last.
_KIND_SHIFT = 32
_COUNT_SHIFT = 34
_PHOTON, _MARKER, _IDLE = 0, 1, 2

PerComponent = Union[float, Sequence[float]]  # one value, or one per decay component

# The acquisition a recording is made for when no duration is given: one bin of `tyvo replay`'s default 100 ms.
DEFAULT_ACQUISITION_MS = 100.0
# How far a recording runs past the acquisition it is made for, at least: its words then reach past the
# acquisition time, so the acquisition ends by its time with its last bin closed.
CLOSING_MS = 10.0


def duration_for_acquisition(acquisition_ms: float, frequency_mhz: float = 80.0) -> float:
    """Card time a recording needs so that an acquisition of `acquisition_ms` closes its last bin.

    The module closes a bin only when a later time stamp arrives, and the end of the stream is none: the
    recording has to hold words past the acquisition time. It runs CLOSING_MS longer, or two of the idle
    words' spacings where a slow laser spaces them wider.

    Parameters
    ----------
    acquisition_ms : float
        The acquisition time the recording is made for (card time, ms).
    frequency_mhz : float
        The recording's laser frequency, which sets how far apart its words may lie.

    Returns
    -------
    float
        The duration to record, in ms (`RecordingPlan.duration_ms`).
    """
    margin_ms = CLOSING_MS
    if math.isfinite(frequency_mhz) and frequency_mhz > 0:
        margin_ms = max(margin_ms, 2 * IDLE_EVERY_COUNTS * (1000.0 / frequency_mhz) * STAMP_TO_PERIOD * 1e-6)
    return acquisition_ms + margin_ms


@dataclass
class RecordingPlan(TimedPlan):
    """How to make a synthetic recording of decays, intensity traces and markers.

    Parameters
    ----------
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    channels : sequence of int
        The detector channels (0-7) that see photons.
    rates_hz : sequence of float
        Mean photons per second, one per entry of `channels`.
    lifetimes_ns : sequence of float or of sequences of float
        Per channel entry, one lifetime in ns or several (a multi-exponential decay).
    amplitudes : sequence of float or of sequences of float, optional
        Per channel entry, the pre-exponential amplitudes of its lifetimes; None: equal.
    irf_delay_ns, irf_fwhm_ns : float
        Delay and full width at half maximum of the Gaussian instrument response.
    duration_ms : float, optional
        Card time to record, ignored when `word_count` is set; None: long enough for an
        acquisition of DEFAULT_ACQUISITION_MS (`duration_for_acquisition`).
    word_count : int, optional
        Exactly this many words instead of a duration.
    dual : bool
        The dual word layout instead of the standard one (80 and 40 MHz only).
    markers_hz : mapping of str to float
        Periodic markers "P", "L", "F" at these rates, e.g. {"P": 1e5, "L": 1e3}.
    fcs_correlation_time_us : float, optional
        Makes the rate fluctuate with this correlation time, for FCS; None: a steady rate.
    fcs_depth : float
        Depth of that fluctuation, 0 to 1.
    seed : int
        The random seed: one seed, one recording, word for word.
    intensity : bool
        Made for live intensity tracing, which decodes every recording as 40 MHz standard.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.words import decode_recording
    >>> plan = RecordingPlan(frequency_mhz=40.0, rates_hz=(1e6,), lifetimes_ns=(2.5,), duration_ms=1.0)
    >>> plan.period_ns, plan.layout_name
    (25.0, 'standard 40')
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     stats = RecordingStats()
    ...     path = write_recording(Path(folder) / "decay.bin", plan, stats=stats)
    ...     size = path.stat().st_size
    >>> size == 4 * stats.words, 800 < stats.photons[0] < 1200
    (True, True)
    """

    frequency_mhz: float = 80.0
    channels: Sequence[int] = (0,)
    rates_hz: Sequence[float] = (1e6,)              # mean photons per second, per entry of channels
    lifetimes_ns: Sequence[PerComponent] = (4.0,)      # per channel: one lifetime or several
    amplitudes: Optional[Sequence[PerComponent]] = None  # per channel, pre-exponential; None: equal
    irf_delay_ns: float = 1.0
    irf_fwhm_ns: float = 0.2
    # Card time, ignored when word_count is set; None: duration_for_acquisition(DEFAULT_ACQUISITION_MS).
    duration_ms: Optional[float] = None
    word_count: Optional[int] = None
    dual: bool = False
    markers_hz: Mapping[str, float] = field(default_factory=dict)  # e.g. {"P": 1e5, "L": 1e3, "F": 10}
    fcs_correlation_time_us: Optional[float] = None
    fcs_depth: float = 1.0
    seed: int = 1
    intensity: bool = False  # made for live intensity tracing, which decodes it as 40 MHz standard (25 ns)

    def __post_init__(self) -> None:
        if self.duration_ms is None:  # outlasts the acquisition it is made for, so its last bin closes
            self.duration_ms = duration_for_acquisition(DEFAULT_ACQUISITION_MS, self.frequency_mhz)

    @property
    def layout_name(self) -> str:
        return layout_name(self.layout)

    def decay(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """Lifetimes (ns) and normalised amplitudes of entry `index` of channels."""
        taus = np.atleast_1d(np.asarray(self.lifetimes_ns[index], dtype=np.float64))
        if self.amplitudes is None:
            amps = np.ones_like(taus)
        else:
            amps = np.atleast_1d(np.asarray(self.amplitudes[index], dtype=np.float64))
        if amps.shape != taus.shape:
            raise ValueError(f"channel entry {index}: {taus.size} lifetimes but {amps.size} amplitudes")
        if np.any(~np.isfinite(taus)) or np.any(taus <= 0):
            raise ValueError(f"channel entry {index}: lifetimes must be positive")
        if np.any(~np.isfinite(amps)) or np.any(amps < 0) or amps.sum() <= 0:
            raise ValueError(f"channel entry {index}: amplitudes must be non-negative with a positive sum")
        return taus, amps / amps.sum()

    def validate(self) -> None:
        self.timing.check()
        if self.intensity and self.layout != live_layout("intensity", self.channels, self.frequency_mhz):
            raise ValueError(f"intensity tracing decodes every recording with the standard 40 layout, "
                             f"not the {self.layout_name} one: record at 40 MHz without dual")
        n = len(self.channels)
        if len(self.rates_hz) != n or len(self.lifetimes_ns) != n:
            raise ValueError("channels, rates_hz and lifetimes_ns need one entry per channel")
        if self.amplitudes is not None and len(self.amplitudes) != n:
            raise ValueError("amplitudes need one entry per channel")
        layout = self.layout
        for index, channel in enumerate(self.channels):
            if not 0 <= channel <= 7:
                raise ValueError(f"channel {channel} is not 0-7")
            if layout.channel_bits[channel] is None:
                raise ValueError(f"channel {channel} has no flag in the {self.layout_name} layout")
            # Detectors see at most about one photon per pulse; the cap also bounds a block's memory.
            if not 0 <= self.rates_hz[index] * self.period_ns * 1e-9 <= 1.0:
                raise ValueError(f"rate of channel {channel} must lie between 0 and one photon per pulse")
            self.decay(index)
        if not (math.isfinite(self.irf_fwhm_ns) and self.irf_fwhm_ns >= 0 and math.isfinite(self.irf_delay_ns)):
            raise ValueError("irf_delay_ns must be finite and irf_fwhm_ns non-negative")
        if self.word_count is None:
            if self.duration_ms is None or not (math.isfinite(self.duration_ms) and self.duration_ms >= 0):
                raise ValueError("duration_ms must be non-negative")
        elif self.word_count < 0:
            raise ValueError("word_count must be non-negative")
        for letter, rate in self.markers_hz.items():
            if letter not in ("P", "L", "F"):
                raise ValueError(f"unknown marker {letter!r}: P, L or F")
            # Two markers of one kind in one count would collapse into one flag.
            if not (rate > 0 and rate * self.stamp_ns * 1e-9 < 1.0):
                raise ValueError(f"marker {letter} rate must be positive and below one per stamp count")
        if self.fcs_correlation_time_us is not None:
            if not (self.fcs_correlation_time_us > 0 and math.isfinite(self.fcs_correlation_time_us)):
                raise ValueError("fcs_correlation_time_us must be positive")
            if not 0.0 <= self.fcs_depth <= 1.0:
                raise ValueError("fcs_depth must lie in [0, 1] so the rate stays non-negative")


class Chunk(NamedTuple):
    """A stretch of a recording's words and the stamp count of each.

    Parameters
    ----------
    words : numpy.ndarray
        Little-endian uint32 words, in stream order.
    counts : numpy.ndarray
        The unwrapped stamp count of each word.
    """

    words: np.ndarray   # little-endian uint32, in stream order
    counts: np.ndarray  # true (unwrapped) stamp count of each word, int64


@dataclass
class RecordingStats:
    """What a written recording holds, counted while it is written.

    Parameters
    ----------
    words : int
        Words written.
    last_count : int
        The stamp count of the last word.
    photons : dict of int to int
        Photons by channel.
    markers : dict of str to int
        Markers by letter.
    """

    words: int = 0
    last_count: int = 0
    photons: dict[int, int] = field(default_factory=dict)  # by channel index
    markers: dict[str, int] = field(default_factory=dict)  # by letter


def fcs_expected_g(lag_us: npt.ArrayLike, correlation_time_us: float, depth: float,
                   bin_width_us: float = 0.0) -> npt.NDArray[np.float64]:
    """Model G(τ) of the FCS fluctuation, for counts in bins of `bin_width_us` at lags of one bin or more.

    Bin width 0 gives the unbinned curve m² exp(−τ/τc).

    Parameters
    ----------
    lag_us : array_like
        Lags τ in µs.
    correlation_time_us : float
        The fluctuation's correlation time τc in µs.
    depth : float
        The modulation depth m of the rate.
    bin_width_us : float
        The width of the counting bins in µs.

    Returns
    -------
    numpy.ndarray of float64
        G(τ) at each lag.
    """
    x = bin_width_us / correlation_time_us
    smoothing = 1.0 if x == 0 else (2.0 * math.cosh(x) - 2.0) / (x * x)
    lags = np.asarray(lag_us, dtype=np.float64)
    g: npt.NDArray[np.float64] = depth * depth * smoothing * np.exp(-lags / correlation_time_us)
    return g


class _Telegraph:
    """The shared ±1 switching process, continued from block to block."""

    def __init__(self, correlation_pulses: float, depth: float):
        self.mean_dwell = 2.0 * correlation_pulses
        self.depth = depth
        self.state = 0            # 0 until the first block draws a stationary start
        self.next_switch = 0.0    # pulses after the current block's start
        # Cells of about 1/16 dwell: most hold no switch, so a photon's state is
        # a table look-up and only photons in cells with a switch need a search.
        self.cell = max(1.0, self.mean_dwell / 16.0)

    def advance(self, rng: np.random.Generator, span: float) -> "_Switching":
        """The switching inside the next block of `span` pulses."""
        if self.state == 0:
            self.state = 1 if rng.random() < 0.5 else -1
            self.next_switch = rng.exponential(self.mean_dwell)
        parts = [np.array([self.next_switch])]
        expected = span / self.mean_dwell
        while parts[-1][-1] < span:
            gaps = rng.exponential(self.mean_dwell, int(expected + 4.0 * math.sqrt(expected) + 8))
            parts.append(parts[-1][-1] + np.cumsum(gaps))
        times = np.concatenate(parts)
        inside = int(np.searchsorted(times, span))
        switching = _Switching(self, self.state, times[:inside], span)
        if inside % 2:
            self.state = -self.state
        # Dwell times are memoryless: keeping only the next switch and drawing
        # the rest afresh in the next block leaves the process unchanged.
        self.next_switch = times[inside] - span
        return switching


class _Switching:
    """One block's telegraph: its state at the start and its switching times (pulses)."""

    def __init__(self, telegraph: _Telegraph, start_state: int, switches: np.ndarray, span: float):
        self.depth = telegraph.depth
        self.start_state = start_state
        self.switches = switches
        self.inverse_cell = 1.0 / telegraph.cell
        per_cell = np.bincount((switches * self.inverse_cell).astype(np.intp),
                               minlength=int(span * self.inverse_cell) + 1)
        self.flips_before = np.cumsum(per_cell) - per_cell
        self.mixed = per_cell > 0

    def states(self, positions: np.ndarray) -> np.ndarray:
        cells = (positions * self.inverse_cell).astype(np.intp)
        flips = self.flips_before[cells]
        mixed = np.flatnonzero(self.mixed[cells])
        flips[mixed] = np.searchsorted(self.switches, positions[mixed], side="right")
        return np.where(flips & 1, -self.start_state, self.start_state)

    def keep(self, rng: np.random.Generator, positions: np.ndarray) -> np.ndarray:
        """Thinning: candidates drawn at the peak rate 1 + m survive with probability (1 + m s) / (1 + m)."""
        return rng.random(positions.size) * (1.0 + self.depth) < 1.0 + self.depth * self.states(positions)


def draw_micro_bins(rng: np.random.Generator, n: int, tau: npt.ArrayLike, irf_delay_ns: float, irf_fwhm_ns: float,
                    period_ns: float) -> npt.NDArray[np.int64]:
    """Micro-time bins (int64, 0-255) of `n` photons drawn from a decay behind the instrument response.

    Parameters
    ----------
    rng : numpy.random.Generator
        The random source.
    n : int
        How many photons.
    tau : float or array_like
        The decay's lifetime in ns, one value or one per photon.
    irf_delay_ns, irf_fwhm_ns : float
        Delay and full width at half maximum of the Gaussian instrument response.
    period_ns : float
        The laser period the micro times wrap into.

    Returns
    -------
    numpy.ndarray of int64
        The bins, 0 to 255.
    """
    micro = rng.standard_exponential(n) * np.asarray(tau) + irf_delay_ns
    if irf_fwhm_ns > 0:
        micro += rng.standard_normal(n) * (irf_fwhm_ns / FWHM_PER_SIGMA)
    return micro_bins_of(micro, period_ns)


def micro_bins_of(micro: npt.NDArray[np.float64], period_ns: float) -> npt.NDArray[np.int64]:
    """Micro-time bins (int64, 0-255) of delays after a pulse, wrapped into one period; `micro` is changed in place.

    Parameters
    ----------
    micro : numpy.ndarray of float64
        Delays in ns after the pulse; any value, as late photons are timed against a later pulse.
    period_ns : float
        The laser period.

    Returns
    -------
    numpy.ndarray of int64
        The bins, 0 to 255.
    """
    outside = np.flatnonzero((micro < 0.0) | (micro >= period_ns))
    micro[outside] = np.mod(micro[outside], period_ns)
    # 256 bins per period (see the module's description); only rounding of a
    # micro time just below the period could reach 256.
    bins: npt.NDArray[np.int64] = (micro * (256.0 / period_ns)).astype(np.int64)
    np.minimum(bins, 255, out=bins)
    return bins


def draw_lifetimes(rng: np.random.Generator, n: int, taus: npt.NDArray[np.float64],
                   amps: npt.NDArray[np.float64]) -> Union[float, npt.NDArray[np.float64]]:
    """The lifetime each of `n` photons decays with: component i with probability a_i τ_i / Σ a_j τ_j.

    Parameters
    ----------
    rng : numpy.random.Generator
        The random source (not drawn from for one lifetime).
    n : int
        How many photons.
    taus, amps : numpy.ndarray of float64
        The lifetimes and their pre-exponential amplitudes.

    Returns
    -------
    float or numpy.ndarray of float64
        The one lifetime, or one per photon.
    """
    if taus.size == 1:
        return float(taus[0])
    shares = np.cumsum(amps * taus)
    pick = rng.random(n) * shares[-1]
    component = np.zeros(n, dtype=np.intp)
    for edge in shares[:-1]:
        component += pick >= edge
    lifetimes: npt.NDArray[np.float64] = taus[component]
    return lifetimes


def _photon_keys(rng: np.random.Generator, recording_plan: RecordingPlan, index: int,
                 switching: Optional[_Switching]) -> npt.NDArray[np.int64]:
    rate = recording_plan.rates_hz[index]
    peak = 1.0 + switching.depth if switching is not None else 1.0
    count = rng.poisson(rate * recording_plan.period_ns * 1e-9 * BLOCK_PULSES * peak)
    positions = rng.random(count) * BLOCK_PULSES
    if switching is not None:
        positions = positions[switching.keep(rng, positions)]
    n = positions.size
    base = (positions.astype(np.int64) * 256) // 255

    taus, amps = recording_plan.decay(index)
    tau = draw_lifetimes(rng, n, taus, amps)
    bins = draw_micro_bins(rng, n, tau, recording_plan.irf_delay_ns, recording_plan.irf_fwhm_ns,
                           recording_plan.period_ns)
    words, counts = photon_words_int64(base, bins, recording_plan.layout, recording_plan.channels[index])
    keys: npt.NDArray[np.int64] = (counts << _COUNT_SHIFT) | (_PHOTON << _KIND_SHIFT) | words
    return keys


def _marker_keys(recording_plan: RecordingPlan, start: int) -> list[np.ndarray]:
    keys = []
    for letter, rate in recording_plan.markers_hz.items():
        interval = 1e9 / (rate * recording_plan.stamp_ns)  # counts between markers
        # A marker belongs to the block that holds its count, so take a margin
        # of one marker each side and filter on the computed count.
        first = max(int(start / interval) - 1, 0)
        last = int((start + BLOCK_COUNTS) / interval) + 2
        counts = np.floor(np.arange(first, last) * interval).astype(np.int64)
        counts = counts[(counts >= start) & (counts < start + BLOCK_COUNTS)] - start
        words = marker_words(counts, letter, recording_plan.layout).astype(np.int64)
        keys.append((counts << _COUNT_SHIFT) | (_MARKER << _KIND_SHIFT) | words)
    return keys


_IDLE_COUNTS = np.arange(IDLE_EVERY_COUNTS // 2, BLOCK_COUNTS, IDLE_EVERY_COUNTS, dtype=np.int64)
_IDLE_KEYS = (_IDLE_COUNTS << _COUNT_SHIFT) | (_IDLE << _KIND_SHIFT) | idle_words(_IDLE_COUNTS).astype(np.int64)


def _merge_markers(keys: np.ndarray, layout: Layout) -> tuple[np.ndarray, np.ndarray]:
    """Words and block-relative counts of sorted keys, each marker-only word folded into the first word of its count."""
    counts = keys >> _COUNT_SHIFT
    words = keys & 0xFFFFFFFF
    markers = np.flatnonzero(((keys >> _KIND_SHIFT) & 3) == _MARKER)
    if markers.size:
        first = np.searchsorted(counts, counts[markers], side="left")
        folded = first != markers
        # Only the flags move: the host word's coarse fields stay as they are.
        np.bitwise_or.at(words, first[folded], words[markers[folded]] & marker_mask(layout))
        drop = markers[folded]
        words = np.delete(words, drop)
        counts = np.delete(counts, drop)
    return words, counts


def iter_chunks(recording_plan: RecordingPlan, stats: Optional[RecordingStats] = None) -> Iterator[Chunk]:
    """The recording as consecutive chunks, one per block of stamp counts, in bounded memory.

    Parameters
    ----------
    recording_plan : RecordingPlan
        What to record.
    stats : RecordingStats, optional
        Updated with what the chunks hold.

    Yields
    ------
    Chunk
        The words of one block of stamp counts.

    Raises
    ------
    ValueError
        The plan cannot be recorded.
    """
    recording_plan.validate()
    layout = recording_plan.layout
    telegraph = None
    if recording_plan.fcs_correlation_time_us is not None:
        telegraph = _Telegraph(recording_plan.fcs_correlation_time_us * 1000.0 / recording_plan.period_ns,
                               recording_plan.fcs_depth)
    end_count = None
    if recording_plan.word_count is None:
        assert recording_plan.duration_ms is not None  # validated
        end_count = int(recording_plan.duration_ms * 1e6 / recording_plan.stamp_ns)
    words_left = recording_plan.word_count
    carry = np.empty(0, dtype=np.int64)
    block = 0
    while words_left is None or words_left > 0:
        start = block * BLOCK_COUNTS
        if end_count is not None and start >= end_count:
            break
        rng = np.random.default_rng(np.random.SeedSequence(recording_plan.seed, spawn_key=(block,)))
        switching = telegraph.advance(rng, float(BLOCK_PULSES)) if telegraph else None
        parts = [carry, _IDLE_KEYS]
        parts += [_photon_keys(rng, recording_plan, i, switching) for i in range(len(recording_plan.channels))]
        parts += _marker_keys(recording_plan, start)
        keys = np.sort(np.concatenate(parts))
        # Photons moved past the block's end go into the next block's sort.
        split = int(np.searchsorted(keys, BLOCK_COUNTS << _COUNT_SHIFT))
        carry = keys[split:] - (BLOCK_COUNTS << _COUNT_SHIFT)
        words, counts = _merge_markers(keys[:split], layout)
        counts += start
        if end_count is not None:
            inside = int(np.searchsorted(counts, end_count))
            words, counts = words[:inside], counts[:inside]
        if words_left is not None:
            words, counts = words[:words_left], counts[:words_left]
            words_left -= words.size
        chunk = Chunk(words.astype("<u4"), counts)
        if stats is not None:
            _account(stats, chunk, recording_plan)
        yield chunk
        block += 1


def _account(stats: RecordingStats, chunk: Chunk, recording_plan: RecordingPlan) -> None:
    layout = recording_plan.layout
    stats.words += chunk.words.size
    if chunk.words.size:
        stats.last_count = int(chunk.counts[-1])
    for channel in dict.fromkeys(recording_plan.channels):
        bit = layout.channel_bits[channel]
        assert bit is not None  # validated
        flagged = np.count_nonzero(chunk.words & np.uint32(1 << bit))
        stats.photons[channel] = stats.photons.get(channel, 0) + int(flagged)
    for letter in recording_plan.markers_hz:
        flagged = np.count_nonzero(chunk.words & np.uint32(1 << marker_bits(layout)[letter]))
        stats.markers[letter] = stats.markers.get(letter, 0) + int(flagged)


def generate_words(recording_plan: RecordingPlan) -> np.ndarray:
    """The whole recording in memory, as little-endian uint32 words in stream order.

    Parameters
    ----------
    recording_plan : RecordingPlan
        What to record.

    Returns
    -------
    numpy.ndarray
        The words.

    Examples
    --------
    >>> words = generate_words(RecordingPlan(word_count=1000))
    >>> words.dtype.str, words.size
    ('<u4', 1000)
    """
    chunks = [chunk.words for chunk in iter_chunks(recording_plan)]
    return np.concatenate(chunks) if chunks else np.empty(0, dtype="<u4")


# Setup detections. Their firmwares stream words of their own formats, which the
# detections read as follows (the models below are the simplest streams that
# exercise that reading; what a card's streams look like beyond it is unknown):
# - Frequency meter: bits 0-24 hold N, and one word stands for 65,536 laser
#   periods that lasted N + 1 ticks of a 10 ns clock. A window of D = 65,536
#   periods, at a random phase of the clock, holds floor(D / 10 ns) ticks or
#   one more, the latter with probability frac(D / 10 ns), so their mean is D.
#   The meter averages words 10-29 of 30.
# - Channels detection: each word samples the levels of the card's inputs, SMA
#   channel i at bit 28 - i, USB channel k at bit 12 - k, the other inputs at the
#   bits of DETECTION_SIGNAL_BITS. A connected input is high in a word with
#   probability `pulse_probability`, independently per word (short pulses at
#   random times); an unconnected one is always low. The detection looks at the
#   last 500,000 of 1,000,000 words: an SMA input counts when it is high in one
#   of them, a USB input when its level changes twice.
FREQUENCY_METER_WORDS = 30
FREQUENCY_METER_PERIODS = 65536
FREQUENCY_METER_TICK_NS = 10.0
FREQUENCY_METER_MASK = (1 << 25) - 1
CHANNELS_DETECTION_WORDS = 1_000_000
# The inputs other than the eight channels, by the names of the detection's result.
DETECTION_SIGNAL_BITS = {
    "sma_frame": 31, "sma_line": 30, "sma_pixel": 29, "sma_laser_sync_in": 20,
    "usb_frame": 15, "usb_line": 14, "usb_pixel": 13, "usb_laser_sync_in": 4, "usb_laser_sync_out": 3,
}
DETECTIONS = ("frequency", "channels")


@dataclass
class DetectionPlan:
    """A recording of a setup detection's words.

    "frequency" makes the words detect_laser_frequency reads, "channels" those of
    detect_channels_connections.

    Parameters
    ----------
    kind : str
        "frequency" or "channels" (see DETECTIONS).
    frequency_mhz : float
        For "frequency": the laser's repetition frequency in MHz.
    sma_channels, usb_channels : sequence of int
        For "channels": the inputs carrying signals.
    signals : sequence of str
        For "channels": keys of DETECTION_SIGNAL_BITS that are connected.
    pulse_probability : float
        For "channels": the chance a connected input is high in a word.
    word_count : int, optional
        How many words; None: as many as the detection reads.
    seed : int
        The random seed.
    """

    kind: str = "frequency"
    frequency_mhz: float = 80.0          # frequency: the laser's
    sma_channels: Sequence[int] = ()     # channels: the inputs carrying signals
    usb_channels: Sequence[int] = ()
    signals: Sequence[str] = ()          # keys of DETECTION_SIGNAL_BITS
    pulse_probability: float = 0.05      # channels: chance a connected input is high in a word
    word_count: Optional[int] = None     # None: as many as the detection reads
    seed: int = 1

    @property
    def words_wanted(self) -> int:
        if self.word_count is not None:
            return self.word_count
        return FREQUENCY_METER_WORDS if self.kind == "frequency" else CHANNELS_DETECTION_WORDS

    def validate(self) -> None:
        if self.kind not in DETECTIONS:
            raise ValueError(f"unknown detection {self.kind!r}: frequency or channels")
        if self.word_count is not None and self.word_count < 0:
            raise ValueError("word_count must be non-negative")
        if self.kind == "frequency":
            timing = LaserTiming(self.frequency_mhz)
            timing.check()
            ticks = FREQUENCY_METER_PERIODS * timing.period_ns / FREQUENCY_METER_TICK_NS
            if not 1.0 <= ticks <= FREQUENCY_METER_MASK:
                lowest = FREQUENCY_METER_PERIODS * 1000.0 / (FREQUENCY_METER_MASK * FREQUENCY_METER_TICK_NS)
                raise ValueError(f"the frequency meter's 25-bit count holds lasers from {lowest:.3g} MHz up, "
                                 f"not {self.frequency_mhz:g} MHz")
            return
        for channel in list(self.sma_channels) + list(self.usb_channels):
            if not 0 <= channel <= 7:
                raise ValueError(f"channel {channel} is not 0-7")
        unknown = [name for name in self.signals if name not in DETECTION_SIGNAL_BITS]
        if unknown:
            raise ValueError(f"unknown signal {unknown[0]!r}: one of {', '.join(DETECTION_SIGNAL_BITS)}")
        if not 0.0 < self.pulse_probability < 1.0:
            raise ValueError("pulse_probability must lie strictly between 0 and 1")

    def input_bits(self) -> list[int]:
        return ([28 - c for c in self.sma_channels] + [12 - c for c in self.usb_channels]
                + [DETECTION_SIGNAL_BITS[name] for name in self.signals])


def detection_words(detection_plan: DetectionPlan) -> np.ndarray:
    """The detection firmware's words of `detection_plan`, little-endian uint32 in stream order.

    Parameters
    ----------
    detection_plan : DetectionPlan
        The detection to make words for.

    Returns
    -------
    numpy.ndarray
        The words.

    Raises
    ------
    ValueError
        The plan cannot be made.
    """
    detection_plan.validate()
    rng = np.random.default_rng(detection_plan.seed)
    n = detection_plan.words_wanted
    if detection_plan.kind == "frequency":
        span = FREQUENCY_METER_PERIODS * LaserTiming(detection_plan.frequency_mhz).period_ns / FREQUENCY_METER_TICK_NS
        ticks = math.floor(span) + (rng.random(n) < span - math.floor(span))
        return (ticks - 1).astype("<u4")
    words = np.zeros(n, dtype="<u4")
    for bit in dict.fromkeys(detection_plan.input_bits()):
        words |= (rng.random(n) < detection_plan.pulse_probability).astype("<u4") << np.uint32(bit)
    return words


def detection_summary(path: Path, detection_plan: DetectionPlan, word_count: int) -> str:
    if detection_plan.kind == "frequency":
        what = f"frequency-meter words of a {detection_plan.frequency_mhz:g} MHz laser"
    else:
        inputs = [f"SMA channel {c}" for c in detection_plan.sma_channels]
        inputs += [f"USB channel {c}" for c in detection_plan.usb_channels] + list(detection_plan.signals)
        what = f"channels-detection words, inputs {', '.join(inputs) or 'none'}"
    return f"{path}: {word_count} words, {word_count * 4} bytes, {what}"


def write_recording(path: Path, recording_plan: Union[RecordingPlan, DetectionPlan],
                    words: Optional[np.ndarray] = None, stats: Optional[RecordingStats] = None,
                    progress: Optional[Callable[[float], None]] = None) -> Path:
    """Write the recording of `recording_plan` (or the given `words`) to `path`, chunk by chunk.

    Parameters
    ----------
    path : str or Path
        The file to write; its folder is made when missing.
    recording_plan : RecordingPlan or DetectionPlan
        What to record; a `DetectionPlan` writes its detection's words.
    words : numpy.ndarray, optional
        Words to write as they are instead of making them.
    stats : RecordingStats, optional
        Updated with what was written (for a detection: only the words).
    progress : callable, optional
        Called with the fraction of the duration written after each chunk.

    Returns
    -------
    Path
        `path`.

    Raises
    ------
    ValueError
        The plan cannot be recorded; nothing is written then.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "words.bin", RecordingPlan(word_count=100))
    ...     path.stat().st_size
    400
    """
    path = Path(path)
    plan: Optional[RecordingPlan] = None
    if words is None:
        if isinstance(recording_plan, DetectionPlan):
            words = detection_words(recording_plan)
            if stats is not None:
                stats.words = int(words.size)
        else:
            recording_plan.validate()  # before the file exists, so a bad recording_plan leaves nothing behind
            plan = recording_plan
    path.parent.mkdir(parents=True, exist_ok=True)
    with whole_file(path) as partial, open(partial, "wb") as out:
        if plan is None:
            np.asarray(words).astype("<u4").tofile(out)
            return path
        stats = stats if stats is not None else RecordingStats()
        assert plan.duration_ms is not None  # validated
        end_count = plan.duration_ms * 1e6 / plan.stamp_ns
        for chunk in iter_chunks(plan, stats):
            chunk.words.tofile(out)
            if progress is not None and plan.word_count is None:
                progress(min(1.0, (stats.last_count + 1) / end_count))
    return path


def write_description(path: Path, recording_plan: Union[RecordingPlan, DetectionPlan]) -> Path:
    """Notes how a recording was made beside it (`<recording>.json`), so tools can decode and replay it.

    Parameters
    ----------
    path : str or Path
        The recording.
    recording_plan : RecordingPlan or DetectionPlan
        How it was made.

    Returns
    -------
    Path
        The description's path.
    """
    description = Path(str(path) + ".json")
    fields = dataclasses.asdict(recording_plan)
    if isinstance(recording_plan, DetectionPlan):
        # Named "detection", not "channels": no photon decoder should take these words for event words.
        kept = (("frequency_mhz",) if recording_plan.kind == "frequency"
                else ("sma_channels", "usb_channels", "signals", "pulse_probability"))
        fields = {"detection": recording_plan.kind, **{key: fields[key] for key in kept},
                  "word_count": recording_plan.words_wanted, "seed": recording_plan.seed}
    else:
        fields["markers_hz"] = dict(fields["markers_hz"])
    with whole_file(description) as partial:
        partial.write_text(json.dumps(fields, indent=2) + "\n", encoding="utf-8")
    return description


def _floats(text: str) -> tuple[float, ...]:
    return tuple(float(part) for part in text.split(","))


def _marker(text: str) -> tuple[str, float]:
    letter, _, rate = text.partition("=")
    if letter not in ("P", "L", "F") or not rate:
        raise argparse.ArgumentTypeError(f"expected P=HZ, L=HZ or F=HZ, got {text!r}")
    return letter, float(rate)


_T = TypeVar("_T")


def _per_channel(values: list[_T], n: int, name: str) -> list[_T]:
    if len(values) == 1:
        return values * n
    if len(values) != n:
        raise ValueError(f"--{name}: give one value, or one per channel ({n})")
    return values


ACQUISITIONS = ("spectroscopy", "intensity", *DETECTIONS)


def plan_from_args(args: argparse.Namespace) -> Union[RecordingPlan, DetectionPlan]:
    """The recording the options describe, for the acquisition or detection of `--as`.

    Event words get the layout that acquisition decodes them with; an explicit --dual or --standard that
    differs from it is refused (a ValueError naming the option), as its replay would find no photon.
    """
    acquisition = args.acquisition
    if acquisition in DETECTIONS:
        return DetectionPlan(kind=acquisition, frequency_mhz=80.0 if args.frequency_mhz is None else args.frequency_mhz,
                             sma_channels=tuple(args.channels), usb_channels=tuple(args.usb_channels),
                             signals=tuple(args.signals), pulse_probability=args.pulse_probability,
                             word_count=args.words, seed=args.seed)
    intensity = acquisition == "intensity"
    frequency_mhz = args.frequency_mhz
    if frequency_mhz is None:
        frequency_mhz = INTENSITY_LAYOUT_MHZ if intensity else 80.0
    decoded = live_layout(acquisition, args.channels, frequency_mhz)
    dual = decoded.dual if args.dual is None else args.dual
    if args.dual is not None and math.isfinite(frequency_mhz) and frequency_mhz > 0:
        chosen = layout_for(frequency_mhz, dual)
        if chosen != decoded and not (dual and nearest_frequency(frequency_mhz) not in (80.0, 40.0)):
            raise ValueError(f"--{'dual' if dual else 'standard'}: {acquisition} of channels {list(args.channels)} "
                             f"at {frequency_mhz:g} MHz decodes with the {layout_name(decoded)} layout, not the "
                             f"{layout_name(chosen)} one, so its replay would find no photon; leave the option out "
                             f"to record the {layout_name(decoded)} layout")
    n = len(args.channels)
    lifetimes = [t[0] if len(t) == 1 else t for t in _per_channel(args.lifetimes_ns, n, "lifetimes-ns")]
    amplitudes = None
    if args.amplitudes is not None:
        amplitudes = [a[0] if len(a) == 1 else a for a in _per_channel(args.amplitudes, n, "amplitudes")]
    return RecordingPlan(
        frequency_mhz=frequency_mhz, channels=tuple(args.channels),
        rates_hz=tuple(_per_channel(args.rates_hz, n, "rates-hz")), lifetimes_ns=tuple(lifetimes),
        amplitudes=amplitudes, irf_delay_ns=args.irf_delay_ns, irf_fwhm_ns=args.irf_fwhm_ns,
        duration_ms=args.duration_ms, word_count=args.words, dual=dual, markers_hz=dict(args.markers),
        fcs_correlation_time_us=args.fcs_correlation_time_us, fcs_depth=args.fcs_depth, seed=args.seed,
        intensity=intensity)


def summary(path: Path, recording_plan: Union[RecordingPlan, DetectionPlan], stats: RecordingStats) -> str:
    if isinstance(recording_plan, DetectionPlan):
        return detection_summary(path, recording_plan, stats.words)
    photons = " ".join(f"{channel}:{count}" for channel, count in stats.photons.items())
    markers = " ".join(f"{letter}:{count}" for letter, count in stats.markers.items()) or "none"
    return (f"{path}: {stats.words} words, {stats.words * 4} bytes, "
            f"{stats.last_count * recording_plan.stamp_ns / 1e6:.3f} ms at {recording_plan.frequency_mhz:g} MHz "
            f"({recording_plan.layout_name} layout), photons {photons or 'none'}, markers {markers}")


def _signal(text: str) -> str:
    if text not in DETECTION_SIGNAL_BITS:
        raise argparse.ArgumentTypeError(f"expected one of {', '.join(DETECTION_SIGNAL_BITS)}, got {text!r}")
    return text


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The recording's description as command-line options (shared with `tyvo simulate`)."""
    parser.add_argument("output", type=Path, help="file to write")
    parser.add_argument("--as", dest="acquisition", choices=ACQUISITIONS, default="spectroscopy",
                        help="what will replay it (default spectroscopy): event words for a spectroscopy or "
                             "intensity-tracing acquisition, in the layout it decodes with; or the words of a setup "
                             "detection, 'frequency' for detect_laser_frequency, 'channels' for "
                             "detect_channels_connections")
    parser.add_argument("--frequency-mhz", type=float,
                        help="laser frequency (default 80; 40 with --as intensity, which decodes only that)")
    parser.add_argument("--channels", type=int, nargs="+", default=[0],
                        help="channel indices 0-7 (--as channels: the SMA channels carrying pulses)")
    parser.add_argument("--seed", type=int, default=1)

    photons = parser.add_argument_group("event words (--as spectroscopy or intensity)")
    layout = photons.add_mutually_exclusive_group()
    layout.add_argument("--dual", action="store_const", const=True, dest="dual",
                        help="dual layout; spectroscopy decodes channels exactly [0], [1] or [0, 1] at 80 or 40 MHz "
                             "so, and those only (the default picks the acquisition's layout)")
    layout.add_argument("--standard", action="store_const", const=False, dest="dual",
                        help="standard layout; refused where the acquisition decodes with the dual one")
    photons.add_argument("--rates-hz", type=float, nargs="+", default=[1e6],
                         help="mean photon rate per channel, or one for all")
    photons.add_argument("--lifetimes-ns", type=_floats, nargs="+", default=[(4.0,)],
                         help="lifetime per channel; 'T1,T2' for a multi-exponential decay")
    photons.add_argument("--amplitudes", type=_floats, nargs="+",
                         help="pre-exponential amplitudes per channel, 'A1,A2' (default: equal)")
    photons.add_argument("--irf-delay-ns", type=float, default=1.0, help="instrument response delay")
    photons.add_argument("--irf-fwhm-ns", type=float, default=0.2, help="instrument response width (FWHM)")
    length = photons.add_mutually_exclusive_group()
    length.add_argument("--duration-ms", type=float,
                        help=f"card time to record; an acquisition needs a recording longer than itself, as the "
                             f"module closes a bin only when a later time stamp arrives (default "
                             f"{duration_for_acquisition(DEFAULT_ACQUISITION_MS):g}: covers a "
                             f"{DEFAULT_ACQUISITION_MS:g} ms acquisition)")
    length.add_argument("--words", type=int, help="exact number of words to write instead of a duration "
                                                   "(detections: default as many as they read, 30 or 1,000,000)")
    photons.add_argument("--markers", type=_marker, nargs="+", default=[], metavar="X=HZ",
                         help="marker clocks, e.g. P=100000 L=1000 F=4")
    photons.add_argument("--fcs-correlation-time-us", type=float,
                         help="modulate all rates by a telegraph process with this correlation time")
    photons.add_argument("--fcs-depth", type=float, default=1.0, help="modulation depth 0-1 (default 1: on/off)")

    detection = parser.add_argument_group("channels-detection words (--as channels)")
    detection.add_argument("--usb-channels", type=int, nargs="+", default=[], help="USB channels carrying pulses")
    detection.add_argument("--signals", type=_signal, nargs="+", default=[], metavar="NAME",
                           help=f"other inputs carrying pulses: {', '.join(DETECTION_SIGNAL_BITS)}")
    detection.add_argument("--pulse-probability", type=float, default=0.05,
                           help="chance that a connected input is high in a word (default 0.05)")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tyvo_tools.recording",
        description="Write a synthetic recording of the card's words (little-endian uint32, no header).")
    add_arguments(parser)
    args = parser.parse_args(argv)

    stats = RecordingStats()
    try:
        recording_plan = plan_from_args(args)
        path = write_recording(args.output, recording_plan, stats=stats)
    except ValueError as error:
        parser.error(str(error))
    print(summary(path, recording_plan, stats))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
