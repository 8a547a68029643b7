"""Reported standard errors mean what they say, and the fit agrees with the phasor lifetime."""
import numpy as np
import pytest

from tyvo_tools import decay, phasor
from tyvo_tools.simulate import simulate_decay

PERIOD_NS = 25.0
LIFETIMES_NS = np.array([0.8, 3.0])
FRACTIONS = np.array([0.6, 0.4])
SEEDS = 100


@pytest.mark.parametrize("irf_kind", ["gaussian", "measured"])
def test_one_sigma_covers_the_truth_in_two_thirds_of_the_seeds(irf_kind: str) -> None:
    scatter = simulate_decay([0.0], photons=1_000_000, period_ns=PERIOD_NS, irf_delay_ns=2.0, irf_fwhm_ns=0.5,
                             seed=1000).counts
    lifetimes, fractions = [], []
    for seed in range(SEEDS):
        sim = simulate_decay(LIFETIMES_NS, FRACTIONS, photons=30_000, period_ns=PERIOD_NS, irf_delay_ns=2.0,
                             irf_fwhm_ns=0.5, background=2.0, seed=seed)
        result = decay.fit(sim.counts, sim.truth.bin_ns, components=2, period_ns=PERIOD_NS,
                           irf="gaussian" if irf_kind == "gaussian" else scatter)
        lifetimes.append(np.abs(result.lifetimes_ns - LIFETIMES_NS) < result.lifetimes_ns_stderr)
        fractions.append(np.abs(result.fractions - FRACTIONS) < result.fractions_stderr)
    lifetime_coverage = np.mean(lifetimes, axis=0)
    fraction_coverage = np.mean(fractions, axis=0)
    assert np.all((lifetime_coverage >= 0.58) & (lifetime_coverage <= 0.78)), lifetime_coverage
    assert np.all((fraction_coverage >= 0.58) & (fraction_coverage <= 0.78)), fraction_coverage


def test_mono_exponential_fit_agrees_with_the_calibrated_phasor() -> None:
    """The phasor of a decay divided by that of its scatter reference is the decay's own: τφ = s / (g ω)."""
    sim = simulate_decay([3.0], photons=1_000_000, period_ns=PERIOD_NS, irf_delay_ns=2.0, irf_fwhm_ns=0.5, seed=11)
    scatter = simulate_decay([0.0], photons=1_000_000, period_ns=PERIOD_NS, irf_delay_ns=2.0, irf_fwhm_ns=0.5,
                             seed=12).counts
    g, s = phasor.phasor_coordinates(np.stack([sim.counts, scatter]), harmonics=1)
    reference = complex(g[1, 0], s[1, 0])
    pairs = np.array([[[np.angle(reference), abs(reference)]]])
    g_cal, s_cal = phasor.calibrate(g[:1], s[:1], pairs)
    tau_phase = float(phasor.phase_lifetime_ns(g_cal, s_cal, 1000.0 / PERIOD_NS, 1)[0, 0])

    result = decay.fit(sim.counts, sim.truth.bin_ns, irf=scatter, period_ns=sim.truth.period_ns)
    assert abs(result.lifetimes_ns[0] - 3.0) < 4 * result.lifetimes_ns_stderr[0]
    assert abs(tau_phase - 3.0) < 0.01
    assert abs(result.lifetimes_ns[0] - tau_phase) < 4 * result.lifetimes_ns_stderr[0]
