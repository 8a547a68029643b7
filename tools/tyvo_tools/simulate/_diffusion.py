"""Molecules diffusing through a Gaussian focus: photon streams and binned traces with their ground truth.

The model, in units of the focus (lateral 1/e² radius w0 = 1, axial z0 = s,
the structure parameter):

- M molecules diffuse freely (D = w0² / (4 τD)) in a periodic box of
  `box_w0` × `box_w0` lateral radii by `box_z0` axial radii, the focus at its
  centre. Their start is uniform (equilibrium) and their steps are exact
  Gaussian increments over `step_s`, so the positions at the step times are
  exact samples of Brownian motion whatever the step.
- A molecule at (x, y, z) emits at brightness × exp(−2 (x² + y²) / w0² −
  2 z² / z0²) counts/s while bright; the rate of each step is held over the
  step. With a triplet fraction T each molecule also switches between bright
  and dark as a two-state Markov chain relaxing in τT, dark a fraction T of
  the time (sampled exactly at the steps).
- Photons of a step: Poisson with the step's summed rate plus the background,
  at uniform times within the step; two detectors split them at random, so
  their cross-correlation has no dead time or afterpulsing. Each photon gets a
  micro time from the decay behind the instrument response (the recordings'
  `draw_micro_bins`).

M = round(N V_box / V_eff), with the effective volume V_eff = π^(3/2) w0² z0,
so the truth's `n` is M V_eff / V_box (within half a molecule of the N asked
for). The standard 3D model then describes the correlation, with two small
departures:

- a fixed M lowers G by 1/M = G(0) V_eff / V_box, a constant offset over the
  lags that matter (0.5 % of G(0) in the default box; `expected_g` includes
  it). Fitted with the offset held at 0 it shortens τD by about 8 × that
  (4 %); fit with the offset free, or enlarge the box, to get τD back;
- the periodic images of the focus add to G at lags beyond ~20 τD (a
  molecule diffusing once around the box); fit up to 20 τD.
"""
import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Optional

import numpy as np
import numpy.typing as npt

from ..fcs._models import model_g
from ._recording import draw_micro_bins

__all__ = ["DiffusionPhotons", "DiffusionPlan", "DiffusionTrace", "DiffusionTruth", "diffusion_counts",
           "diffusion_photons"]

_Array = npt.NDArray[np.float64]
_PI_1_5: float = math.pi * math.sqrt(math.pi)
_STEPS_PER_BLOCK_ELEMENTS = 1 << 21  # molecule-steps per block: bounds the memory of one vectorised block


@dataclass(frozen=True)
class DiffusionPlan:
    """What to simulate: molecules, focus, brightness and how long.

    Parameters
    ----------
    n : float
        Mean number of molecules in the effective volume (1/G(0)).
    tau_d_s : float
        Lateral diffusion time τD = w0² / (4 D) in seconds.
    structure : float
        Structure parameter s = z0 / w0.
    brightness_hz : float
        Count rate of one bright molecule at the focus centre, all detectors together.
    duration_s : float
        Length of the recording.
    triplet_fraction : float
        Fraction T of the time a molecule is dark (0: no blinking).
    tau_triplet_s : float
        Relaxation time τT of the blinking.
    background_hz : float
        Uncorrelated count rate, all detectors together.
    detectors : int
        1, or 2 to split the photons at random between two detectors.
    step_s : float, optional
        Time step of the motion; default τD / 20 (well below τD and τT is
        what resolves the curve; the binned trace's bin is this step).
    box_w0, box_z0 : float
        The box's lateral size in w0 and axial size in z0.
    lifetime_ns, irf_delay_ns, irf_fwhm_ns, period_ns : float
        The decay and laser period the photons' micro times come from.
    """

    n: float = 2.0
    tau_d_s: float = 100e-6
    structure: float = 5.0
    brightness_hz: float = 100e3
    duration_s: float = 1.0
    triplet_fraction: float = 0.0
    tau_triplet_s: float = 2e-6
    background_hz: float = 0.0
    detectors: int = 1
    step_s: Optional[float] = None
    box_w0: float = 12.0
    box_z0: float = 8.0
    lifetime_ns: float = 4.0
    irf_delay_ns: float = 1.0
    irf_fwhm_ns: float = 0.2
    period_ns: float = 12.5

    def __post_init__(self) -> None:
        for name in ("n", "tau_d_s", "structure", "duration_s", "box_w0", "box_z0", "tau_triplet_s",
                     "lifetime_ns", "period_ns"):
            value = getattr(self, name)
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(f"{name} must be a positive number, got {value!r}")
        for name in ("brightness_hz", "background_hz", "irf_fwhm_ns", "irf_delay_ns"):
            value = getattr(self, name)
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value >= 0):
                raise ValueError(f"{name} must be a number >= 0, got {value!r}")
        if not 0.0 <= self.triplet_fraction < 1.0:
            raise ValueError(f"triplet_fraction must lie in [0, 1), got {self.triplet_fraction!r}")
        if self.detectors not in (1, 2):
            raise ValueError(f"detectors must be 1 or 2, got {self.detectors!r}")
        if self.step_s is not None and not (math.isfinite(self.step_s) and 0 < self.step_s <= self.duration_s):
            raise ValueError(f"step_s must be positive and at most duration_s, got {self.step_s!r}")
        if min(self.box_w0, self.box_z0) < 6.0:
            raise ValueError("box_w0 and box_z0 must be at least 6 focus radii, or the box cuts the focus")

    @property
    def step(self) -> float:
        """The motion's time step in seconds."""
        return self.step_s if self.step_s is not None else self.tau_d_s / 20.0

    @property
    def steps(self) -> int:
        """How many steps the recording lasts."""
        return max(1, round(self.duration_s / self.step))

    @property
    def molecules(self) -> int:
        """The number of molecules in the box, M."""
        # V_box / V_eff = box_w0² box_z0 / π^(3/2), both in units of w0² z0.
        boxes: float = self.n * self.box_w0 * self.box_w0 * self.box_z0 / _PI_1_5
        return max(1, round(boxes))


@dataclass(frozen=True)
class DiffusionTruth:
    """What a simulation really was, to check the analysis against.

    Parameters
    ----------
    n : float
        Molecules in the effective volume, M V_eff / V_box.
    tau_d_s, structure, triplet_fraction, tau_triplet_s, brightness_hz, background_hz : float
        As planned.
    molecules : int
        Molecules in the box.
    """

    n: float
    tau_d_s: float
    structure: float
    triplet_fraction: float
    tau_triplet_s: float
    brightness_hz: float
    background_hz: float
    molecules: int

    @property
    def offset(self) -> float:
        """The fixed number of molecules' offset, −1/M × `signal_fraction`² (see the module)."""
        return -self.signal_fraction**2 / self.molecules

    @property
    def signal_fraction(self) -> float:
        """The share of the mean count rate that comes from the molecules."""
        signal = self.n * self.brightness_hz * (1.0 - self.triplet_fraction) / 2.0**1.5
        return signal / (signal + self.background_hz) if signal > 0 else 0.0

    def expected_g(self, lag_s: npt.ArrayLike) -> _Array:
        """G(τ) the simulation should give at lags from > 0 to ~20 τD (auto- or cross-correlation alike).

        The standard 3D model (with triplet if any), lowered by the
        background's share of the count rate, × (signal / total)², plus the
        box's `offset`.
        """
        if self.triplet_fraction > 0:
            g = model_g("3d-triplet", lag_s, n=self.n, tau_d_s=self.tau_d_s, structure=self.structure,
                        triplet_fraction=self.triplet_fraction, tau_triplet_s=self.tau_triplet_s)
        else:
            g = model_g("3d", lag_s, n=self.n, tau_d_s=self.tau_d_s, structure=self.structure)
        return g * self.signal_fraction**2 + self.offset


@dataclass(frozen=True)
class DiffusionTrace:
    """Photon counts per bin of a diffusion simulation.

    Parameters
    ----------
    counts : numpy.ndarray
        int64 counts, (detectors, bins).
    bin_s : float
        The bin width, the simulation's step.
    truth : DiffusionTruth
        The ground truth.
    """

    counts: npt.NDArray[np.int64]
    bin_s: float
    truth: DiffusionTruth


@dataclass(frozen=True)
class DiffusionPhotons:
    """Photon arrival times of a diffusion simulation, per detector.

    Parameters
    ----------
    times_ns : tuple of numpy.ndarray
        float64 arrival times in ns since the start, sorted, one array per detector.
    micro_bins : tuple of numpy.ndarray
        int64 micro-time bins (0-255, 256 per laser period), one per photon.
    period_ns : float
        The laser period the micro times span.
    truth : DiffusionTruth
        The ground truth.
    """

    times_ns: tuple[_Array, ...]
    micro_bins: tuple[npt.NDArray[np.int64], ...]
    period_ns: float
    truth: DiffusionTruth


def _truth(plan: DiffusionPlan) -> DiffusionTruth:
    m = plan.molecules
    return DiffusionTruth(m * _PI_1_5 / (plan.box_w0**2 * plan.box_z0), plan.tau_d_s, plan.structure,
                          plan.triplet_fraction, plan.tau_triplet_s, plan.brightness_hz, plan.background_hz, m)


def _rates(plan: DiffusionPlan, rng: np.random.Generator) -> Iterator[_Array]:
    """The molecules' summed emission rate (counts/s) at each step, in blocks of steps."""
    m = plan.molecules
    size = np.array([plan.box_w0, plan.box_w0, plan.box_z0 * plan.structure], dtype=np.float32)
    # Per-axis squared-distance weights of the profile exp(−2x²/w0² − 2z²/z0²), w0 = 1.
    weight = np.array([2.0, 2.0, 2.0 / plan.structure**2], dtype=np.float32)
    position = (rng.random((m, 3)) - 0.5) * size
    # D = 1 / (4 τD) in w0²/s: each axis moves by √(2 D dt) per step.
    spread = math.sqrt(plan.step / (2.0 * plan.tau_d_s))
    triplet = plan.triplet_fraction
    dark = rng.random(m) < triplet if triplet > 0 else np.zeros(m, dtype=bool)
    relax = math.exp(-plan.step / plan.tau_triplet_s)
    block = max(1, _STEPS_PER_BLOCK_ELEMENTS // m)
    done = 0
    while done < plan.steps:
        k = min(block, plan.steps - done)
        # float32 halves the cost of the draws; positions are re-wrapped every block, so nothing accumulates.
        track = np.cumsum(rng.standard_normal((k, m, 3), dtype=np.float32) * np.float32(spread), axis=0)
        track += position
        track -= size * np.rint(track / size)
        position = track[-1].copy()
        track *= track
        brightness = np.exp(-(track @ weight))
        if triplet > 0:
            # Exact two-state chain: P(dark next) = T + (dark now − T) e^(−dt/τT).
            states = np.empty((k, m), dtype=bool)
            for j in range(k):
                dark = rng.random(m) < triplet + (dark - triplet) * relax
                states[j] = dark
            brightness[states] = 0.0
        yield brightness.sum(axis=1, dtype=np.float64) * plan.brightness_hz
        done += k


def _split(rng: np.random.Generator, counts: npt.NDArray[np.int64], detectors: int) -> list[npt.NDArray[np.int64]]:
    if detectors == 1:
        return [counts]
    first = rng.binomial(counts, 0.5).astype(np.int64)
    return [first, counts - first]


def diffusion_counts(plan: DiffusionPlan, seed: Optional[int] = None) -> DiffusionTrace:
    """Simulate diffusion through the focus as photon counts per step-long bin.

    The fast form for tests: no photon times, only Poisson counts of each
    step's rate (molecules plus background) × step, split between the
    detectors. Since the rate is sampled at the steps, the counts'
    correlation at lag k bins is the model's G(k × step), without the
    averaging over the bin that a camera-style integration would add.

    Parameters
    ----------
    plan : DiffusionPlan
        What to simulate.
    seed : int, optional
        Seed of the random source, for a repeatable trace.

    Returns
    -------
    DiffusionTrace
        `counts` as (detectors, bins), `bin_s` and the `truth`.

    Examples
    --------
    >>> trace = diffusion_counts(DiffusionPlan(n=2.0, duration_s=0.05, detectors=2), seed=1)
    >>> trace.counts.shape, trace.bin_s
    ((2, 10000), 5e-06)
    >>> round(trace.truth.n, 2), trace.truth.molecules
    (2.0, 414)
    """
    rng = np.random.default_rng(seed)
    rates = np.concatenate(list(_rates(plan, rng)))
    counts = rng.poisson((rates + plan.background_hz) * plan.step).astype(np.int64)
    return DiffusionTrace(np.stack(_split(rng, counts, plan.detectors)), plan.step, _truth(plan))


def diffusion_photons(plan: DiffusionPlan, seed: Optional[int] = None) -> DiffusionPhotons:
    """Simulate diffusion through the focus as photon arrival and micro times.

    Parameters
    ----------
    plan : DiffusionPlan
        What to simulate.
    seed : int, optional
        Seed of the random source, for a repeatable stream.

    Returns
    -------
    DiffusionPhotons
        Sorted arrival times in ns and micro-time bins per detector, with the
        `truth`.

    Examples
    --------
    >>> photons = diffusion_photons(DiffusionPlan(duration_s=0.02, detectors=2), seed=1)
    >>> [bool(np.all(np.diff(t) >= 0)) for t in photons.times_ns]
    [True, True]
    >>> int(photons.micro_bins[0].max()) <= 255
    True
    """
    rng = np.random.default_rng(seed)
    step_ns = plan.step * 1e9
    times: list[_Array] = []
    start = 0
    for rates in _rates(plan, rng):
        counts = rng.poisson((rates + plan.background_hz) * plan.step)
        steps = np.repeat(np.arange(start, start + len(rates), dtype=np.float64), counts)
        times.append((steps + rng.random(steps.size)) * step_ns)
        start += len(rates)
    every = np.sort(np.concatenate(times))
    if plan.detectors == 2:
        first = rng.random(every.size) < 0.5
        streams = [every[first], every[~first]]
    else:
        streams = [every]
    micro = tuple(draw_micro_bins(rng, s.size, plan.lifetime_ns, plan.irf_delay_ns, plan.irf_fwhm_ns,
                                  plan.period_ns) for s in streams)
    return DiffusionPhotons(tuple(streams), micro, plan.period_ns, _truth(plan))
