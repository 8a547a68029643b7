"""Photon correlation: each lag is the binned correlation of the same photons at its width, to float error.

The reference bins the photons with numpy and applies the definition directly, lag by lag; the inputs
are correlated streams with duplicate arrival steps, so merged bins and zero lags are exercised.
"""
import json
import struct
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools import fcs
from tyvo_tools.files import FileFormatError, read_photon_hdf5, write_photon_hdf5
from tyvo_tools.words import micro_times_ns

Floats = npt.NDArray[np.float64]
STEPS = 2_000_000  # 1 ns steps: a 2 ms measurement


def telegraph_photons(seed: int, count: int = 40_000, switch_steps: float = 20_000.0) -> tuple[Floats, Floats]:
    """Two streams (ns, on the 1 ns grid) whose rates share a telegraph fluctuation, so G is well above noise."""
    rng = np.random.default_rng(seed)
    coarse = STEPS // 1000
    state = np.cumsum(rng.random(coarse) < 1000.0 / switch_steps) % 2
    rate = np.repeat(0.2 + 0.8 * state, 1000)
    streams = []
    for _ in range(2):
        steps = rng.choice(STEPS, size=count, p=rate / rate.sum())
        streams.append(np.sort(steps).astype(np.float64))
    return streams[0], streams[1]


def binned_traces(a: Floats, b: Floats, width: int, steps: int, weights_a: Optional[Floats] = None,
                  weights_b: Optional[Floats] = None) -> tuple[Floats, Floats]:
    """Both streams binned at `width` over the whole bins of `steps` time steps (weighted: sums of weights)."""
    bins = steps // width
    ia, ib = a.astype(np.int64) // width, b.astype(np.int64) // width
    ta = np.bincount(ia[ia < bins], weights=None if weights_a is None else weights_a[ia < bins], minlength=bins)
    tb = np.bincount(ib[ib < bins], weights=None if weights_b is None else weights_b[ib < bins], minlength=bins)
    return ta.astype(np.float64), tb.astype(np.float64)


def trace_g(ta: Floats, tb: Floats, k: int) -> float:
    """The definition: mean-subtracted products over the overlap of n − |k| bins, means over all n bins."""
    bins = len(ta)
    da, db = ta - ta.mean(), tb - tb.mean()
    product = da[:bins - k] @ db[k:] if k >= 0 else da[-k:] @ db[:bins + k]
    return float(product / (bins - abs(k)) / (ta.mean() * tb.mean()))


def binned_g(a: Floats, b: Floats, lag: int, width: int, steps: int) -> float:
    return trace_g(*binned_traces(a, b, width, steps), lag // width)


def reference(a: Floats, b: Floats, lags_s: Any, widths_s: Any, steps: int, **weights: Any) -> Floats:
    lags, widths = np.rint(np.asarray(lags_s) * 1e9).astype(int), np.rint(np.asarray(widths_s) * 1e9).astype(int)
    values = np.empty(len(lags))
    for width in np.unique(widths):
        ta, tb = binned_traces(a, b, int(width), steps, **weights)
        for at in np.flatnonzero(widths == width):
            values[at] = trace_g(ta, tb, int(lags[at] // width))
    return values


@pytest.fixture(scope="module")
def streams() -> tuple[Floats, Floats]:
    return telegraph_photons(3)


MULTI_TAU = fcs.photon_lags(1e-9, 1e-4, per_level=4)
SIGNED = (np.arange(-40, 41) * 1e-9, np.ones(81) * 1e-9)
COARSE_SIGNED = (np.arange(-6, 7) * 5e-7, np.ones(13) * 5e-7)


@pytest.mark.parametrize("auto", [True, False], ids=["auto", "cross"])
@pytest.mark.parametrize("grid", [MULTI_TAU, SIGNED, COARSE_SIGNED], ids=["multi-tau", "signed", "coarse-signed"])
def test_each_lag_is_the_binned_correlation_at_its_width(streams: Any, auto: bool, grid: Any) -> None:
    a, b = streams
    if auto:
        b = a
    lags, widths = grid
    curve = fcs.correlate_photons(a, None if auto else b, lags_s=lags, widths_s=widths, resolution_s=1e-9)
    steps = int(max(a[-1], b[-1])) + 1
    expected = reference(a, b, lags, widths, steps)
    np.testing.assert_allclose(curve.g, expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(curve.lag_s, lags, rtol=1e-12)
    assert curve.g[np.argmin(np.abs(lags - 2e-6))] > 0.1  # the telegraph's correlation shows


def test_negative_lags_delay_a(streams: Any) -> None:
    a, b = streams
    lags = np.arange(-20, 21) * 1e-7
    forward = fcs.correlate_photons(a, b, lags_s=lags, resolution_s=1e-9, duration_s=STEPS * 1e-9)
    backward = fcs.correlate_photons(b, a, lags_s=lags, resolution_s=1e-9, duration_s=STEPS * 1e-9)
    np.testing.assert_allclose(forward.g, backward.g[::-1], rtol=1e-12)


def test_default_widths_are_the_spacing_of_even_lags(streams: Any) -> None:
    a, b = streams
    lags = np.arange(1, 30) * 4e-8
    curve = fcs.correlate_photons(a, b, lags_s=lags, resolution_s=1e-9)
    np.testing.assert_allclose(curve.g, reference(a, b, lags, np.full(29, 4e-8), int(max(a[-1], b[-1])) + 1),
                               rtol=1e-12)


def test_weights_are_summed_in_place_of_counts(streams: Any) -> None:
    a, b = streams
    rng = np.random.default_rng(5)
    wa, wb = rng.uniform(-0.5, 2.0, len(a)), rng.uniform(0.1, 1.0, len(b))
    lags, widths = MULTI_TAU
    weighted = fcs.correlate_photons(a, b, lags_s=lags, widths_s=widths, resolution_s=1e-9,
                                     weights_a=wa, weights_b=wb)
    steps = int(max(a[-1], b[-1])) + 1
    np.testing.assert_allclose(weighted.g, reference(a, b, lags, widths, steps, weights_a=wa, weights_b=wb),
                               rtol=1e-9, atol=1e-12)
    ones = fcs.correlate_photons(a, b, lags_s=lags, widths_s=widths, resolution_s=1e-9,
                                 weights_a=np.ones(len(a)), weights_b=np.ones(len(b)))
    plain = fcs.correlate_photons(a, b, lags_s=lags, widths_s=widths, resolution_s=1e-9)
    np.testing.assert_array_equal(ones.g, plain.g)
    np.testing.assert_array_equal(ones.sigma, plain.sigma)
    assert weighted.mean_a_hz == pytest.approx(wa.sum() / (steps * 1e-9))


def test_sigma_comes_from_each_segment_of_each_width_correlated_alone(streams: Any) -> None:
    a, b = streams
    lags, widths = fcs.photon_lags(1e-9, 2e-5, per_level=4)
    steps = int(max(a[-1], b[-1])) + 1
    curve = fcs.correlate_photons(a, b, lags_s=lags, widths_s=widths, resolution_s=1e-9, segments=3)
    assert curve.segment_g is not None
    assert curve.segment_g.shape == (3, len(lags))
    for number in range(3):
        for at, (lag, width) in enumerate(zip(np.rint(lags * 1e9).astype(int), np.rint(widths * 1e9).astype(int))):
            piece = steps // width // 3 * width  # whole bins of this width, as the binned traces are cut
            start = number * piece
            part_a = a[(a >= start) & (a < start + piece)] - start
            part_b = b[(b >= start) & (b < start + piece)] - start
            assert curve.segment_g[number, at] == pytest.approx(binned_g(part_a, part_b, lag, width, piece),
                                                                 rel=1e-12, abs=1e-12)
    np.testing.assert_array_equal(curve.sigma, fcs.segment_sigma(curve.segment_g))
    assert curve.segments == 3


@pytest.mark.parametrize("width", [1, 64, 5000])
def test_curve_and_sigma_equal_the_binned_correlation_of_the_same_photons(streams: Any, width: int) -> None:
    a, b = streams
    steps = int(max(a[-1], b[-1])) + 1
    bins = steps // width
    ta, tb = (np.bincount(t.astype(np.int64) // width, minlength=bins)[:bins] for t in (a, b))
    lags = np.arange(-12, 13, dtype=np.float64) * (width * 1e-9)
    binned = fcs.correlate(ta, tb, bin_s=width * 1e-9, lags=lags, segments=4)
    photons = fcs.correlate_photons(a, b, lags_s=lags, resolution_s=1e-9, segments=4)
    np.testing.assert_allclose(photons.g, binned.g, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(photons.sigma, binned.sigma, rtol=1e-9, atol=1e-13)


def test_default_lags_are_multi_tau_from_the_resolution_to_a_tenth_of_a_segment(streams: Any) -> None:
    a, _ = streams
    curve = fcs.correlate_photons(a, resolution_s=1e-9, segments=5)
    segment_s = (int(a[-1]) + 1) * 1e-9 / 5
    assert curve.lag_s[0] == pytest.approx(1e-9)
    assert curve.lag_s[-1] <= fcs.MAX_LAG_FRACTION * segment_s < 2 * curve.lag_s[-1]
    assert np.all(np.isfinite(curve.sigma))


def write_time_tagger(path: Path, channels: list[int], period_ns: float, records: list[tuple[int, int, int]]) -> Path:
    """An STT1 file written by hand: (code, micro bin, stamp) per record, times as the module computes them."""
    header = json.dumps({"channels": channels, "laser_period_ns": period_ns}).encode()
    data = np.zeros(len(records), dtype=[("code", "u1"), ("micro_ns", "<f8"), ("macro_ns", "<f8")])
    codes, bins, stamps = (np.array(column) for column in zip(*records))
    data["code"] = codes
    data["micro_ns"] = micro_times_ns(bins, period_ns)
    data["macro_ns"] = stamps.astype(np.float64) * period_ns * 0.99609375
    path.write_bytes(b"STT1" + struct.pack("<I", len(header)) + header + data.tobytes())
    return path


@pytest.fixture
def tagger_file(tmp_path: Path) -> tuple[Path, dict[int, tuple[Any, Any]]]:
    """Channels 0 and 1 (channel 1 listed twice: two records per photon), with P markers between photons."""
    rng = np.random.default_rng(11)
    stamps = np.sort(rng.integers(0, 4_000_000, 6000))
    bins = rng.integers(0, 256, len(stamps))
    channel = rng.integers(0, 2, len(stamps))
    records: list[tuple[int, int, int]] = []
    for stamp, micro, code in zip(stamps.tolist(), bins.tolist(), channel.tolist()):
        records += [(code, micro, stamp)] * (2 if code == 1 else 1)
        if micro < 8:
            records.append((80, micro, stamp))
    path = write_time_tagger(tmp_path / "tags.bin", [0, 1, 1], 12.5, records)
    order = {c: np.argsort(stamps[channel == c] * 256 + bins[channel == c], kind="stable") for c in (0, 1)}
    truth = {c: (stamps[channel == c][order[c]], bins[channel == c][order[c]]) for c in (0, 1)}
    return path, truth


def test_time_tagger_and_photon_hdf5_files_give_the_photons_they_hold(tagger_file: Any, tmp_path: Path) -> None:
    path, truth = tagger_file
    step_ns = float(micro_times_ns(np.ones(1), 12.5)[0])
    h5 = pytest.importorskip("h5py") and write_photon_hdf5(path, tmp_path / "tags.h5")
    for source in (path, h5):
        for channel, (stamps, bins) in truth.items():
            stream = fcs.photon_stream(source, channel)
            assert stream.resolution_ns == step_ns
            assert stream.micro_bins is not None
            np.testing.assert_array_equal(stream.micro_bins, bins)
            np.testing.assert_array_equal(np.rint(stream.times_ns / step_ns), stamps * 256 + bins)
    lags, widths = fcs.photon_lags(step_ns * 1e-9, 1e-5)
    from_file = fcs.correlate_photons(path, channels=(0, 1), lags_s=lags, widths_s=widths)
    from_h5 = fcs.correlate_photons(h5, channels=(0, 1), lags_s=lags, widths_s=widths)
    a, b = ((truth[c][0] * 256 + truth[c][1]) * step_ns for c in (0, 1))
    from_arrays = fcs.correlate_photons(a, b, lags_s=lags, widths_s=widths, resolution_s=step_ns * 1e-9)
    np.testing.assert_array_equal(from_file.g, from_arrays.g)
    np.testing.assert_array_equal(from_h5.g, from_arrays.g)
    assert from_file.label == "ch 0 of tags.bin × ch 1 of tags.bin"


def test_a_file_of_several_channels_needs_one_named(tagger_file: Any) -> None:
    path, _ = tagger_file
    with pytest.raises(ValueError, match="say which"):
        fcs.correlate_photons(path)
    with pytest.raises(ValueError, match="no channel 4"):
        fcs.correlate_photons(path, channels=4)


def test_hdf5_files_without_a_photon_stream_are_refused(tmp_path: Path) -> None:
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "empty.h5", "w") as h5:
        h5.create_group("setup")
    with h5py.File(tmp_path / "unitless.h5", "w") as h5:
        h5.create_dataset("photon_data/timestamps", data=np.arange(5))
    with pytest.raises(FileFormatError, match="no /photon_data"):
        read_photon_hdf5(tmp_path / "empty.h5")
    with pytest.raises(FileFormatError, match="timestamps_unit"):
        fcs.correlate_photons(tmp_path / "unitless.h5")


ERRORS = [
    ({"times_a": []}, ValueError, "no photons"),
    ({"times_a": [5.0, 3.0, 8.0]}, ValueError, "ascending"),
    ({"times_a": [-1.0, 3.0]}, ValueError, "from 0"),
    ({"times_a": [1.0, np.nan]}, ValueError, "finite"),
    ({"lags_s": [2e-9, 1e-9]}, ValueError, "strictly ascending"),
    ({"lags_s": [1.5e-9]}, ValueError, "whole multiples"),
    ({"lags_s": [4e-9], "widths_s": [3e-9]}, ValueError, "no whole multiple"),
    ({"weights_a": [1.0, 2.0]}, ValueError, "one weight for each"),
    ({"resolution_s": None}, ValueError, "resolution_s"),
    ({"duration_s": 1e-10}, ValueError, "no photons of times_a"),
    ({"duration_s": -1.0}, ValueError, "not positive"),
    ({"segments": 0}, ValueError, "segments"),
    ({"times_a": "not a file"}, FileFormatError, "cannot be read"),
    ({"weights_b": [1.0]}, ValueError, "weights_b has shape"),
    ({"channels": 1}, ValueError, "channels choose"),
    ({"times_a": [[1.0, 2.0]]}, TypeError, "one array"),
]


@pytest.mark.parametrize(("changes", "error", "message"), ERRORS, ids=[case[2] for case in ERRORS])
def test_bad_input_is_refused_with_a_reason(changes: dict[str, Any], error: type, message: str) -> None:
    arguments: dict[str, Any] = {"times_a": np.arange(0.0, 100.0, 3.0), "lags_s": [1e-9, 2e-9], "resolution_s": 1e-9,
                                     "segments": 2}
    arguments.update(changes)
    with pytest.raises(error, match=message):
        fcs.correlate_photons(arguments.pop("times_a"), **arguments)


def test_photon_lags_levels_double_their_width() -> None:
    lags, widths = fcs.photon_lags(1e-9, 1e-6)
    steps, spans = np.rint(lags * 1e9), np.rint(widths * 1e9)
    assert np.all(np.diff(steps) > 0)
    assert np.all(steps % spans == 0)
    assert set(np.diff(np.log2(np.unique(spans)))) == {1.0}
    signed, signed_widths = fcs.photon_lags(1e-9, 1e-6, signed=True)
    np.testing.assert_array_equal(signed, np.concatenate((-lags[::-1], [0.0], lags)))
    assert len(signed_widths) == len(signed)



def test_pair_counts_agree_with_tttrlib_where_installed(streams: Any) -> None:
    """tttrlib's multi-tau photon correlator on the same photons (its own lag placement and normalisation).

    At its first cascade (lags one time step wide) both count the same pairs, some 1100 a lag, so one pair
    more or less would change a lag's ratio by ~1e-3. Beyond that the curves differ by one factor close to
    1 (its measurement length) and by the overlap's edges (ours subtracts the means there: ~1e-5).
    """
    tttrlib = pytest.importorskip("tttrlib")
    a, b = streams
    correlator = tttrlib.Correlator(n_bins=8, n_casc=4)
    correlator.set_events(a.astype(np.uint64), np.ones(len(a)), b.astype(np.uint64), np.ones(len(b)))
    correlator.run()
    lags, g2 = np.asarray(correlator.x_axis), np.asarray(correlator.correlation)
    first = (lags > 0) & (lags <= 8)
    ours = fcs.correlate_photons(a, b, lags_s=lags[first] * 1e-9, widths_s=np.full(first.sum(), 1e-9),
                                 resolution_s=1e-9, segments=1)
    ratio = g2[first] / (1.0 + ours.g)
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-4)
    assert abs(ratio[0] - 1.0) < 1e-3
