"""FCS models and their fits: shapes, fixed and bounded parameters, bad input, and calibrated uncertainties."""
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools.fcs import MODELS, Correlation, FitParameter, correlate, fit, fit_global, model_g
from tyvo_tools.simulate import DiffusionPlan, diffusion_counts

LAGS = np.geomspace(1e-6, 1e-1, 70)
TRUTH = {"n": 2.5, "tau_d_s": 2e-4, "structure": 5.0}
SEEDS = range(100)


def curve(model: str = "3d", params: Optional[dict[str, float]] = None,
          sigma: Optional[npt.NDArray[np.float64]] = None) -> Correlation:
    g = model_g(model, LAGS, **(params or TRUTH))
    return Correlation(LAGS, g, np.full(LAGS.size, 1e-3) if sigma is None else sigma)


def coverage(hits: list[bool]) -> float:
    return 100.0 * float(np.mean(hits))


# --- models ---------------------------------------------------------------------------------------------------

def test_model_shapes() -> None:
    three_d = model_g("3d", LAGS, **TRUTH)
    assert model_g("3d", 0.0, **TRUTH) == pytest.approx(1 / 2.5)
    # At τD the lateral factor is 1/2, the axial one (1 + 1/s²)^-1/2.
    assert model_g("3d", 2e-4, **TRUTH) == pytest.approx(0.5 / 2.5 / np.sqrt(1 + 1 / 25))
    assert model_g("2d", 2e-4, n=2.5, tau_d_s=2e-4) == pytest.approx(0.5 / 2.5)
    np.testing.assert_allclose(model_g("anomalous", LAGS, alpha=1.0, **TRUTH), three_d, rtol=1e-12)
    np.testing.assert_allclose(model_g("3d-triplet", LAGS, triplet_fraction=0.0, tau_triplet_s=1e-6, **TRUTH),
                               three_d, rtol=1e-12)
    # Blinking raises G(0) by 1/(1 − T) and is gone well after τT.
    blinking = model_g("3d-triplet", np.array([0.0, 1e-3]), triplet_fraction=0.2, tau_triplet_s=1e-6, **TRUTH)
    assert blinking[0] == pytest.approx(1 / 2.5 / 0.8)
    assert blinking[1] == pytest.approx(float(model_g("3d", 1e-3, **TRUTH)))
    # A very long focus is a plane.
    np.testing.assert_allclose(model_g("3d", LAGS, n=2.5, tau_d_s=2e-4, structure=1e5),
                               model_g("2d", LAGS, n=2.5, tau_d_s=2e-4), rtol=1e-6)


def test_model_parameters_are_checked() -> None:
    with pytest.raises(ValueError, match="missing structure"):
        model_g("3d", LAGS, n=1.0, tau_d_s=1e-4)
    with pytest.raises(ValueError, match="unknown FCS model"):
        model_g("4d", LAGS, n=1.0)


# --- fits -------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(("model", "params"), [
    ("3d", TRUTH),
    ("2d", {"n": 0.7, "tau_d_s": 3e-3}),
    ("3d-triplet", {**TRUTH, "triplet_fraction": 0.25, "tau_triplet_s": 3e-6}),
    ("anomalous", {**TRUTH, "alpha": 0.8}),
])
def test_exact_curves_give_their_parameters_back(model: str, params: dict[str, float]) -> None:
    result = fit(curve(model, params), model)
    assert result.model == model
    assert set(result.params) == set(MODELS[model].parameters)
    for name, value in params.items():
        assert result.params[name].value == pytest.approx(value, rel=1e-4), name
        assert not result.params[name].fixed
    assert result.params["offset"] == FitParameter(0.0, 0.0, fixed=True)
    assert result.chi2_red < 1e-6
    np.testing.assert_allclose(result(LAGS), model_g(model, LAGS, **params), rtol=1e-4)
    np.testing.assert_allclose(result.fitted, result(result.lag_s))


def test_fixed_bounds_free_and_lag_range() -> None:
    data = curve()
    held = fit(data, fixed={"structure": 2.0})
    assert held.params["structure"] == FitParameter(2.0, 0.0, fixed=True)
    assert held.chi2_red > 1  # the wrong structure shows
    bounded = fit(data, fixed={"structure": 5.0}, bounds={"tau_d_s": (1e-5, 1e-4)})
    assert bounded.params["tau_d_s"].value == pytest.approx(1e-4)
    assert any("tau_d_s ended at a bound" in note for note in bounded.notes)
    shifted = Correlation(LAGS, data.g + 0.01, data.sigma)
    freed = fit(shifted, free=("offset",), fixed={"structure": 5.0})
    assert freed.params["offset"].value == pytest.approx(0.01, rel=1e-4)
    ranged = fit(data, lag_range_s=(1e-5, 1e-2))
    assert ranged.lag_s.min() >= 1e-5
    assert ranged.lag_s.max() <= 1e-2
    assert ranged.params["n"].value == pytest.approx(2.5, rel=1e-6)


def test_points_without_usable_errors_are_left_out() -> None:
    sigma = np.full(LAGS.size, 1e-3)
    sigma[[3, 10, 20]] = [np.nan, 0.0, -1.0]
    g = model_g("3d", LAGS, **TRUTH)
    g[30] = np.nan
    # Lag 0 holds the shot noise: left out without counting as a missing point.
    data = {"lag_s": np.r_[0.0, LAGS], "g": np.r_[9.0, g], "sigma": np.r_[1e-3, sigma]}
    result = fit(data)
    assert result.left_out == 4
    assert len(result.lag_s) == LAGS.size - 4
    assert any("4 lags left out" in note for note in result.notes)
    assert result.params["n"].value == pytest.approx(2.5, rel=1e-6)


def test_curves_without_errors_are_fitted_unweighted() -> None:
    rng = np.random.default_rng(2)
    g = model_g("3d", LAGS, **TRUTH) + rng.normal(0, 2e-3, LAGS.size)
    result = fit({"lag_s": LAGS, "g": g})
    assert result.sigma is None
    assert any("unweighted" in note for note in result.notes)
    # The uncertainties come from the residuals' spread (2e-3): χ²_red is its mean square.
    assert result.chi2_red == pytest.approx(4e-6, rel=0.4)
    assert 0 < result.params["n"].stderr < 0.1
    np.testing.assert_allclose(result.residuals, g[result.lag_s.searchsorted(LAGS)] - result.fitted)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: fit(curve(), "4d"), ValueError, "unknown FCS model"),
    (lambda: fit(curve(), fixed={"tau_d": 1e-4}), ValueError, "no parameter 'tau_d'"),
    (lambda: fit(curve(), bounds={"n": (5.0, 1.0)}), ValueError, "low < high"),
    (lambda: fit(curve(), bounds={"n": "wide"}), ValueError, "pair of numbers"),  # type: ignore[dict-item]
    (lambda: fit(curve(), fixed={"structure": -1.0}), ValueError, "outside its range"),
    (lambda: fit(curve(), initial={"n": 10.0}, bounds={"n": (1.0, 5.0)}), ValueError, "outside its bounds"),
    (lambda: fit(curve(), fixed={"offset": 0.0}, free=("offset",)), ValueError, "both fixed and free"),
    (lambda: fit(curve(), lag_range_s=(1e-5, 1.2e-5)), ValueError, "cannot determine"),
    (lambda: fit(curve(), lag_range_s=(1e-2, 1e-5)), ValueError, "low < high"),
    (lambda: fit(curve(sigma=np.full(LAGS.size, np.nan))), ValueError, "usable standard error"),
    (lambda: fit({"lag_s": LAGS}), ValueError, "needs lag_s and g"),
    (lambda: fit({"lag_s": LAGS, "g": LAGS[:-1]}), ValueError, "differ in length"),
    (lambda: fit([curve(), curve()]), TypeError, "fit_global"),
    (lambda: fit_global(curve()), TypeError, "sequence of curves"),  # type: ignore[arg-type]
    (lambda: fit_global([]), ValueError, "at least one curve"),
    (lambda: fit_global([curve(), {"lag_s": LAGS, "g": curve().g}]), ValueError, "some curves have"),
    (lambda: fit_global([curve()], shared=("d",)), ValueError, "no parameter 'd'"),
])
def test_bad_input_is_refused(call: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()


# --- uncertainties --------------------------------------------------------------------------------------------

def test_reported_errors_cover_the_truth_as_often_as_one_sigma_should() -> None:
    """Model + Gaussian noise of known sigma: the truth lies within ±1 stderr in 68 % of the fits."""
    exact = model_g("3d", LAGS, **TRUTH)
    sigma = 0.02 * exact + 2e-3
    hits: dict[str, list[bool]] = {"n": [], "tau_d_s": []}
    chi2 = []
    for seed in SEEDS:
        noisy = exact + np.random.default_rng(seed).normal(0.0, sigma)
        result = fit(Correlation(LAGS, noisy, sigma), fixed={"structure": 5.0})
        chi2.append(result.chi2_red)
        for name, found in hits.items():
            p = result.params[name]
            found.append(abs(p.value - TRUTH[name]) <= p.stderr)
    assert np.mean(chi2) == pytest.approx(1.0, abs=0.05)
    for name, found in hits.items():
        assert 58 <= coverage(found) <= 78, (name, coverage(found))


def test_global_fit_shares_tau_d() -> None:
    rng = np.random.default_rng(7)
    ns = (1.0, 4.0, 10.0)
    curves = []
    for n in ns:
        exact = model_g("3d", LAGS, n=n, tau_d_s=2e-4, structure=5.0)
        sigma = 0.03 * exact + 1e-3
        curves.append(Correlation(LAGS, exact + rng.normal(0, sigma), sigma))
    both = fit_global(curves, "3d", shared=("tau_d_s",), fixed={"structure": 5.0})
    shared = both.shared["tau_d_s"]
    assert set(both.shared) == {"tau_d_s"}
    assert shared.shared
    assert abs(shared.value - 2e-4) < 3 * shared.stderr
    alone = [fit(c, fixed={"structure": 5.0}) for c in curves]
    # One τD from all curves is better determined than any curve's own.
    assert shared.stderr < min(r.params["tau_d_s"].stderr for r in alone)
    for n, result in zip(ns, both.results):
        assert result.params["tau_d_s"] == shared
        assert not result.params["n"].shared
        assert abs(result.params["n"].value - n) < 3 * result.params["n"].stderr
    assert sum(r.dof for r in both.results) == pytest.approx(3 * LAGS.size - 4)
    assert both.chi2_red == pytest.approx(1.0, abs=0.3)


# --- on simulated diffusion -------------------------------------------------------------------------------------

# 2000 τD of one molecule in the focus: short enough for 100 seeds, long enough that the fits stay nearly linear.
DIFFUSION = DiffusionPlan(n=1.0, tau_d_s=1e-4, structure=3.0, brightness_hz=1e6, duration_s=0.2, detectors=2,
                          step_s=2e-5, box_w0=10.0)


def test_fits_of_simulated_diffusion_cover_the_truth() -> None:
    """Trace → cross-correlation with segment errors → fit: N and τD within ±1 stderr in 68 % of seeds.

    The lags' errors are correlated, so only the segments' errors can be
    calibrated; the box's constant offset is fitted, and lags stop at 20 τD,
    before the box's periodic images.
    """
    hits: dict[str, list[bool]] = {"n": [], "tau_d_s": []}
    offsets = []
    for seed in SEEDS:
        trace = diffusion_counts(DIFFUSION, seed=seed)
        g = correlate(trace.counts[0], trace.counts[1], bin_s=trace.bin_s, segments=20)
        result = fit(g, fixed={"structure": trace.truth.structure}, free=("offset",), lag_range_s=(0, 2e-3))
        assert result.errors == "segments"
        offsets.append(result.params["offset"].value)
        truth = {"n": trace.truth.n, "tau_d_s": trace.truth.tau_d_s}
        for name, found in hits.items():
            p = result.params[name]
            found.append(abs(p.value - truth[name]) <= p.stderr)
    for name, found in hits.items():
        assert 58 <= coverage(found) <= 78, (name, coverage(found))
    # The fitted offset is the box's −1/M (−0.7 % of G(0) here), to its standard error over the seeds.
    assert abs(np.mean(offsets) - trace.truth.offset) < 3 * np.std(offsets) / np.sqrt(len(offsets))


def test_segment_errors_need_segments() -> None:
    with pytest.raises(ValueError, match="segment curves"):
        fit(curve(), errors="segments")
    with pytest.raises(ValueError, match="errors must be one of"):
        fit(curve(), errors="bootstrap")
    # Segments spread like the sigma they came with: the same errors as the Jacobian's, to their own noise.
    rng = np.random.default_rng(3)
    exact = model_g("3d", LAGS, **TRUTH)
    rows = exact + rng.normal(0, 1e-3 * np.sqrt(40), (40, LAGS.size))
    data = Correlation(LAGS, rows.mean(axis=0), np.full(LAGS.size, 1e-3), segments=40, segment_g=rows)
    by_segments = fit(data, fixed={"structure": 5.0})
    by_jacobian = fit(data, fixed={"structure": 5.0}, errors="jacobian")
    assert (by_segments.errors, by_jacobian.errors) == ("segments", "jacobian")
    for name in ("n", "tau_d_s"):
        assert by_segments.params[name].value == by_jacobian.params[name].value
        assert by_segments.params[name].stderr == pytest.approx(by_jacobian.params[name].stderr, rel=0.35)
