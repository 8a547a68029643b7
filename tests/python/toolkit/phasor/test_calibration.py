"""Calibration from the whole reference acquisition, written in the module's format and fed back to it.

The module keeps the calibration of the last bin its reference acquisition closed. Here the reference
(2.5 ns, 5 x 10^6 photons/s per channel) runs 402 ms in 200 ms bins, so that last bin is the 2 ms sliver
after the 400 ms boundary: about 10^4 photons against the 2 x 10^6 of the whole reference, an error of the
calibration about 14 times larger. A sample (0.5 ns and 1 ns, 2 x 10^6 photons per channel) measured by the
module with each file must give lifetimes closer to the truth with the whole-reference one.
"""
import itertools
import json
import re
from pathlib import Path
from typing import Any, Callable, Optional

import numpy as np
import pytest

import tyvo_suite
from acquired_files import AcquiredFiles, calibrated, data_file_of
from acquisition_items import items_until_end
from tyvo_tools import cli
from tyvo_tools.files import CalibrationWarning, open_file
from tyvo_tools.phasor import (
    Phasors,
    calibration_pairs,
    calibration_text,
    data_file_phasors,
    default_output,
    whole_reference_calibration,
)
from tyvo_tools.simulate import RecordingPlan, write_recording

FREQUENCY_MHZ = 80.0
CHANNELS = (0, 2)
REFERENCE_NS = 2.5
SAMPLE_NS = (0.5, 1.0)
HARMONICS = 2
IRF: dict[str, Any] = {"irf_delay_ns": 1.5, "irf_fwhm_ns": 0.3}
RATE_HZ = 5e6
_runs = itertools.count()


@pytest.fixture
def acquire(isolated_home: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
            profile: Callable[..., Path]) -> Callable[..., tyvo_suite.SpectroscopyResult]:
    """`run(lifetimes, bin_us, recorded_ms, acquisition_ms, **start_args)`: one simulated acquisition's result."""
    tyvo_suite.request_stop()
    firmware = tmp_path / "firmware.tyvo"  # simulation reads no firmware, but the start needs one
    firmware.write_bytes(b"\0")

    def run(lifetimes_ns: tuple[float, ...], bin_width_us: int, recorded_ms: float,
            acquisition_ms: Optional[int] = None, **start_args: Any) -> tyvo_suite.SpectroscopyResult:
        run_id = next(_runs)
        profile(tmp_path / f"home{run_id}", fresh=run_id == 0)  # names carry whole seconds: a HOME per run
        plan = RecordingPlan(frequency_mhz=FREQUENCY_MHZ, channels=CHANNELS, rates_hz=(RATE_HZ,) * len(CHANNELS),
                             lifetimes_ns=lifetimes_ns, duration_ms=recorded_ms, seed=20 + run_id, **IRF)
        recording = write_recording(tmp_path / f"recording{run_id}.bin", plan)
        config = tmp_path / f"fake{run_id}.txt"
        config.write_text(str(recording), encoding="utf-8")
        monkeypatch.setenv("TYVO_FAKE", str(config))
        result = tyvo_suite.start_spectroscopy(list(CHANNELS), bin_width_us, FREQUENCY_MHZ,
                                               firmware_file=str(firmware), acquisition_time_millis=acquisition_ms,
                                               harmonics=HARMONICS, **start_args)
        assert items_until_end()[-1] == ("end",)
        return result

    return run


def test_whole_reference_calibration_brings_the_sample_closer_to_its_lifetimes(
        acquire: Callable[..., tyvo_suite.SpectroscopyResult], capsys: pytest.CaptureFixture[str]) -> None:
    reference = acquire((REFERENCE_NS,) * 2, 200_000, recorded_ms=407, acquisition_ms=402, tau_ns=REFERENCE_NS)
    module_file = Path(reference.data_file + ".calibration.json")
    data = open_file(reference.data_file)
    module = open_file(module_file)
    assert data.times_ns.tolist() == [2e8, 4e8, 4e8]  # the last bin: 400-402 ms
    assert np.asarray(data.histograms[-1]).sum() < 0.01 * module.records["curve"].sum()

    # The writer reproduces the module's own file byte for byte from the module's own last bin.
    fields: dict[str, Any] = {"bin_width_micros": 200_000, "channels": CHANNELS, "curves": module.records["curve"],
                              "harmonics": HARMONICS, "laser_period_ns": 12.5, "tau_ns": REFERENCE_NS}
    last_bin = calibration_pairs(np.asarray(data.histograms[-1]), REFERENCE_NS, 12.5, HARMONICS)
    assert calibration_text(calibrations=last_bin, **fields) == module_file.read_text(encoding="utf-8")

    assert cli.main(["calibrate", str(module_file)]) == 0
    whole_file = default_output(module_file)
    assert capsys.readouterr().out.splitlines()[0] == str(whole_file)
    whole_pairs = calibration_pairs(module.records["curve"], REFERENCE_NS, 12.5, HARMONICS)
    assert whole_file.read_text(encoding="utf-8") == calibration_text(calibrations=whole_pairs, **fields)
    # From the data file: the same arithmetic over the recorded bins (all but the photons after the last).
    from_data = whole_reference_calibration(reference.data_file, Path(reference.data_file).with_suffix(".c.json"))
    assert np.allclose(open_file(from_data).records["calibration"], whole_pairs, rtol=0, atol=1e-3)

    lifetimes: dict[str, Phasors] = {}
    for name, reference_file in (("module", module_file), ("whole", whole_file)):
        sample = acquire(SAMPLE_NS, 200_000, recorded_ms=405, acquisition_ms=400, reference_file=str(reference_file))
        stored = open_file(open_file(sample.data_file).header["phasors_file"])
        offline = data_file_phasors(sample.data_file, reference_file)
        # What the module wrote is what the toolkit computes offline from the histograms.
        g = np.asarray(stored.records["g"]).reshape(-1, HARMONICS, len(CHANNELS)).transpose(0, 2, 1)
        assert np.allclose(g, calibrated(offline.bins_calibrated).g, rtol=0, atol=1e-12)
        lifetimes[name] = calibrated(offline.summed_calibrated)
    for j, tau_ns in enumerate(SAMPLE_NS):
        for k in range(HARMONICS):
            for what in ("tau_phase_ns", "tau_modulation_ns"):
                module_error = abs(getattr(lifetimes["module"], what)[j, k] - tau_ns)
                whole_error = abs(getattr(lifetimes["whole"], what)[j, k] - tau_ns)
                print(f"{tau_ns} ns harmonic {k + 1} {what}: off by {module_error:.4f} ns with the module's "
                      f"calibration, {whole_error:.4f} ns with the whole reference's")
                assert whole_error < module_error, (tau_ns, k + 1, what)
    # The short lifetime, where photon noise is smallest, lands within 1 % at both harmonics.
    assert np.allclose(lifetimes["whole"].tau_phase_ns[0], SAMPLE_NS[0], rtol=0.01)
    assert np.allclose(lifetimes["whole"].tau_modulation_ns[0], SAMPLE_NS[0], rtol=0.01)


def test_a_reference_that_closed_no_bin_is_flagged_and_recalibrated(
        acquire: Callable[..., tyvo_suite.SpectroscopyResult], capsys: pytest.CaptureFixture[str]) -> None:
    # No acquisition time: the replay ends with the recording, before the first 1 s bin closes.
    reference = acquire((REFERENCE_NS,) * 2, 1_000_000, recorded_ms=60, tau_ns=REFERENCE_NS)
    module_file = Path(reference.data_file + ".calibration.json")
    content = json.loads(module_file.read_text(encoding="utf-8"))
    assert content["calibrations"] == [[[0.0, 0.0]] * HARMONICS] * len(CHANNELS)
    with pytest.warns(CalibrationWarning, match=r"holds no closed bin.*infinite.*tyvo calibrate"):
        open_file(module_file)

    assert cli.main(["inspect", str(module_file)]) == 0
    [warning] = [line for line in capsys.readouterr().out.splitlines() if "warning:" in line]
    assert re.search(r"no closed bin.*while its curves hold [0-9,]+ photons", warning)

    sample = acquire(SAMPLE_NS, 20_000, recorded_ms=65, acquisition_ms=60, reference_file=str(module_file))
    points = open_file(open_file(sample.data_file).header["phasors_file"]).records
    assert len(points)
    assert np.isinf(points["g"]).all()

    with pytest.warns(CalibrationWarning):  # the toolkit reads it too, and says so
        assert np.isinf(calibrated(data_file_phasors(sample.data_file, module_file).summed_calibrated).g).all()
    assert cli.main(["calibrate", str(module_file)]) == 0
    recalibrated = calibrated(data_file_phasors(sample.data_file, default_output(module_file)).summed_calibrated)
    assert np.allclose(recalibrated.tau_modulation_ns[:, 0], SAMPLE_NS, rtol=0.05)


GOOD = [[0.74, 0.99]]


@pytest.mark.parametrize(("calibrations", "curves", "message"), [
    pytest.param([GOOD, GOOD], 1, None, id="usable"),
    pytest.param([[[0.0, 0.0]], [[0.0, 0.0]]], 1, r"no closed bin.*tyvo calibrate", id="no closed bin"),
    pytest.param([[[0.0, 0.0]], [[0.0, 0.0]]], 0, r"no closed bin.*curves hold no photons either",
                 id="no photons at all"),
    pytest.param([GOOD, [[None, None]]], 1, r"channel 5 harmonic 1 .*infinite or \(0, 0\)", id="empty last bin"),
])
def test_unusable_calibrations_warn_on_reading(tmp_path: Path, recwarn: pytest.WarningsRecorder,
                                               calibrations: list[list[list[Optional[float]]]], curves: int,
                                               message: Optional[str]) -> None:
    path = tmp_path / "reference.bin.calibration.json"
    path.write_text(json.dumps({"bin_width_micros": 1000, "calibrations": calibrations, "channels": [3, 5],
                                "curves": [[curves] * 256] * 2, "harmonics": 1, "laser_period_ns": 12.5,
                                "tau_ns": 2.5}), encoding="utf-8")
    open_file(path)
    warned = [str(w.message) for w in recwarn if issubclass(w.category, CalibrationWarning)]
    if message is None:
        assert warned == []
    else:
        assert len(warned) == 1
        assert warned[0].startswith(str(path))
        assert re.search(message, warned[0])


def _reference(path: Path, channels: tuple[int, ...] = (0, 2), harmonics: int = 1) -> Path:
    curves = [[1000 - 3 * i for i in range(256)] for _ in channels]
    path.write_text(calibration_text(bin_width_micros=1000, calibrations=[[[0.1, 0.9]] * harmonics for _ in channels],
                                     channels=list(channels), curves=curves, harmonics=harmonics,
                                     laser_period_ns=12.5, tau_ns=2.5), encoding="utf-8")
    return path


@pytest.mark.parametrize(("harmonics", "refused"), [(128, False), (129, True), (1000, True), (0, True)])
def test_calibration_harmonics_are_bounded_as_the_modules(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                          harmonics: int, refused: bool) -> None:
    reference = _reference(tmp_path / "reference.json")
    out = tmp_path / "whole.calibration.json"
    assert cli.main(["calibrate", str(reference), "--harmonics", str(harmonics), "-o", str(out)]) == int(refused)
    if refused:
        assert "harmonics must lie in 1 to 128" in capsys.readouterr().err
        assert not out.exists()
    else:
        assert open_file(out).header["harmonics"] == 128


def test_a_full_disk_leaves_the_previous_calibration(tmp_path: Path, small_disk: Path,
                                                     capsys: pytest.CaptureFixture[str]) -> None:
    from disk_space import fill_up

    reference = _reference(tmp_path / "reference.json")
    out = small_disk / "whole.calibration.json"
    assert cli.main(["calibrate", str(reference), "-o", str(out)]) == 0
    before = out.read_bytes()
    fill_up(small_disk)
    assert cli.main(["calibrate", str(reference), "--harmonics", "100", "-o", str(out)]) == 1
    assert "No space left on device" in capsys.readouterr().err
    assert out.read_bytes() == before
    assert sorted(p.name for p in small_disk.iterdir()) == ["filler", out.name]


@pytest.mark.parametrize(("channels", "warned"), [((0, 2), False), ((2, 0), True), ((1, 3), True)])
def test_a_calibration_of_other_channels_warns_naming_both(acquired_files: AcquiredFiles, tmp_path: Path,
                                                           recwarn: pytest.WarningsRecorder, channels: tuple[int, ...],
                                                           warned: bool) -> None:
    from tyvo_tools.phasor import CalibrationChannelsWarning

    reference = _reference(tmp_path / "reference.json", channels, harmonics=2)
    data_file = data_file_of(acquired_files.sample)  # channels [0, 2]
    phasors = data_file_phasors(data_file, reference)
    assert phasors.summed_calibrated is not None  # applied by position either way
    messages = [str(w.message) for w in recwarn if issubclass(w.category, CalibrationChannelsWarning)]
    expected = f"{reference}: the calibration was taken on channels {list(channels)}, but {data_file} holds " \
               f"channels [0, 2]: its entries are applied by position all the same"
    assert messages == ([expected] if warned else []), messages
