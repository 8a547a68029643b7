"""Binned correlation against independent accounts: the module's stored calculation, multipletau, the
definition on small traces, and the spread of many independent traces for the standard errors."""
import json
import struct
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest

from acquired_files import BIN_US, FCS_PAIRS, AcquiredFiles
from tyvo_tools import files
from tyvo_tools.fcs import correlate, module_lag_bins, multi_tau_lag_bins, segment_sigma
from tyvo_tools.words import MARKER_CODES


@pytest.fixture
def multipletau() -> Any:
    """The field's multiple-tau correlator, the account multi-tau curves are checked against (a test-only install)."""
    return pytest.importorskip("multipletau")


def poisson_traces(bins: int, seed: int, correlation_bins: float = 20.0) -> tuple[npt.NDArray[np.int64], ...]:
    """Two channels sharing a telegraph fluctuation, so cross-correlations are not zero."""
    rng = np.random.default_rng(seed)
    state = np.cumsum(rng.random(bins) < 1.0 / (2.0 * correlation_bins)) % 2
    rate = 2.0 * (1.0 + 0.5 * state)
    return rng.poisson(rate), rng.poisson(0.5 * rate)


def intensity_file(path: Path, traces: list[npt.NDArray[Any]], bin_width_us: int) -> Path:
    header = json.dumps({"channels": list(range(len(traces))), "bin_width_micros": bin_width_us,
                         "laser_period_ns": 25.0}).encode()
    records = np.zeros(len(traces[0]), dtype=[("time_ns", "<f8"), ("counts", "<u4", (len(traces),))])
    records["time_ns"] = np.arange(len(traces[0])) * bin_width_us * 1000.0
    records["counts"] = np.stack(traces, axis=1)
    path.write_bytes(b"IT02" + struct.pack("<I", len(header)) + header + records.tobytes())
    return path


def test_module_lags_equal_the_modules_stored_calculation(acquired_files: AcquiredFiles) -> None:
    stored = json.loads(acquired_files.fcs_calculation.read_text())
    trace_bins = len(files.open_file(acquired_files.intensity_data).records)
    lags = np.asarray(stored["lag_index"])
    assert np.array_equal(module_lag_bins(BIN_US), lags)
    reached = lags < trace_bins
    for (first, second), curves in stored["g2_correlations"]:
        curve = correlate(acquired_files.intensity_data, channels=(first, second), lags="module")
        assert np.allclose(curve.lag_s, lags * BIN_US * 1e-6, rtol=1e-15)
        assert np.max(np.abs(curve.g[reached] - np.asarray(curves[0])[reached])) <= 1e-12
        assert np.isnan(curve.g[~reached]).all()  # the module stores 0.0 where no bin pair reaches
    assert sorted(tuple(pair) for pair, _ in stored["g2_correlations"]) == sorted(FCS_PAIRS)


@pytest.mark.parametrize(("bins", "m"), [(1000, 16), (12_345, 8), (1 << 16, 16), (777, 4), (64, 2)])
def test_multi_tau_equals_multipletau(multipletau: Any, bins: int, m: int) -> None:
    a, b = poisson_traces(bins, seed=bins)
    auto = correlate(a, bin_s=1e-6, m=m, segments=0)
    expected = multipletau.autocorrelate(a.astype(np.float64), m=m, normalize=True)
    assert np.array_equal(np.rint(auto.lag_s * 1e6), expected[:, 0])
    assert np.max(np.abs(auto.g - expected[:, 1])) <= 1e-9
    # multipletau delays its first argument: its correlate(b, a) is our correlate(a, b).
    cross = correlate(a, b, bin_s=1e-6, m=m, segments=0)
    expected = multipletau.correlate(b.astype(np.float64), a.astype(np.float64), m=m, normalize=True)
    assert np.max(np.abs(cross.g - expected[:, 1].real)) <= 1e-9


def test_lags_follow_multipletau_for_every_length(multipletau: Any) -> None:
    for bins in range(8, 600, 7):
        for m in (2, 4, 8):
            if bins >= 2 * m:
                trace = poisson_traces(bins, seed=1)[0] + 1
                expected = multipletau.autocorrelate(trace.astype(np.float64), m=m, normalize=True)[:, 0]
                assert multi_tau_lag_bins(bins, m).tolist() == expected.astype(int).tolist(), (bins, m)


def test_explicit_lags_follow_the_definition() -> None:
    # a = b = [1, 3]: mean 2; lag 0 gives (1 + 1) / (2 × 4), lag 1 gives -1 / (1 × 4); lag 2 is past the end.
    curve = correlate([1, 3], bin_s=1e-3, lags=[0.0, 1e-3, 2e-3], segments=0)
    assert curve.g[:2].tolist() == [0.25, -0.25]
    assert np.isnan(curve.g[2])
    # A negative lag delays a instead of b.
    a, b = poisson_traces(5000, seed=3)
    forward = correlate(b, a, bin_s=1e-6, lags=[0.0, 3e-6, 40e-6], segments=0)
    backward = correlate(a, b, bin_s=1e-6, lags=[-0.0, -3e-6, -40e-6], segments=0)
    assert np.allclose(forward.g, backward.g, rtol=1e-12, atol=0)
    by_hand = np.dot(a[:-3] - a.mean(), b[3:] - b.mean()) / (4997 * a.mean() * b.mean())
    assert correlate(a, b, bin_s=1e-6, lags=[3e-6], segments=0).g[0] == pytest.approx(by_hand, rel=1e-12)


def test_files_give_the_traces_they_hold(tmp_path: Path) -> None:
    a, b = poisson_traces(4000, seed=4)
    path = intensity_file(tmp_path / "trace.bin", [a, b], bin_width_us=10)
    from_file = correlate(path, channels=(0, 1))
    assert from_file.lag_s[1] == pytest.approx(10e-6)
    assert np.array_equal(from_file.g, correlate(a, b, bin_s=10e-6).g, equal_nan=True)
    # Twice the file's bin width sums its bins in pairs.
    coarse = correlate(path, channels=(1, 1), bin_s=20e-6, segments=0)
    assert np.array_equal(coarse.g, correlate(b.reshape(-1, 2).sum(axis=1), bin_s=20e-6, segments=0).g)
    assert from_file.label == "ch 0 × ch 1 of trace.bin"
    assert from_file.mean_a_hz == pytest.approx(a.mean() / 10e-6)


def test_a_time_tagger_file_is_binned_on_the_fly(tmp_path: Path) -> None:
    rng = np.random.default_rng(6)
    times = np.sort(rng.uniform(0, 1e7, 30_000))  # ns
    codes = rng.integers(0, 2, len(times)).astype(np.uint8)
    codes[::97] = MARKER_CODES["P"]  # markers are no photons
    records = np.zeros(len(times), dtype=[("code", "u1"), ("time_ns", "<f8")])
    records["code"], records["time_ns"] = codes, times
    header = b'{"channels":[0,1]}'
    path = tmp_path / "tags.itt"
    path.write_bytes(b"ITT1" + struct.pack("<I", len(header)) + header + records.tobytes())
    curve = correlate(path, channels=(1, 0), bin_s=1e-6, segments=0)
    bins = int(times[-1] // 1000)
    kept = times < bins * 1000

    def trace(code: int) -> npt.NDArray[np.int64]:
        return np.bincount((times[kept & (codes == code)] // 1000).astype(int), minlength=bins)

    assert np.array_equal(curve.g, correlate(trace(1), trace(0), bin_s=1e-6, segments=0).g, equal_nan=True)


def test_standard_errors_match_the_spread_of_independent_traces() -> None:
    curves = [correlate(poisson_traces(20_000, seed)[0], bin_s=1e-6, m=8) for seed in range(120)]
    g = np.array([curve.g for curve in curves])
    sigma = np.array([curve.sigma for curve in curves])
    held = np.isfinite(sigma).all(axis=0)
    assert held[:20].all()
    # Lag by lag, the mean reported error agrees with the actual scatter of G to within 20 %, up to an
    # eighth of a segment (2000 bins here); beyond, a segment's G rests on fewer products than the whole
    # trace's and the errors come out larger, never smaller.
    ratio = np.mean(sigma[:, held], axis=0) / np.std(g[:, held], axis=0, ddof=1)
    assert np.all(ratio > 0.8), ratio
    held &= curves[0].lag_s <= 250e-6
    ratio = np.mean(sigma[:, held], axis=0) / np.std(g[:, held], axis=0, ddof=1)
    assert np.all((ratio > 0.8) & (ratio < 1.2)), ratio
    # Lags a segment cannot hold have no error.
    assert np.isnan(curves[0].sigma[curves[0].lag_s > 2000e-6]).all()


def test_segment_sigma_is_the_standard_error_of_the_segment_mean() -> None:
    values = np.array([[1.0, 2.0, 5.0], [3.0, 2.0, np.nan], [5.0, 2.0, np.nan]])
    assert segment_sigma(values)[:2].tolist() == pytest.approx([np.std([1, 3, 5], ddof=1) / np.sqrt(3), 0.0])
    assert np.isnan(segment_sigma(values)[2])


@pytest.mark.parametrize(("args", "kwargs", "message"), [
    (([],), {"bin_s": 1e-6}, "empty"),
    (([0, 0, 0, 0],), {"bin_s": 1e-6, "lags": [0.0], "segments": 0}, "holds no photons"),
    (([1, 2, 3], [1, 2]), {"bin_s": 1e-6}, "differ in length"),
    (([1, 2, 3],), {}, "bin_s is needed"),
    (([1, 2, 3],), {"bin_s": -1.0}, "positive"),
    (([1, -2, 3],), {"bin_s": 1.0}, "negative"),
    (([1, 2, 3],), {"bin_s": 1e-6, "lags": "linear"}, "multi-tau"),
    (([1, 2, 3],), {"bin_s": 1e-6, "lags": [1.5e-6]}, "not a whole number of bins"),
    (([1, 2, 3],), {"bin_s": 5e-6, "lags": "module"}, "1, 10, 100 and 1000 µs"),
    ((np.ones(100),), {"bin_s": 1e-6, "m": 16}, "too short"),
    ((np.ones(100),), {"bin_s": 1e-6, "m": 3}, "even"),
    (([[1, 2], [3, 4]],), {"bin_s": 1e-6}, "one-dimensional"),
])
def test_bad_input_is_refused_clearly(args: tuple[Any, ...], kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        correlate(*args, **kwargs)


def test_file_errors_name_the_file(tmp_path: Path, acquired_files: AcquiredFiles) -> None:
    path = intensity_file(tmp_path / "trace.bin", [np.ones(64, dtype=np.int64)], bin_width_us=1)
    with pytest.raises(ValueError, match="no channel 3"):
        correlate(path, channels=(0, 3))
    with pytest.raises(ValueError, match="not a whole multiple"):
        correlate(path, bin_s=1.5e-6)
    with pytest.raises(ValueError, match="intensity data or a time-tagger file"):
        correlate(acquired_files.by_kind[files.SPECTROSCOPY])
