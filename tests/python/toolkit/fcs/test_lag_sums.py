"""The compiled lag sums behind fcs.correlate: exact integer sums on every path, the curves they give
against numpy's floating-point curves, the multi-tau segments' alignment, and the library's loading."""
import os
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools.fcs import _native, correlate, multi_tau_lag_bins


@pytest.fixture
def library() -> _native.LagSums:
    loaded = _native.lag_sums_library()
    if loaded is None:
        pytest.skip("the toolkit's compiled library is not built (it comes with the wheel)")
    return loaded


def definition(x: npt.NDArray[Any], y: npt.NDArray[Any], k: int) -> int:
    return int(np.dot(x[:len(x) - k].astype(np.int64), y[k:].astype(np.int64))) if k < len(x) else 0


@pytest.mark.parametrize(("width", "high"), [(np.int16, 9), (np.int16, 32767), (np.int32, 100_000)])
def test_every_path_sums_exactly(library: _native.LagSums, width: Any, high: int) -> None:
    rng = np.random.default_rng(high)
    n, parts = 5003, 4
    piece = n // parts
    x = rng.integers(0, high + 1, n).astype(width)
    y = rng.integers(0, high + 1, n).astype(width)
    lags = np.array([0, 1, 15, 16, 17, 700, piece - 1, piece, 3000, n - 1, n, n + 5], dtype=np.int64)
    paths = [path for path in (_native.SCALAR, _native.AVX2, _native.BEST) if library.usable(path)]
    for path in paths:
        result = library.sums(x, y, lags, piece, parts, path=path)
        assert result is not None
        whole, segments = result
        assert whole.tolist() == [definition(x, y, int(k)) for k in lags], path
        for s in range(parts):
            part = slice(s * piece, (s + 1) * piece)
            assert segments[s].tolist() == [definition(x[part], y[part], int(k)) for k in lags], (path, s)


def test_sums_that_could_overflow_are_declined(library: _native.LagSums) -> None:
    big = np.full(8, 2 ** 31 - 1, dtype=np.int32)
    assert library.sums(big, big, np.array([0])) is None
    with pytest.raises(TypeError, match="int16 or int32"):
        library.sums(big, big.astype(np.int16), np.array([0]))


def numpy_only(call: Any) -> Any:
    os.environ[_native.DISABLE_VARIABLE] = "1"
    try:
        return call()
    finally:
        del os.environ[_native.DISABLE_VARIABLE]


@pytest.mark.parametrize("lags", ["multi-tau", "module", [-40e-6, -1e-6, 0.0, 2e-6, 9e-6, 0.5]])
@pytest.mark.parametrize("scale", [1, 5000])
@pytest.mark.parametrize("cross", [False, True])
def test_compiled_curves_equal_numpys(library: _native.LagSums, lags: Any, scale: int, cross: bool) -> None:
    # Counts of 5000 times a Poisson draw take the 32-bit path; every lag of multi-tau's last levels does.
    rng = np.random.default_rng(scale)
    a = rng.poisson(1.5, 30_000) * scale
    b: Optional[npt.NDArray[np.int64]] = rng.poisson(0.5, 30_000) * scale if cross else None
    compiled = correlate(a, b, bin_s=1e-6, lags=lags)
    plain = numpy_only(lambda: correlate(a, b, bin_s=1e-6, lags=lags))
    assert compiled.segment_g is not None
    assert plain.segment_g is not None
    assert np.array_equal(np.isnan(compiled.g), np.isnan(plain.g))
    assert np.array_equal(np.isnan(compiled.segment_g), np.isnan(plain.segment_g))
    assert np.nanmax(np.abs(compiled.g - plain.g)) <= 1e-12
    assert np.nanmax(np.abs(compiled.segment_g - plain.segment_g)) <= 1e-12
    assert np.allclose(compiled.sigma, plain.sigma, rtol=1e-9, atol=0, equal_nan=True)


@pytest.mark.parametrize("native", [True, False])
def test_multi_tau_segments_are_whole_bins_of_their_last_level(native: bool) -> None:
    # 10 segments of 20 001 // 10 = 2000 bins; with m = 8 their last level is 7, so each is 1920 bins long.
    trace = np.random.default_rng(2).poisson(3.0, 20_001)
    trace[4 * 1920:5 * 1920] = 0  # the fifth segment holds no photons

    def run() -> Any:
        return correlate(trace, bin_s=1e-6, m=8)

    curve = run() if native else numpy_only(run)
    own = multi_tau_lag_bins(1920, 8)
    held = np.isin(np.rint(curve.lag_s * 1e6), own)
    assert curve.segment_g is not None
    for s in (0, 9):
        alone = correlate(trace[s * 1920:(s + 1) * 1920], bin_s=1e-6, m=8, segments=0)
        assert np.allclose(curve.segment_g[s, held], alone.g, rtol=0, atol=1e-12)
        assert np.isnan(curve.segment_g[s, ~held]).all()
    assert np.isnan(curve.segment_g[4]).all()


def test_the_library_loads_from_the_folder_the_environment_names(library: _native.LagSums, tmp_path: Path,
                                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    empty, build = tmp_path / "empty", tmp_path / "build"
    empty.mkdir()
    build.mkdir()
    monkeypatch.setenv(_native.FOLDER_VARIABLE, str(empty))
    assert _native.lag_sums_library() is None
    (build / library.path.name).write_bytes(library.path.read_bytes())
    monkeypatch.setenv(_native.FOLDER_VARIABLE, str(build))
    loaded = _native.lag_sums_library()
    assert loaded is not None
    assert loaded.path.parent.resolve() == build.resolve()
    monkeypatch.setenv(_native.DISABLE_VARIABLE, "1")
    assert _native.lag_sums_library() is None
