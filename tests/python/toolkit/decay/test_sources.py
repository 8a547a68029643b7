"""Decays read from the module's files and summed over pixels, the simulator behind the tests, and a fit of
a real acquisition over a simulated recording."""
from pathlib import Path

import numpy as np
import pytest

from acquired_files import CHANNELS, FREQUENCY_MHZ, IRF_DELAY_NS, IRF_FWHM_NS, LIFETIMES_NS, AcquiredFiles, data_file_of
from tyvo_tools import decay, files
from tyvo_tools.files import FileFormatError, StoredFile, open_file
from tyvo_tools.simulate import simulate_decay
from tyvo_tools.words import BIN_TO_PERIOD, SPECTROSCOPY_TAG_RECORD


def data_file(counts: np.ndarray, period_ns: "float | None" = 12.5) -> StoredFile:
    records = np.zeros(3, dtype=files.spectroscopy_record(2))
    records["time_ns"] = [1e6, 2e6, 3e6]
    records["counts"][:, 0] = counts
    records["counts"][:, 1] = 1
    header = {"channels": [4, 1], "laser_period_ns": period_ns, "bin_width_micros": 1000, "harmonics": 1}
    return StoredFile(Path("spectroscopy_1.bin"), files.SPECTROSCOPY, header, records)


def test_histogram_of_a_data_file_sums_its_bins_in_the_window() -> None:
    counts = np.arange(256)
    stored = data_file(counts)
    whole = decay.histogram(stored, channel=4)
    assert np.array_equal(whole.counts, 3 * counts)
    assert (whole.channel, whole.period_ns, whole.bin_ns) == (4, 12.5, decay.bin_width_ns(12.5))
    window = decay.histogram(stored, channel=1, start_ns=1.5e6, stop_ns=3e6)
    assert window.counts.tolist() == [1.0] * 256
    with pytest.raises(ValueError, match="not channel 2"):
        decay.histogram(stored, channel=2)
    with pytest.raises(FileFormatError, match="laser period"):
        decay.histogram(data_file(counts, period_ns=None), channel=4)


def test_histogram_of_a_time_tagger_file_bins_its_photons(tmp_path: Path) -> None:
    bins = np.array([0, 0, 10, 255])
    records = np.zeros(bins.size, SPECTROSCOPY_TAG_RECORD)
    records["code"] = 3
    records["micro_ns"] = decay.time_axis_ns(25.0)[bins]
    header = b'{"channels":[3],"laser_period_ns":25.0}'
    path = tmp_path / "tags.stt"
    path.write_bytes(b"STT1" + len(header).to_bytes(4, "little") + header + records.tobytes())
    decay_curve = decay.histogram(path, channel=3)
    assert np.flatnonzero(decay_curve.counts).tolist() == [0, 10, 255]
    assert decay_curve.counts[0] == 2


def test_region_sum_adds_the_masked_pixels() -> None:
    stack = np.arange(2 * 3 * 256, dtype=np.float64).reshape(2, 3, 256)
    mask = np.array([[True, False, True], [False, False, True]])
    assert np.array_equal(decay.region_sum(stack, mask), stack[0, 0] + stack[0, 2] + stack[1, 2])
    assert np.array_equal(decay.region_sum(stack), stack.sum(axis=(0, 1)))
    with pytest.raises(ValueError, match="shape"):
        decay.region_sum(stack, mask.T)
    with pytest.raises(ValueError, match="boolean"):
        decay.region_sum(stack, mask.astype(int))


def test_a_region_of_a_stack_is_fitted() -> None:
    stack = np.array([[simulate_decay([tau], photons=2_000, period_ns=25.0, seed=10 * row + column).counts
                       for column in range(8)] for row, tau in enumerate((1.0, 4.0))])  # two rows of 8 pixels
    mask = np.zeros((2, 8), dtype=bool)
    mask[1] = True
    result = decay.fit(decay.region_sum(stack, mask), 25.0 * BIN_TO_PERIOD, irf="gaussian", period_ns=25.0)
    assert abs(result.lifetimes_ns[0] - 4.0) < 4 * result.lifetimes_ns_stderr[0]


@pytest.mark.parametrize(("lifetimes", "amplitudes", "irf"), [
    ([2.0], None, None),
    ([1.0, 4.0], [0.3, 0.7], None),
    ([0.0], None, None),
    ([2.0], None, "array"),
])
def test_simulated_decays_follow_their_truth(lifetimes: list[float], amplitudes: "list[float] | None",
                                             irf: "str | None") -> None:
    response = None
    if irf == "array":
        response = np.zeros(256)
        response[40:44] = 1.0
    sim = simulate_decay(lifetimes, amplitudes, photons=200_000, period_ns=25.0, irf=response, irf_delay_ns=2.0,
                         irf_fwhm_ns=0.3, background=1.5, seed=4)
    truth = sim.truth
    assert truth.photons == 200_000
    assert truth.bin_ns == 25.0 / 256
    assert truth.irf.sum() == pytest.approx(1.0)
    background = 256 * 1.5
    assert abs(sim.counts.sum() - 200_000 - background) < 5 * np.sqrt(background)
    if lifetimes == [0.0]:  # a scatter reference: the response itself
        expected = 200_000 * truth.irf + 1.5
        assert np.all(np.abs(sim.counts - expected) < 6 * np.sqrt(expected) + 1)
    else:
        # The mean delay after the response is the intensity-weighted lifetime.
        times = (np.arange(256) + 0.5) * truth.bin_ns
        response_mean = float(np.dot(times, truth.irf))
        signal = sim.counts - 1.5
        assert float(np.dot(times, signal) / signal.sum()) - response_mean == pytest.approx(
            truth.tau_intensity_ns, rel=0.02)
    if amplitudes is not None:
        assert truth.fractions == (0.3, 0.7)
        assert truth.tau_amplitude_ns == pytest.approx(3.1)


@pytest.mark.parametrize(("arguments", "match"), [
    ({"lifetimes_ns": [-1.0]}, "positive"),
    ({"lifetimes_ns": [0.0, 1.0]}, "positive"),
    ({"lifetimes_ns": [1.0], "amplitudes": [1.0, 2.0]}, "one amplitude per lifetime"),
    ({"lifetimes_ns": [1.0], "irf": np.ones(10)}, "256"),
    ({"lifetimes_ns": [1.0], "period_ns": 0.0}, "period"),
    ({"lifetimes_ns": [1.0], "background": -1.0}, "non-negative"),
])
def test_simulator_refuses_bad_plans(arguments: dict[str, object], match: str) -> None:
    with pytest.raises(ValueError, match=match):
        simulate_decay(**arguments)  # type: ignore[arg-type]


def test_a_replayed_recording_gives_its_lifetime(acquired_files: AcquiredFiles) -> None:
    """The module's data files of simulated 4 ns and 1.5 ns decays give the drawn lifetimes."""
    stored = open_file(data_file_of(acquired_files.sample))
    period = 1000.0 / FREQUENCY_MHZ
    for channel, lifetime in zip(CHANNELS, LIFETIMES_NS):
        histogram = decay.histogram(stored, channel)
        assert histogram.period_ns == pytest.approx(period)
        for irf in ("gaussian", None):
            result = decay.fit(histogram, irf=irf, period_ns=histogram.period_ns)
            assert abs(result.lifetimes_ns[0] - lifetime) < 4 * result.lifetimes_ns_stderr[0], (channel, irf)
            assert 0.8 < result.chi2_red < 1.3
            if irf == "gaussian":
                assert abs(result.shift_ns - IRF_DELAY_NS) < 0.05
                assert result.irf_fwhm_ns == pytest.approx(IRF_FWHM_NS, abs=0.05)
