"""Decay histograms with their ground truth, drawn photon by photon as the recordings draw them.

Each photon takes a lifetime (component i with probability a_i τ_i / Σ a_j τ_j), a delay from
the instrument response (Gaussian, or a histogram of one), and an exponential delay; the
delay wraps modulo the laser period, so earlier pulses' tails appear before the peak, and
falls into one of 256 equal bins of the period (`draw_micro_bins`, the recordings' rule).
A Poisson background is added per bin. A lifetime of 0 gives the response itself: a scatter
reference.

The truth's `bin_ns` is that of the drawing, T/256, the axis decays are fitted on
(`tyvo_tools.decay.bin_width_ns`).
"""
import math
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from ..words import BIN_TO_PERIOD, MICRO_BINS
from ._recording import FWHM_PER_SIGMA, draw_lifetimes, draw_micro_bins, micro_bins_of

__all__ = ["DecayTruth", "SimulatedDecay", "simulate_decay"]

Floats = npt.NDArray[np.float64]


@dataclass(frozen=True)
class DecayTruth:
    """What a simulated decay was drawn from.

    Attributes
    ----------
    lifetimes_ns : tuple of float
        The lifetimes.
    fractions : tuple of float
        Their amplitude fractions a_i / Σ a_j.
    photons : int
        Decay photons drawn (background excluded).
    background : float
        Mean background counts per bin.
    irf : numpy.ndarray of float64
        The response's probability per bin (sums to 1).
    period_ns : float
        The laser period T.
    bin_ns : float
        The width of the bins drawn into, T/256.
    """

    lifetimes_ns: tuple[float, ...]
    fractions: tuple[float, ...]
    photons: int
    background: float
    irf: Floats
    period_ns: float
    bin_ns: float

    @property
    def tau_amplitude_ns(self) -> float:
        """Σ a_i τ_i / Σ a_i."""
        return float(np.dot(self.fractions, self.lifetimes_ns))

    @property
    def tau_intensity_ns(self) -> float:
        """Σ a_i τ_i² / Σ a_i τ_i."""
        taus = np.asarray(self.lifetimes_ns)
        return float(np.dot(self.fractions, taus * taus) / np.dot(self.fractions, taus))


@dataclass(frozen=True)
class SimulatedDecay:
    """A simulated histogram and its truth.

    Attributes
    ----------
    counts : numpy.ndarray of int64
        Photons per bin, 256 bins.
    truth : DecayTruth
        What it was drawn from.
    """

    counts: npt.NDArray[np.int64]
    truth: DecayTruth


def _gaussian_probabilities(delay_ns: float, fwhm_ns: float, period_ns: float) -> Floats:
    edges = np.arange(MICRO_BINS + 1) * (period_ns * BIN_TO_PERIOD)
    if fwhm_ns == 0:
        probabilities = np.zeros(MICRO_BINS)
        probabilities[micro_bins_of(np.array([delay_ns]), period_ns)[0]] = 1.0
        return probabilities
    sigma = fwhm_ns / FWHM_PER_SIGMA
    turns = math.ceil(6.0 * sigma / period_ns) + 1
    probabilities = np.zeros(MICRO_BINS)
    for turn in range(-turns, turns + 1):  # the response wraps like the photons
        z = (edges + turn * period_ns - delay_ns) / (sigma * math.sqrt(2.0))
        probabilities += np.diff([0.5 * math.erfc(-value) for value in z])
    probabilities /= probabilities.sum()
    return probabilities


def simulate_decay(lifetimes_ns: npt.ArrayLike, amplitudes: Optional[npt.ArrayLike] = None, *,
                   photons: int = 100_000, period_ns: float = 12.5, irf: Optional[npt.ArrayLike] = None,
                   irf_delay_ns: float = 1.0, irf_fwhm_ns: float = 0.2, background: float = 0.0,
                   seed: Union[int, np.random.Generator, None] = None) -> SimulatedDecay:
    """A multi-exponential decay behind an instrument response, binned on the card's 256 bins.

    Parameters
    ----------
    lifetimes_ns : array_like
        One to a few lifetimes; [0.0] draws the response itself (a scatter reference).
    amplitudes : array_like, optional
        Their pre-exponential amplitudes (normalised to fractions); None: equal.
    photons : int
        Decay photons to draw.
    period_ns : float
        The laser period T.
    irf : array_like, optional
        The response as weights of the 256 bins (a photon's response delay falls evenly within
        its bin); None: a Gaussian of `irf_delay_ns` and `irf_fwhm_ns`.
    irf_delay_ns, irf_fwhm_ns : float
        Centre and full width at half maximum of the Gaussian response.
    background : float
        Mean background counts per bin (Poisson).
    seed : int or numpy.random.Generator, optional
        The random source.

    Returns
    -------
    SimulatedDecay
        The counts and the truth.

    Raises
    ------
    ValueError
        Negative lifetimes, amplitudes or background, mismatched amplitudes, a period that is
        not positive, or a response that is not 256 non-negative weights.

    Examples
    --------
    >>> sim = simulate_decay([1.0, 4.0], [0.5, 0.5], photons=10_000, period_ns=25.0, seed=7)
    >>> int(sim.counts.sum()), sim.truth.fractions, sim.truth.tau_amplitude_ns
    (10000, (0.5, 0.5), 2.5)
    """
    taus = np.atleast_1d(np.asarray(lifetimes_ns, dtype=np.float64))
    weights = np.ones_like(taus) if amplitudes is None else np.atleast_1d(np.asarray(amplitudes, dtype=np.float64))
    if taus.ndim != 1 or taus.size == 0 or weights.shape != taus.shape:
        raise ValueError("give one amplitude per lifetime, and at least one lifetime")
    if not np.all(np.isfinite(taus)) or np.any(taus < 0) or (taus.size > 1 and np.any(taus == 0)):
        raise ValueError("lifetimes must be positive (a single 0 draws a scatter reference)")
    if not np.all(np.isfinite(weights)) or np.any(weights < 0) or weights.sum() <= 0:
        raise ValueError("amplitudes must be non-negative with a positive sum")
    if not (math.isfinite(period_ns) and period_ns > 0):
        raise ValueError("period_ns must be positive")
    if not (math.isfinite(background) and background >= 0) or photons < 0:
        raise ValueError("photons and background must be non-negative")
    if not (math.isfinite(irf_fwhm_ns) and irf_fwhm_ns >= 0 and math.isfinite(irf_delay_ns)):
        raise ValueError("irf_delay_ns must be finite and irf_fwhm_ns non-negative")
    fractions = weights / weights.sum()
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    n = int(photons)
    tau = draw_lifetimes(rng, n, taus, fractions)
    bin_ns = period_ns * BIN_TO_PERIOD
    if irf is None:
        bins = draw_micro_bins(rng, n, tau, irf_delay_ns, irf_fwhm_ns, period_ns)
        response = _gaussian_probabilities(irf_delay_ns, irf_fwhm_ns, period_ns)
    else:
        response = np.asarray(irf, dtype=np.float64)
        if response.shape != (MICRO_BINS,) or not np.all(np.isfinite(response)) or np.any(response < 0) \
                or response.sum() <= 0:
            raise ValueError(f"irf must be {MICRO_BINS} non-negative weights with a positive sum")
        response = response / response.sum()
        start = rng.choice(MICRO_BINS, size=n, p=response) + rng.random(n)
        micro = rng.standard_exponential(n) * np.asarray(tau) + start * bin_ns
        bins = micro_bins_of(micro, period_ns)
    counts = np.bincount(bins, minlength=MICRO_BINS).astype(np.int64)
    if background > 0:
        counts += rng.poisson(background, MICRO_BINS)
    truth = DecayTruth(tuple(float(t) for t in taus), tuple(float(f) for f in fractions), n, float(background),
                       response, float(period_ns), float(bin_ns))
    return SimulatedDecay(counts, truth)
