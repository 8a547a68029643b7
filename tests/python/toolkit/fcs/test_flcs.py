"""Lifetime filters: two species mixed, each weighted out of the mixture by micro time.

Each species is a stream of molecules entering the focus at random and staying an exponential dwell
time, photons emitted at a constant rate while inside: the number inside is Poisson with mean N, so its
correlation is exactly G(τ) = exp(−|τ|/dwell)/N. Micro times are exponential decays of distinct lifetimes.
"""
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools import fcs
from tyvo_tools.words import micro_times_ns

PERIOD_NS = 25.0
BIN_NS = float(micro_times_ns(np.ones(1), PERIOD_NS)[0])
STAMP_NS = 256 * BIN_NS
DURATION_NS = 1e9
# (molecules in the focus N, photons per molecule per s, dwell time in ns, lifetime in ns)
SPECIES = [(2.0, 40e3, 2e4, 1.0), (5.0, 20e3, 5e5, 4.0)]


def species_photons(rng: np.random.Generator, molecules: float, rate_hz: float, dwell_ns: float,
                    lifetime_ns: float) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Arrival steps (stamps · 256 + bin) and micro-time bins of one species' photons."""
    entering = rng.poisson(molecules * DURATION_NS / dwell_ns)
    starts = np.concatenate((np.zeros(rng.poisson(molecules)), rng.uniform(0.0, DURATION_NS, entering)))
    stops = np.minimum(starts + rng.exponential(dwell_ns, len(starts)), DURATION_NS)
    counts = rng.poisson(rate_hz * 1e-9 * (stops - starts))
    times = np.repeat(starts, counts) + rng.uniform(0.0, 1.0, counts.sum()) * np.repeat(stops - starts, counts)
    bins = np.minimum(rng.exponential(lifetime_ns, len(times)) / BIN_NS, 255).astype(np.int64)
    return (times // STAMP_NS).astype(np.int64) * 256 + bins, bins


def decay_shape(lifetime_ns: float) -> npt.NDArray[np.float64]:
    edges = np.arange(257) * BIN_NS
    shape: npt.NDArray[np.float64] = np.exp(-edges[:-1] / lifetime_ns) - np.exp(-edges[1:] / lifetime_ns)
    shape[-1] += np.exp(-edges[-1] / lifetime_ns)  # later photons are kept in the last bin
    return shape


@pytest.fixture(scope="module")
def mixture() -> dict[str, Any]:
    rng = np.random.default_rng(21)
    parts = [species_photons(rng, *species) for species in SPECIES]
    steps = np.concatenate([p[0] for p in parts])
    bins = np.concatenate([p[1] for p in parts])
    order = np.argsort(steps, kind="stable")
    unit = 4096 * BIN_NS * 1e-9
    lags, widths = fcs.photon_lags(unit, 2e-3, per_level=4)
    return {"times": steps[order] * BIN_NS, "bins": bins[order], "lags": lags, "widths": widths,
            "alone": [p[0] * BIN_NS for p in parts]}


def test_filtered_auto_correlations_recover_each_species(mixture: dict[str, Any]) -> None:
    total = np.bincount(mixture["bins"], minlength=256)
    filters = fcs.flcs_filters([decay_shape(s[3]) for s in SPECIES], total)
    weights = fcs.flcs_weights(filters, mixture["bins"])
    options = {"lags_s": mixture["lags"], "widths_s": mixture["widths"], "resolution_s": BIN_NS * 1e-9,
               "duration_s": DURATION_NS * 1e-9}
    lag_ns = mixture["lags"] * 1e9
    for number, (molecules, rate_hz, dwell_ns, _) in enumerate(SPECIES):
        curve = fcs.correlate_photons(mixture["times"], weights_a=weights[number], **options)
        expected = np.exp(-lag_ns / dwell_ns) / molecules
        early = lag_ns < dwell_ns
        amplitude = curve.g[early].sum() / np.exp(-lag_ns[early] / dwell_ns).sum()
        assert amplitude == pytest.approx(1.0 / molecules, rel=0.1)
        assert curve.mean_a_hz == pytest.approx(molecules * rate_hz, rel=0.05)
        # The filtered curve follows the species' own, within the segment errors.
        residual = (curve.g - expected) / curve.sigma
        assert np.mean(residual ** 2) < 4.0
    mixed = fcs.correlate_photons(mixture["times"], **options)
    share = [m * r for m, r, _, _ in SPECIES]
    assert mixed.g[0] == pytest.approx(sum(s * s / m for s, (m, *_) in zip(share, SPECIES)) / sum(share) ** 2,
                                       rel=0.15)
    cross = fcs.correlate_photons(mixture["times"], weights_a=weights[0], weights_b=weights[1], **options)
    assert np.all(np.abs(cross.g) < 4 * cross.sigma + 0.02)


def test_filters_give_each_reference_unit_weight_and_the_others_none() -> None:
    shapes = np.array([decay_shape(1.0), decay_shape(4.0), np.full(256, 1.0 / 256)])
    total = 1e6 * shapes.T @ np.array([0.5, 0.3, 0.2])
    filters = fcs.flcs_filters(shapes, total)
    np.testing.assert_allclose(filters @ shapes.T, np.eye(3), atol=1e-10)


def test_a_bin_without_photons_gets_no_weight() -> None:
    total = 1e4 * decay_shape(2.0)
    total[200:] = 0.0
    filters = fcs.flcs_filters([decay_shape(1.0), decay_shape(4.0)], total)
    assert np.all(filters[:, 200:] == 0.0)
    assert np.all(np.isfinite(filters))


@pytest.mark.parametrize(("references", "total", "message"), [
    ([np.ones(4)], np.ones(5), "share"),
    ([np.ones(4), 2 * np.ones(4)], np.ones(4), "not independent"),
    ([-np.ones(4)], np.ones(4), "negative"),
    ([np.zeros(4)], np.ones(4), "no counts"),
    ([np.ones(4)], np.zeros(4), "no counts"),
    ([[np.nan, 1.0]], np.ones(2), "finite"),
], ids=["lengths", "dependent", "negative", "empty reference", "empty total", "nan"])
def test_bad_decays_are_refused(references: Any, total: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        fcs.flcs_filters(references, total)


def test_weights_need_bins_inside_the_filters() -> None:
    with pytest.raises(ValueError, match="outside"):
        fcs.flcs_weights(np.ones((2, 4)), [0, 4])
    with pytest.raises(ValueError, match="integers"):
        fcs.flcs_weights(np.ones((2, 4)), [0.5])


def test_filters_separate_two_diffusing_species_of_the_simulator() -> None:
    """Fast small molecules of short lifetime mixed with slow ones of long lifetime, references measured alone."""
    simulate = pytest.importorskip("tyvo_tools.simulate")
    plans = [simulate.DiffusionPlan(n=1.0, tau_d_s=40e-6, brightness_hz=150e3, duration_s=0.3, lifetime_ns=1.0,
                                    period_ns=PERIOD_NS, step_s=2e-6),
             simulate.DiffusionPlan(n=3.0, tau_d_s=400e-6, brightness_hz=150e3, duration_s=0.3, lifetime_ns=4.0,
                                    period_ns=PERIOD_NS, step_s=20e-6)]
    species = [simulate.diffusion_photons(plan, seed=seed) for seed, plan in enumerate(plans, start=1)]
    times = np.concatenate([s.times_ns[0] for s in species])
    bins = np.concatenate([s.micro_bins[0] for s in species])
    order = np.argsort(times, kind="stable")
    references = [np.bincount(s.micro_bins[0], minlength=256) for s in species]
    weights = fcs.flcs_weights(fcs.flcs_filters(references, np.bincount(bins, minlength=256)), bins[order])
    lags, widths = fcs.photon_lags(1024 * BIN_NS * 1e-9, 5e-3, per_level=4)
    options: dict[str, Any] = {"lags_s": lags, "widths_s": widths, "resolution_s": BIN_NS * 1e-9, "duration_s": 0.3}
    mixed = fcs.correlate_photons(times[order], **options)
    for number, one in enumerate(species):
        curve = fcs.correlate_photons(times[order], weights_a=weights[number], **options)
        expected = one.truth.expected_g(curve.lag_s)
        early = curve.lag_s < 3 * one.truth.tau_d_s
        assert curve.g[early].sum() / expected[early].sum() == pytest.approx(1.0, abs=0.3)
        fitted = curve.lag_s < 20 * one.truth.tau_d_s
        assert np.mean(((curve.g - expected) / curve.sigma)[fitted] ** 2) < 4.0
        if number == 0:  # the fast species' amplitude is far above the mixture's, which the slow one dominates
            assert mixed.g[early].sum() / expected[early].sum() < 0.5
