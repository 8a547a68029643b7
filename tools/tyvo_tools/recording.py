"""Synthetic recordings of the card's event-word stream.

Photons of each channel arrive at random laser pulses with a micro time drawn
from an exponential decay (lifetime) after an instrument-response delay. Each
photon becomes one word carrying its time stamp, its micro-time bin and its
channel flag. Since the fine part of a bin is the low bits of the time stamp,
a photon's stamp is moved forward by less than one coarse step so the word can
encode the bin. Idle words keep the 13-bit stamp from wrapping unseen.
"""
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from .layouts import STAMP_MASK, layout_for

# An idle word at least this often (in stamp counts) so every roll-over shows.
IDLE_EVERY_COUNTS = 2048


@dataclass
class RecordingSpec:
    frequency_mhz: float = 80.0
    channels: Sequence[int] = (0,)
    rates_hz: Sequence[float] = (1e6,)          # photons per second, per channel
    lifetimes_ns: Sequence[float] = (4.0,)
    irf_delay_ns: float = 1.0
    duration_ms: float = 100.0
    dual: bool = False
    seed: int = 1
    extra: dict = field(default_factory=dict)

    @property
    def period_ns(self) -> float:
        return (1.0 / self.frequency_mhz) * 1000.0


def _bins_from_micro_times(micro_ns: np.ndarray, period_ns: float) -> np.ndarray:
    bin_width_ns = period_ns * 255.0 / 65536.0
    return np.minimum(np.floor(micro_ns / bin_width_ns), 255).astype(np.int64)


def generate_words(spec: RecordingSpec) -> np.ndarray:
    """The event words of one recording, in stream order, as little-endian uint32."""
    layout = layout_for(spec.frequency_mhz, spec.dual)
    rng = np.random.default_rng(spec.seed)
    period = spec.period_ns
    pulses = int(spec.duration_ms * 1e6 / period)

    counts, words = [], []
    for channel, rate, tau in zip(spec.channels, spec.rates_hz, spec.lifetimes_ns):
        bit = layout.channel_bits[channel]
        if bit is None:
            raise ValueError(f"channel {channel} has no flag in this layout")
        photons = rng.poisson(rate * spec.duration_ms * 1e-3)
        pulse = rng.integers(0, max(pulses, 1), photons)
        micro = np.mod(spec.irf_delay_ns + rng.exponential(tau, photons), period)
        bins = _bins_from_micro_times(micro, period)
        count = np.floor(pulse * 256.0 / 255.0).astype(np.int64)
        # The word's fine field is its stamp's low byte: move the stamp to the
        # next count whose low bits fit the bin.
        step = layout.step
        count += np.mod((255 - bins) - count, step)
        fine = count & 0xFF
        coarse = layout.coarse_mask - np.mod(255 - bins - fine, 256) // step
        shift = layout.coarse_shift_second if (layout.dual and channel != 0) else layout.coarse_shift
        word = (count & STAMP_MASK) | (coarse << shift) | (1 << bit)
        counts.append(count)
        words.append(word)

    last = int(np.floor(pulses * 256.0 / 255.0))
    idle = np.arange(0, last + 1, IDLE_EVERY_COUNTS, dtype=np.int64)
    counts.append(idle)
    words.append(idle & STAMP_MASK)

    all_counts = np.concatenate(counts)
    all_words = np.concatenate(words)
    order = np.argsort(all_counts, kind="stable")
    return all_words[order].astype("<u4")


def write_recording(path: Path, spec: RecordingSpec, words: Optional[np.ndarray] = None) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    (generate_words(spec) if words is None else words).astype("<u4").tofile(path)
    return path
