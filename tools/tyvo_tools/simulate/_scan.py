"""Synthetic recordings of a laser-scanning microscope: the card's words while a beam scans an image.

The scanner drives the card's marker inputs: F when a frame starts, L when a
line starts and, with `markers="pixel"`, P when each pixel starts. The images
that FLIM needs are rebuilt from those markers alone; `ScanTruth` says which
pixel every photon really came from, to test that rebuilding against.

Timing, all in whole time-stamp counts (one count = 255/256 laser period, the
decoder's macro-time unit; a marker's count is its word's unwrapped stamp):

- D = round(pixel_dwell_us × 1000 / stamp_ns) counts per pixel, likewise the
  line and frame fly-backs (stamp_ns = (1000 / frequency_mhz) × 255/256). Every
  duration is a whole number of counts, so pixel edges fall on counts and a
  photon's pixel follows from its count without any rounding question.
- The recording opens with one frame fly-back (the beam parked before the
  first frame). Then per frame, per line: the line's D × pixels counts, then a
  line fly-back, except after a frame's last line, which the frame fly-back
  follows instead. The last frame's fly-back ends the recording.
- Line l of a frame starts at count S; its pixel p spans [S + p D, S + (p + 1) D).
  L sits at S; P (pixel convention) at S + p D, so a line's first P shares L's
  word; F sits at the S of the frame's first line, sharing that word too. The
  last pixel of a line ends D counts after its P, not at the next marker.
- A photon belongs to the pixel whose span holds its count. A photon at the
  very count of a marker shares the marker's word, and belongs to the pixel
  that the marker opens, although the decoder yields a word's photon records
  before its marker records. Photons outside every span (the lead-in, line and
  frame fly-backs) belong to no pixel: `ScanTruth` gives them pixel -1.

Photons: each channel sees, per pixel, a Poisson number of photons with mean
rate × dwell from the region under the pixel (`region_map`), and during the
fly-backs the background region's rate. Their micro time is the generator's
model (`recording.draw_micro_bins`: Gaussian response of FWHM irf_width_ns,
then the region's single-exponential decay, wrapped into the period), and
their count is uniform over the counts of their span that can carry their bin
(a word's fine field is its stamp's low byte), so no photon leaves its span.
Pixel dwells must therefore last at least one coarse step (step counts: 32 at
80 MHz, 16, 8, 4 at 40, 20, 10 MHz; about 0.4 µs at any frequency).

Words: one word per photon with its channel's flag; markers ride on the first
photon word of their count, else make a word of their own with no channel flag;
flag-less idle words every 2048 counts (the recording generator's) keep the
decoder from missing a roll-over of the 13-bit stamp.
"""
import argparse
import dataclasses
import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, NamedTuple, Optional, Union

import numpy as np

from ..files import whole_file
from ..words import (
    Layout,
    idle_words,
    layout_name,
    live_layout,
    marker_bits,
    marker_mask,
    marker_words,
    photon_words_int64,
)
from ._recording import IDLE_EVERY_COUNTS, draw_micro_bins
from ._timing import TimedPlan

MARKER_CONVENTIONS = ("pixel", "line")
# The scan is built in memory, about 200 bytes per photon at the peak.
MAX_PHOTONS = 50_000_000
_PHOTON, _MARKER, _IDLE = 0, 1, 2  # sort order of words at one count: markers merge into photons


@dataclass(frozen=True)
class ScanRegion:
    """A disk (centre and radius in pixels) or the background (everything else, and the fly-backs).

    Parameters
    ----------
    lifetime_ns : float
        The region's single-exponential lifetime.
    rate_hz : float
        Photons per second per channel while the beam dwells in it.
    center : (float, float), optional
        (x, y) in pixels, pixel (p, l) centred at (p + 0.5, l + 0.5); None: the background.
    radius : float
        The disk's radius in pixels.
    """

    lifetime_ns: float
    rate_hz: float                                  # photons per second per channel while the beam dwells in it
    center: Optional[tuple[float, float]] = None    # (x, y) in pixels, pixel (p, l) centred at (p + 0.5, l + 0.5)
    radius: float = 0.0


@dataclass(frozen=True)
class ScanPlan(TimedPlan):
    """How to make a synthetic recording of a laser-scanning microscope's scan.

    Parameters
    ----------
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    channels : tuple of int
        The detector channels (0-7) that see photons.
    frames, lines, pixels : int
        The scan's size.
    pixel_dwell_us, line_flyback_us, frame_flyback_us : float
        How long the beam dwells in a pixel, and the fly-backs after a line and a frame.
    markers : str
        "pixel": F, L and a P per pixel; "line": F and L only.
    regions : tuple of ScanRegion
        The background (at most one) and disks painted over it in order.
    irf_delay_ns, irf_width_ns : float
        Delay and full width at half maximum of the Gaussian instrument response.
    dual : bool, optional
        The dual word layout (True) or the standard one (False); None: the layout live
        spectroscopy decodes these channels with at this frequency.
    seed : int
        The random seed: one seed, one recording, word for word.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> plan = ScanPlan(frames=1, lines=8, pixels=8, regions=(ScanRegion(2.0, 2e6),))
    >>> plan.pixel_dwell_counts  # 10 µs in stamp counts of 12.45 ns
    803
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     truth = write_scan_recording(Path(folder) / "scan.bin", plan)
    >>> truth.counts().shape  # frames, lines, pixels, channels
    (1, 8, 8, 1)
    """

    frequency_mhz: float = 80.0
    channels: tuple[int, ...] = (0,)
    frames: int = 2
    lines: int = 32
    pixels: int = 32
    pixel_dwell_us: float = 10.0
    line_flyback_us: float = 50.0
    frame_flyback_us: float = 500.0
    markers: str = "pixel"   # "pixel": F, L and a P per pixel; "line": F and L only
    regions: tuple[ScanRegion, ...] = (ScanRegion(4.0, 2e6), ScanRegion(1.0, 4e6, center=(16, 16), radius=8))
    irf_delay_ns: float = 1.5
    irf_width_ns: float = 0.2   # FWHM of the Gaussian instrument response
    dual: Optional[bool] = None  # None: the layout live spectroscopy decodes these channels at this frequency with
    seed: int = 1

    def counts_of(self, microseconds: float) -> int:
        """A duration as the whole number of stamp counts the scan uses for it.

        Parameters
        ----------
        microseconds : float
            The duration in µs.

        Returns
        -------
        int
            The nearest whole number of stamp counts.
        """
        return self.timing.counts_of(microseconds)

    @property
    def pixel_dwell_counts(self) -> int:
        return self.counts_of(self.pixel_dwell_us)

    @property
    def line_flyback_counts(self) -> int:
        return self.counts_of(self.line_flyback_us)

    @property
    def frame_flyback_counts(self) -> int:
        return self.counts_of(self.frame_flyback_us)

    @property
    def background(self) -> Optional[ScanRegion]:
        return next((region for region in self.regions if region.center is None), None)

    def validate(self) -> None:
        self.timing.check()
        if not self.channels:
            raise ValueError("a scan needs at least one channel")
        if len(set(self.channels)) != len(self.channels):
            # A listed-twice channel would decode as two records per photon: its counts would mean nothing.
            raise ValueError(f"channels {list(self.channels)} list a channel twice")
        layout = self.layout
        for channel in self.channels:
            if not 0 <= channel <= 7:
                raise ValueError(f"channel {channel} is not 0-7")
            if layout.channel_bits[channel] is None:
                raise ValueError(f"channel {channel} has no flag in the {layout_name(layout)} layout")
        for name in ("frames", "lines", "pixels"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
                raise ValueError(f"{name} must be a whole number of at least 1")
        if self.markers not in MARKER_CONVENTIONS:
            raise ValueError(f"markers must be 'pixel' or 'line', not {self.markers!r}")
        for name in ("pixel_dwell_us", "line_flyback_us", "frame_flyback_us"):
            value = getattr(self, name)
            if not (math.isfinite(value) and value >= 0):
                raise ValueError(f"{name} must be finite and non-negative")
        # A photon's count must be able to carry any bin, so a pixel spans one coarse step at least.
        if self.pixel_dwell_counts < layout.step:
            raise ValueError(f"pixel_dwell_us must be at least one coarse step of the {layout_name(layout)} layout, "
                             f"{layout.step * self.stamp_ns / 1000.0:.4g} µs at {self.frequency_mhz:g} MHz")
        if not self.regions:
            raise ValueError("a scan needs at least one region")
        if sum(region.center is None for region in self.regions) > 1:
            raise ValueError("only one region can be the background (center None)")
        for region in self.regions:
            if not (math.isfinite(region.lifetime_ns) and region.lifetime_ns > 0):
                raise ValueError("a region's lifetime_ns must be positive")
            # Detectors see at most about one photon per pulse.
            if not (math.isfinite(region.rate_hz) and 0 <= region.rate_hz * self.period_ns * 1e-9 <= 1.0):
                raise ValueError("a region's rate_hz must lie between 0 and one photon per laser pulse")
            if region.center is not None:
                if len(region.center) != 2 or not all(math.isfinite(v) for v in region.center):
                    raise ValueError("a disk's center must be two finite numbers (x, y)")
                if not (math.isfinite(region.radius) and region.radius >= 0):
                    raise ValueError("a disk's radius must be finite and non-negative")
        if not (math.isfinite(self.irf_delay_ns) and math.isfinite(self.irf_width_ns) and self.irf_width_ns >= 0):
            raise ValueError("irf_delay_ns must be finite and irf_width_ns non-negative")

    @classmethod
    def from_description(cls, described: dict[str, Any]) -> "ScanPlan":
        """The plan of a recording from its description (`<recording>.json`, see `write_scan_recording`)."""
        scan = described["scan"]
        regions = tuple(ScanRegion(r["lifetime_ns"], r["rate_hz"],
                                   None if r["center"] is None else tuple(r["center"]), r["radius"])
                        for r in scan["regions"])
        return cls(frequency_mhz=described["frequency_mhz"], channels=tuple(described["channels"]),
                   frames=scan["frames"], lines=scan["lines"], pixels=scan["pixels"],
                   pixel_dwell_us=scan["pixel_dwell_us"], line_flyback_us=scan["line_flyback_us"],
                   frame_flyback_us=scan["frame_flyback_us"], markers=scan["markers"], regions=regions,
                   irf_delay_ns=described["irf_delay_ns"], irf_width_ns=described["irf_width_ns"],
                   dual=bool(described["dual"]), seed=described["seed"])


class ScanTiming(NamedTuple):
    """Where the scan is, in stamp counts."""

    line_starts: np.ndarray    # int64 (frames, lines): count of each line's first pixel (its L marker)
    pixel_dwell: int           # counts per pixel
    end: int                   # count at which the recording ends

    @property
    def frame_starts(self) -> np.ndarray:
        return self.line_starts[:, 0]

    def pixel_starts(self, pixels: int) -> np.ndarray:
        """int64 (frames, lines, pixels): count of each pixel's start (its P marker)."""
        return self.line_starts[:, :, None] + np.arange(pixels, dtype=np.int64) * self.pixel_dwell


def scan_timing(plan: ScanPlan) -> ScanTiming:
    dwell, line_back, frame_back = plan.pixel_dwell_counts, plan.line_flyback_counts, plan.frame_flyback_counts
    line_span = plan.pixels * dwell
    frame_span = plan.lines * line_span + (plan.lines - 1) * line_back + frame_back
    frame_starts = frame_back + np.arange(plan.frames, dtype=np.int64) * frame_span
    line_starts = frame_starts[:, None] + np.arange(plan.lines, dtype=np.int64) * (line_span + line_back)
    return ScanTiming(line_starts, dwell, int(frame_back + plan.frames * frame_span))


def region_map(plan: ScanPlan) -> np.ndarray:
    """Index into plan.regions of the region under each pixel, int (lines, pixels); -1: none.

    Disks are painted over the background in their order, so a later disk covers an earlier one. A pixel
    belongs to a disk when its centre (p + 0.5, l + 0.5) lies within the radius.

    Parameters
    ----------
    plan : ScanPlan
        The scan.

    Returns
    -------
    numpy.ndarray
        The region index of each pixel.
    """
    y, x = np.mgrid[0:plan.lines, 0:plan.pixels] + 0.5
    index = np.full((plan.lines, plan.pixels), -1, dtype=np.intp)
    for i, region in enumerate(plan.regions):
        if region.center is None:
            index[index < 0] = i
    for i, region in enumerate(plan.regions):
        if region.center is not None:
            cx, cy = region.center
            index[(x - cx) ** 2 + (y - cy) ** 2 <= region.radius ** 2] = i
    return index


@dataclass
class ScanTruth:
    """Ground truth per photon record, in the order the decoder yields photon records.

    One photon per word, so that order is the words' order. pixel (and line, frame) is -1 for photons
    outside every pixel's span: lead-in and fly-backs.

    Parameters
    ----------
    frame, line, pixel : numpy.ndarray
        Where each photon was taken.
    channel : numpy.ndarray
        Its channel number 0-7, the decoder's record code.
    micro_bin : numpy.ndarray
        Its micro-time bin, 0-255.
    region : numpy.ndarray, optional
        Index into the plan's regions (fly-backs: the background's).
    stamp : numpy.ndarray, optional
        The unwrapped stamp count of the photon's word.
    shape : (int, int, int)
        Frames, lines, pixels.
    channels : tuple of int
        The plan's channels.
    """

    frame: np.ndarray
    line: np.ndarray
    pixel: np.ndarray
    channel: np.ndarray            # channel number 0-7, the decoder's record code
    micro_bin: np.ndarray          # 0-255
    region: Optional[np.ndarray] = None   # index into plan.regions (fly-backs: the background's)
    stamp: Optional[np.ndarray] = None    # unwrapped stamp count of the photon's word
    shape: tuple[int, int, int] = (0, 0, 0)  # frames, lines, pixels
    channels: tuple[int, ...] = ()

    def counts(self) -> np.ndarray:
        """Photons per pixel, int64 (frames, lines, pixels, len(channels)), channels in the plan's order."""
        frames, lines, pixels = self.shape
        position = np.full(8, -1, dtype=np.intp)
        position[list(self.channels)] = np.arange(len(self.channels))
        inside = self.pixel >= 0
        flat = ((self.frame[inside] * lines + self.line[inside]) * pixels + self.pixel[inside]) \
            * len(self.channels) + position[self.channel[inside]]
        size = frames * lines * pixels * len(self.channels)
        return np.bincount(flat, minlength=size).reshape(frames, lines, pixels, len(self.channels))

    @property
    def flyback_photons(self) -> int:
        return int(np.count_nonzero(self.pixel < 0))


class _Spans(NamedTuple):
    starts: np.ndarray   # int64 first count
    lengths: np.ndarray  # int64 counts
    region: np.ndarray   # index into regions, -1: no photons
    frame: np.ndarray
    line: np.ndarray
    pixel: np.ndarray


def _spans(plan: ScanPlan, timing: ScanTiming) -> _Spans:
    """Every pixel and every fly-back as a span of counts, with what it shows."""
    frames, lines, pixels = plan.frames, plan.lines, plan.pixels
    shape = (frames, lines, pixels)
    pixel_starts = timing.pixel_starts(pixels)
    regions = np.broadcast_to(region_map(plan), shape)
    frame_of, line_of, pixel_of = np.indices(shape)
    # Fly-backs: the lead-in, then after each line the line's or, for a frame's last line, the frame's.
    line_ends = (timing.line_starts + pixels * timing.pixel_dwell).ravel()
    back_lengths = np.full((frames, lines), plan.line_flyback_counts, dtype=np.int64)
    back_lengths[:, -1] = plan.frame_flyback_counts
    back_starts = np.concatenate(([0], line_ends))
    back_lengths = np.concatenate(([plan.frame_flyback_counts], back_lengths.ravel()))
    background = next((i for i, region in enumerate(plan.regions) if region.center is None), -1)
    none = np.full(back_starts.size, -1)
    return _Spans(np.concatenate((pixel_starts.ravel(), back_starts)),
                  np.concatenate((np.full(pixel_starts.size, timing.pixel_dwell, dtype=np.int64), back_lengths)),
                  np.concatenate((regions.ravel(), np.full(back_starts.size, background))),
                  np.concatenate((frame_of.ravel(), none)), np.concatenate((line_of.ravel(), none)),
                  np.concatenate((pixel_of.ravel(), none)))


def _marker_events(plan: ScanPlan, timing: ScanTiming, layout: Layout) -> tuple[np.ndarray, np.ndarray]:
    """Marker-only words and their counts, one word per count holding every marker of that count."""
    bits = marker_bits(layout)
    counts = [timing.frame_starts.ravel(), timing.line_starts.ravel()]
    flags = [np.full(counts[0].size, 1 << bits["F"]), np.full(counts[1].size, 1 << bits["L"])]
    if plan.markers == "pixel":
        counts.append(timing.pixel_starts(plan.pixels).ravel())
        flags.append(np.full(counts[-1].size, 1 << bits["P"]))
    unique, inverse = np.unique(np.concatenate(counts), return_inverse=True)
    combined = np.zeros(unique.size, dtype=np.int64)
    np.bitwise_or.at(combined, inverse, np.concatenate(flags).astype(np.int64))
    # A word of marker F for its coarse fields, then the count's own flags in place of F's.
    words = (marker_words(unique, "F", layout).astype(np.int64) & ~(1 << bits["F"])) | combined
    return words, unique


def _check_size(plan: ScanPlan, timing: ScanTiming) -> None:
    rates = np.array([region.rate_hz for region in plan.regions] + [0.0])
    background = plan.background.rate_hz if plan.background is not None else 0.0
    flyback_counts = timing.end - plan.frames * plan.lines * plan.pixels * timing.pixel_dwell
    expected = len(plan.channels) * plan.stamp_ns * 1e-9 * (
        plan.frames * timing.pixel_dwell * float(rates[region_map(plan)].sum()) + background * flyback_counts)
    if expected > MAX_PHOTONS:
        raise ValueError(f"the scan would hold about {expected:.3g} photons, more than the {MAX_PHOTONS:.0e} it can "
                         f"build in memory: scan fewer frames or pixels, or at lower rates")


def scan_words(plan: ScanPlan) -> tuple[np.ndarray, ScanTruth]:
    """The scan's words (little-endian uint32, stream order) and the truth of every photon in them.

    Parameters
    ----------
    plan : ScanPlan
        The scan.

    Returns
    -------
    words : numpy.ndarray
        The words.
    truth : ScanTruth
        Where each photon was taken.

    Raises
    ------
    ValueError
        The plan cannot be made, or would not fit in memory.
    """
    plan.validate()
    layout = plan.layout
    timing = scan_timing(plan)
    _check_size(plan, timing)
    spans = _spans(plan, timing)
    rng = np.random.default_rng(plan.seed)
    rates = np.array([region.rate_hz for region in plan.regions] + [0.0])   # index -1: no region, no photons
    taus = np.array([region.lifetime_ns for region in plan.regions] + [1.0])
    means = rates[spans.region] * spans.lengths * plan.stamp_ns * 1e-9
    step = layout.step

    photon_words, photon_counts, photon_span, photon_channel, photon_bins = [], [], [], [], []
    for channel in plan.channels:
        span = np.repeat(np.arange(means.size), rng.poisson(means))
        bins = draw_micro_bins(rng, span.size, taus[spans.region[span]], plan.irf_delay_ns, plan.irf_width_ns,
                               plan.period_ns)
        # Counts of the span that can carry the bin: those ≡ 255 - bin (mod step), uniform among them.
        start, length = spans.starts[span], spans.lengths[span]
        first = start + ((255 - bins - start) % step)
        choices = (start + length - 1 - first) // step + 1
        # A fly-back shorter than a coarse step cannot carry every bin: its photons of such bins are lost.
        fits = choices > 0
        span, bins, first, choices = span[fits], bins[fits], first[fits], choices[fits]
        counts = first + step * (rng.random(span.size) * choices).astype(np.int64)
        words, moved = photon_words_int64(counts, bins, layout, channel)
        assert np.array_equal(moved, counts)  # already on a count that carries the bin
        photon_words.append(words)
        photon_counts.append(counts)
        photon_span.append(span)
        photon_channel.append(np.full(span.size, channel, dtype=np.uint8))
        photon_bins.append(bins.astype(np.uint8))
    photons = int(sum(words.size for words in photon_words))

    marker_word, marker_count = _marker_events(plan, timing, layout)
    idle_count = np.arange(IDLE_EVERY_COUNTS // 2, timing.end, IDLE_EVERY_COUNTS, dtype=np.int64)
    words = np.concatenate([*photon_words, marker_word, idle_words(idle_count).astype(np.int64)])
    counts = np.concatenate([*photon_counts, marker_count, idle_count])
    kinds = np.concatenate((np.full(photons, _PHOTON), np.full(marker_count.size, _MARKER),
                            np.full(idle_count.size, _IDLE))).astype(np.int64)
    order = np.argsort(counts * 4 + kinds, kind="stable")
    words, counts, kinds = words[order], counts[order], kinds[order]

    # A marker rides on the first photon word of its count, if there is one.
    markers = np.flatnonzero(kinds == _MARKER)
    first = np.searchsorted(counts, counts[markers], side="left")
    rides = kinds[first] == _PHOTON
    words[first[rides]] |= words[markers[rides]] & marker_mask(layout)
    keep = np.ones(words.size, dtype=bool)
    keep[markers[rides]] = False

    photon_order = order[kinds == _PHOTON]    # positions in the concatenated photon arrays, in stream order
    span = np.concatenate(photon_span)[photon_order]
    truth = ScanTruth(frame=spans.frame[span], line=spans.line[span], pixel=spans.pixel[span],
                      channel=np.concatenate(photon_channel)[photon_order],
                      micro_bin=np.concatenate(photon_bins)[photon_order], region=spans.region[span],
                      stamp=np.concatenate(photon_counts)[photon_order],
                      shape=(plan.frames, plan.lines, plan.pixels), channels=tuple(plan.channels))
    return words[keep].astype("<u4"), truth


def scan_description(plan: ScanPlan, words: np.ndarray, truth: ScanTruth) -> dict[str, Any]:
    """What `write_scan_recording` notes beside the recording: how to decode it, and the scan's geometry.

    Parameters
    ----------
    plan : ScanPlan
        The scan.
    words : numpy.ndarray
        Its words.
    truth : ScanTruth
        Their truth.

    Returns
    -------
    dict
        The description, ready for JSON.
    """
    timing = scan_timing(plan)
    layout = plan.layout
    return {
        "frequency_mhz": plan.frequency_mhz, "channels": list(plan.channels), "dual": layout.dual,
        "intensity": False, "layout": layout_name(layout),
        "irf_delay_ns": plan.irf_delay_ns, "irf_width_ns": plan.irf_width_ns, "seed": plan.seed,
        "duration_ms": timing.end * plan.stamp_ns / 1e6, "word_count": int(words.size),
        "scan": {
            "frames": plan.frames, "lines": plan.lines, "pixels": plan.pixels,
            "pixel_dwell_us": plan.pixel_dwell_us, "line_flyback_us": plan.line_flyback_us,
            "frame_flyback_us": plan.frame_flyback_us, "markers": plan.markers,
            # The exact timing: durations in whole stamp counts of stamp_ns each (see scan_simulation).
            "stamp_ns": plan.stamp_ns, "pixel_dwell_counts": plan.pixel_dwell_counts,
            "line_flyback_counts": plan.line_flyback_counts, "frame_flyback_counts": plan.frame_flyback_counts,
            "first_frame_count": int(timing.line_starts[0, 0]), "end_count": timing.end,
            "regions": [dataclasses.asdict(region) for region in plan.regions],
            "photons": int(truth.pixel.size), "flyback_photons": truth.flyback_photons,
        },
    }


def write_scan_recording(path: Union[str, Path], plan: ScanPlan) -> ScanTruth:
    """Write the scan's words to `path` and its description to `<path>.json`; returns the truth.

    Parameters
    ----------
    path : str or Path
        The recording to write; its folder is made when missing.
    plan : ScanPlan
        The scan.

    Returns
    -------
    ScanTruth
        Where each photon of the recording was taken.

    Raises
    ------
    ValueError
        The plan cannot be made; nothing is written then.
    """
    words, truth = scan_words(plan)  # validates before anything is written
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with whole_file(path) as partial:
        words.tofile(partial)
    description = scan_description(plan, words, truth)
    with whole_file(str(path) + ".json") as partial:
        partial.write_text(json.dumps(description, indent=2) + "\n", encoding="utf-8")
    return truth


def scan_summary(path: Path, plan: ScanPlan, truth: ScanTruth) -> str:
    timing = scan_timing(plan)
    photons = " ".join(f"{channel}:{int(np.count_nonzero(truth.channel == channel))}" for channel in plan.channels)
    return (f"{path}: {plan.frames} frames of {plan.lines}×{plan.pixels} pixels, {plan.markers} markers, "
            f"dwell {plan.pixel_dwell_counts} counts ({plan.pixel_dwell_counts * plan.stamp_ns / 1000:.4g} µs), "
            f"{timing.end * plan.stamp_ns / 1e6:.3f} ms at {plan.frequency_mhz:g} MHz "
            f"({layout_name(plan.layout)} layout), photons {photons}, of which {truth.flyback_photons} in fly-backs")


# The command line: options added to `tyvo simulate`.

def _numbers(count: int, what: str) -> Callable[[str], tuple[float, ...]]:
    def parse(text: str) -> tuple[float, ...]:
        try:
            values = tuple(float(part) for part in text.split(","))
        except ValueError:
            values = ()
        if len(values) != count:
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
        return values
    return parse


# Recording options that mean nothing in a scan, whose time and photons its geometry and regions set.
_NOT_FOR_SCANS = ("rates_hz", "lifetimes_ns", "amplitudes", "duration_ms", "words", "markers",
                  "fcs_correlation_time_us", "fcs_depth", "usb_channels", "signals", "pulse_probability")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The scan's options, added to a parser that already holds the recording's (`recording.add_arguments`)."""
    parser.set_defaults(scan_recording_defaults={dest: parser.get_default(dest) for dest in _NOT_FOR_SCANS})
    scan = parser.add_argument_group(
        "scanned images (--scan): frame, line and pixel markers of a beam scanning regions of given lifetimes; "
        "--frequency-mhz, --channels, --dual/--standard, --irf-delay-ns, --irf-fwhm-ns and --seed apply")
    scan.add_argument("--scan", action="store_true", help="write a scan's recording instead")
    scan.add_argument("--frames", type=int, default=2, help="frames (default 2)")
    scan.add_argument("--lines", type=int, default=32, help="lines per frame (default 32)")
    scan.add_argument("--pixels", type=int, default=32, help="pixels per line (default 32)")
    scan.add_argument("--pixel-dwell-us", type=float, default=10.0, help="time per pixel (default 10)")
    scan.add_argument("--line-flyback-us", type=float, default=50.0, help="after each line (default 50)")
    scan.add_argument("--frame-flyback-us", type=float, default=500.0,
                      help="after each frame's last line, and before the first frame (default 500)")
    scan.add_argument("--scan-markers", choices=MARKER_CONVENTIONS, default="pixel",
                      help="pixel: F, L and P at each pixel's start (default); line: F and L only, each line's "
                           "pixels being equal slices of the dwell after its L")
    scan.add_argument("--pattern", choices=("disk", "uniform"), default="disk",
                      help="disk (default): a disk of radius min(lines, pixels)/4 in the middle, 1 ns, 4e6 Hz; "
                           "uniform: background only")
    scan.add_argument("--background", type=_numbers(2, "TAU_NS,RATE_HZ"), default=(4.0, 2e6),
                      metavar="TAU_NS,RATE_HZ", help="lifetime and rate outside the disks and in fly-backs "
                                                     "(default 4,2e6)")
    scan.add_argument("--disk", type=_numbers(5, "X,Y,RADIUS,TAU_NS,RATE_HZ"), action="append",
                      metavar="X,Y,RADIUS,TAU_NS,RATE_HZ",
                      help="a disk in pixels (x along a line), instead of the pattern's; repeat for more")


def plan_from_args(args: argparse.Namespace) -> ScanPlan:
    """The scan the options describe; a ValueError names an option that does not fit."""
    if args.acquisition != "spectroscopy":
        raise ValueError(f"--scan: a scan is recorded for spectroscopy, not --as {args.acquisition}")
    for dest, default in args.scan_recording_defaults.items():
        if getattr(args, dest) != default:
            raise ValueError(f"--{dest.replace('_', '-')}: has no meaning with --scan, whose geometry and regions "
                             f"set the time and the photons")
    frequency_mhz = 80.0 if args.frequency_mhz is None else args.frequency_mhz
    decoded = live_layout("spectroscopy", args.channels, frequency_mhz)
    if args.dual is not None and args.dual != decoded.dual:
        raise ValueError(f"--{'dual' if args.dual else 'standard'}: spectroscopy of channels {list(args.channels)} "
                         f"at {frequency_mhz:g} MHz decodes with the {layout_name(decoded)} layout; leave it out")
    regions = [ScanRegion(*args.background)]
    if args.disk:
        regions += [ScanRegion(tau, rate, (x, y), radius) for x, y, radius, tau, rate in args.disk]
    elif args.pattern == "disk":
        regions.append(ScanRegion(1.0, 4e6, (args.pixels / 2.0, args.lines / 2.0), min(args.lines, args.pixels) / 4.0))
    return ScanPlan(frequency_mhz=frequency_mhz, channels=tuple(args.channels), frames=args.frames,
                    lines=args.lines, pixels=args.pixels, pixel_dwell_us=args.pixel_dwell_us,
                    line_flyback_us=args.line_flyback_us, frame_flyback_us=args.frame_flyback_us,
                    markers=args.scan_markers, regions=tuple(regions), irf_delay_ns=args.irf_delay_ns,
                    irf_width_ns=args.irf_fwhm_ns, dual=decoded.dual, seed=args.seed)


def simulate(args: argparse.Namespace) -> list[str]:
    """`tyvo simulate --scan`: writes the recording and its description; returns the lines to print."""
    plan = plan_from_args(args)
    truth = write_scan_recording(args.output, plan)
    return [scan_summary(args.output, plan, truth), f"description: {args.output}.json"]
