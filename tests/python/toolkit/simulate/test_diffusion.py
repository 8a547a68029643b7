"""Diffusion through a Gaussian focus: the traces' correlation is the ground truth's curve."""
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools.simulate import DiffusionPlan, diffusion_counts, diffusion_photons


def cross_g(a: npt.NDArray[Any], b: npt.NDArray[Any], lags: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """G(k bins) of two count traces, each lag over the bins it overlaps (FFT, no segments)."""
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    size = len(a)
    fa = np.fft.rfft(a - a.mean(), 2 * size)
    fb = np.fft.rfft(b - b.mean(), 2 * size)
    products = np.fft.irfft(np.conj(fa) * fb, 2 * size)[:size] / np.arange(size, 0, -1)
    return np.asarray(products[lags] / (a.mean() * b.mean()), dtype=np.float64)


@pytest.mark.parametrize(("triplet_fraction", "background_hz"), [(0.0, 0.0), (0.3, 0.0), (0.0, 50e3)])
def test_binned_correlation_is_the_truths_curve(triplet_fraction: float, background_hz: float) -> None:
    plan = DiffusionPlan(n=1.5, tau_d_s=1e-4, structure=4.0, brightness_hz=400e3, duration_s=0.3, detectors=2,
                         step_s=1e-5, triplet_fraction=triplet_fraction, tau_triplet_s=2e-5,
                         background_hz=background_hz)
    trace = diffusion_counts(plan, seed=11)
    assert trace.counts.shape == (2, 30000)
    assert trace.bin_s == 1e-5
    truth = trace.truth
    assert truth.n == pytest.approx(1.5, abs=0.01)
    assert truth.tau_d_s == 1e-4
    # Mean rate: N molecules × brightness × (1 − T) / 2^(3/2) (the profile's mean over V_eff) + background.
    expected_hz = truth.n * 400e3 * (1 - triplet_fraction) / 2**1.5 + background_hz
    assert trace.counts.sum() / plan.duration_s == pytest.approx(expected_hz, rel=0.1)
    lags = np.arange(1, 301)
    deviation = cross_g(trace.counts[0], trace.counts[1], lags) - truth.expected_g(lags * trace.bin_s)
    # Lag windows around the blinking, τD and the tail; 3000 τD leave ~5 % of G(0) of slow number
    # fluctuations, while a wrong τD, N, blinking or background factor would be off by 20 % or more.
    windows = [deviation[a:b].mean() for a, b in ((0, 2), (2, 6), (6, 20), (20, 60), (60, 300))]
    np.testing.assert_allclose(windows, 0.0, atol=0.1 * float(truth.expected_g(0.0)))


def test_photons_are_the_binned_trace_in_time() -> None:
    plan = DiffusionPlan(n=1.0, tau_d_s=1e-4, brightness_hz=300e3, duration_s=0.2, detectors=2, step_s=5e-6,
                         lifetime_ns=1.5)
    photons = diffusion_photons(plan, seed=4)
    assert len(photons.times_ns) == len(photons.micro_bins) == 2
    for times, micro in zip(photons.times_ns, photons.micro_bins):
        assert times.dtype == np.float64
        assert micro.dtype == np.int64
        assert len(times) == len(micro)
        assert np.all(np.diff(times) >= 0)
        assert times[0] >= 0
        assert times[-1] < 0.2e9
        assert micro.min() >= 0
        assert micro.max() <= 255
    # The decay (1.5 ns behind a 1 ns response) shows in the micro times: mean delay 2.5 ns of 12.5.
    mean_ns = np.concatenate(photons.micro_bins).mean() * photons.period_ns / 256
    assert mean_ns == pytest.approx(2.5, abs=0.1)
    bins = [np.bincount((t // 5e3).astype(np.int64), minlength=40000)[:40000] for t in photons.times_ns]
    lags = np.array([1, 5, 20, 60])
    truth = photons.truth
    np.testing.assert_allclose(cross_g(bins[0], bins[1], lags), truth.expected_g(lags * 5e-6),
                               atol=0.08 * float(truth.expected_g(0.0)))


def test_same_seed_same_trace_and_bad_plans_refused() -> None:
    plan = DiffusionPlan(duration_s=0.01)
    np.testing.assert_array_equal(diffusion_counts(plan, seed=3).counts, diffusion_counts(plan, seed=3).counts)
    bad_plans: list[tuple[dict[str, Any], str]] = [({"n": 0.0}, "n must be"), ({"detectors": 3}, "detectors"),
                         ({"triplet_fraction": 1.0}, "triplet_fraction"), ({"box_w0": 3.0}, "at least 6"),
                         ({"background_hz": -1.0}, "background_hz"), ({"step_s": 2.0}, "step_s")]
    for bad, message in bad_plans:
        with pytest.raises(ValueError, match=message):
            DiffusionPlan(duration_s=0.01, **bad)
