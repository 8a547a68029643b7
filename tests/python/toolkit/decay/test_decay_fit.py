"""Decay fits recover the simulated truth, by every model and method, and refuse bad input."""
from typing import Optional, Union

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools import decay
from tyvo_tools.simulate import SimulatedDecay, simulate_decay

PERIOD_NS = 25.0
IRF_DELAY_NS, IRF_FWHM_NS = 2.0, 0.5


def simulated(lifetimes_ns: tuple[float, ...], amplitudes: tuple[float, ...], photons: int,
              seed: int = 1, background: float = 2.0) -> SimulatedDecay:
    return simulate_decay(lifetimes_ns, amplitudes, photons=photons, period_ns=PERIOD_NS, background=background,
                          seed=seed, irf_delay_ns=IRF_DELAY_NS, irf_fwhm_ns=IRF_FWHM_NS)


def scatter_reference(photons: int = 2_000_000) -> npt.NDArray[np.int64]:
    return simulate_decay([0.0], photons=photons, period_ns=PERIOD_NS, seed=99, irf_delay_ns=IRF_DELAY_NS,
                          irf_fwhm_ns=IRF_FWHM_NS).counts


def fitted(sim: SimulatedDecay, irf: Union[str, npt.NDArray[np.int64], None], method: str = "poisson",
           **options: Optional[float]) -> decay.DecayFit:
    truth = sim.truth
    return decay.fit(sim.counts, truth.bin_ns, components=len(truth.lifetimes_ns), irf=irf, method=method,
                     period_ns=truth.period_ns, **options)  # type: ignore[arg-type]


CASES = [  # lifetimes, amplitudes, photons
    ((3.0,), (1.0,), 100_000),
    ((0.8, 3.5), (0.6, 0.4), 300_000),
    ((0.5, 2.0, 6.0), (0.4, 0.3, 0.3), 1_000_000),
]


@pytest.mark.parametrize("method", decay.METHODS)
@pytest.mark.parametrize("irf_kind", ["gaussian", "measured", "tail"])
@pytest.mark.parametrize(("lifetimes", "amplitudes", "photons"), CASES)
def test_fits_recover_the_truth(lifetimes: tuple[float, ...], amplitudes: tuple[float, ...], photons: int,
                                irf_kind: str, method: str) -> None:
    sim = simulated(lifetimes, amplitudes, photons)
    irf = {"gaussian": "gaussian", "measured": scatter_reference(), "tail": None}[irf_kind]
    result = fitted(sim, irf, method)
    truth = np.array(lifetimes)
    assert result.converged
    assert result.components == len(lifetimes)
    assert np.all(np.abs(result.lifetimes_ns - truth) < 4 * result.lifetimes_ns_stderr + 0.002 * truth)
    assert 0.85 < result.chi2_red < 1.3
    if irf_kind != "tail":  # a tail fit's amplitudes refer to its own time origin
        assert np.all(np.abs(result.fractions - amplitudes) < 4 * result.fractions_stderr + 0.002)
        sigma = result.tau_intensity_ns_stderr
        assert abs(result.tau_intensity_ns - sim.truth.tau_intensity_ns) < 4 * sigma
        assert abs(result.tau_amplitude_ns - sim.truth.tau_amplitude_ns) < 4 * result.tau_amplitude_ns_stderr
        if method == "poisson":  # least squares weighted by the counts takes a low background too low
            assert abs(result.background - 2.0) < 4 * result.background_stderr
    if irf_kind == "gaussian":
        assert result.irf_fwhm_ns is not None
        assert abs(result.shift_ns - IRF_DELAY_NS) < 0.02
        assert abs(result.irf_fwhm_ns - IRF_FWHM_NS) < 0.05
    if irf_kind == "measured":
        assert abs(result.shift_ns) < 0.02


def test_result_curves_describe_the_fit() -> None:
    sim = simulated((2.0,), (1.0,), 50_000)
    result = fitted(sim, None)
    first, stop = result.fit_range
    assert first > int(np.argmax(sim.counts))
    assert stop == 256
    assert np.all(np.isnan(result.model[:first]))
    assert np.all(np.isnan(result.residuals[:first]))
    inside = sim.counts[first:stop]
    assert np.allclose(result.residuals[first:stop], (inside - result.model[first:stop])
                       / np.sqrt(result.model[first:stop]))
    assert result.photons == int(inside.sum())
    assert result.times_ns[1] == pytest.approx(sim.truth.bin_ns)
    assert result.fractions.tolist() == [1.0]
    assert result.fractions_stderr.tolist() == [0.0]
    with pytest.raises(ValueError, match="read-only"):
        result.lifetimes_ns[0] = 1.0
    reconvolved = fitted(sim, "gaussian", "wls")
    assert (reconvolved.method, reconvolved.model_kind, reconvolved.fit_range) == ("wls", "gaussian", (0, 256))
    assert np.all(np.isfinite(reconvolved.model))
    assert np.all(np.isfinite(reconvolved.residuals))
    assert str(reconvolved).startswith("gaussian fit (wls), χ²_red")


def test_fixed_parameters_stay_as_given() -> None:
    sim = simulated((2.0,), (1.0,), 100_000, background=0.0)
    result = fitted(sim, "gaussian", shift_ns=2.0, irf_fwhm_ns=0.5, background=0.0)
    assert (result.shift_ns, result.irf_fwhm_ns, result.background) == (2.0, 0.5, 0.0)
    assert result.shift_ns_stderr == result.background_stderr == result.irf_fwhm_ns_stderr == 0.0
    assert abs(result.lifetimes_ns[0] - 2.0) < 4 * result.lifetimes_ns_stderr[0]


def test_incomplete_decay_needs_the_period() -> None:
    # A 10 ns decay at 25 ns leaves 8 % of each pulse's photons to the next periods.
    sim = simulated((10.0,), (1.0,), 500_000, seed=3, background=0.0)
    truth = sim.truth
    periodic = decay.fit(sim.counts, truth.bin_ns, irf="gaussian", period_ns=truth.period_ns)
    assert abs(periodic.lifetimes_ns[0] - 10.0) < 4 * periodic.lifetimes_ns_stderr[0]
    single = decay.fit(sim.counts, truth.bin_ns, irf="gaussian")
    assert single.chi2_red > 2 * periodic.chi2_red


def test_lifetimes_follow_the_bin_width() -> None:
    """The module's nanoseconds (bins of T/256 × 255/256) would give lifetimes 0.39 % short of the axis fitted on."""
    from tyvo_tools.words import micro_times_ns

    sim = simulated((3.0,), (1.0,), 100_000)
    assert sim.truth.bin_ns == decay.bin_width_ns(PERIOD_NS)
    drawn = fitted(sim, "gaussian")
    module_bin_ns = float(micro_times_ns(np.ones(1), PERIOD_NS)[0])
    module = decay.fit(sim.counts, module_bin_ns, irf="gaussian", period_ns=256 * module_bin_ns)
    assert module.lifetimes_ns[0] == pytest.approx(drawn.lifetimes_ns[0] * 255 / 256, rel=1e-6)


def test_axis_is_the_words_axis() -> None:
    from tyvo_tools.words import micro_times_ns

    axis = decay.time_axis_ns(12.5)
    # The same bins as the module's decoding, at 256/255 of its nanoseconds: 256 bins span the period.
    assert np.allclose(axis * 255 / 256, micro_times_ns(np.arange(256), 12.5), rtol=1e-15, atol=0)
    assert decay.bin_width_ns(12.5) == axis[1] == 12.5 / 256
    with pytest.raises(ValueError, match="positive"):
        decay.bin_width_ns(0.0)


GOOD = simulated((2.0,), (1.0,), 20_000, seed=5).counts
BIN_NS = PERIOD_NS / 256


@pytest.mark.parametrize(("counts", "options", "error", "match"), [
    (np.zeros(256), {}, ValueError, "no counts"),
    (-GOOD, {}, ValueError, "non-negative"),
    (np.where(np.arange(256) == 3, np.nan, GOOD), {}, ValueError, "finite"),
    (GOOD.reshape(16, 16), {}, ValueError, "one histogram"),
    (np.array(["a"] * 256), {}, TypeError, "numbers"),
    (GOOD, {"components": 0}, ValueError, "1, 2 or 3"),
    (GOOD, {"components": 4}, ValueError, "1, 2 or 3"),
    (GOOD, {"components": 2.0}, ValueError, "1, 2 or 3"),
    (GOOD, {"method": "chi2"}, ValueError, "method"),
    (GOOD, {"irf": GOOD[:128]}, ValueError, "128 bins but the decay 256"),
    (GOOD, {"irf": np.zeros(256)}, ValueError, "no counts"),
    (GOOD, {"irf": "lorentzian"}, ValueError, "gaussian"),
    (GOOD, {"period_ns": 10.0}, ValueError, "shorter than the histogram"),
    (GOOD, {"bin_ns": 0.0}, ValueError, "bin width"),
    (GOOD, {"start_bin": 250, "stop_bin": 253}, ValueError, "too few"),
    (GOOD, {"start_bin": 30, "stop_bin": 20}, ValueError, "no range"),
    (GOOD, {"lifetimes_ns": [1.0, 2.0]}, ValueError, "starting lifetimes"),
    (GOOD, {"irf": "gaussian", "irf_fwhm_ns": -1.0}, ValueError, "positive"),
    (GOOD, {"background": -1.0}, ValueError, "non-negative"),
])
def test_bad_input_is_refused(counts: npt.NDArray[np.float64], options: dict[str, object],
                              error: type[Exception], match: str) -> None:
    arguments: dict[str, object] = {"bin_ns": BIN_NS, **options}
    with pytest.raises(error, match=match):
        decay.fit(counts, **arguments)  # type: ignore[arg-type]


def test_a_response_on_other_bins_is_refused() -> None:
    counts = decay.DecayHistogram(GOOD.astype(np.float64), decay.bin_width_ns(25.0), 25.0, 0)
    other = counts._replace(bin_ns=decay.bin_width_ns(12.5))
    with pytest.raises(ValueError, match="one time axis"):
        decay.fit(counts, irf=other)
    result = decay.fit(counts, irf=counts._replace(counts=scatter_reference().astype(np.float64)))
    assert result.bin_ns == counts.bin_ns


def test_no_fit_of_an_empty_range() -> None:
    counts: Optional[npt.NDArray[np.float64]] = np.zeros(256)
    assert counts is not None
    counts[:10] = 100.0
    with pytest.raises(ValueError, match="hold no counts"):
        decay.fit(counts, BIN_NS, start_bin=50)
