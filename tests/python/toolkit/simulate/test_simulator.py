"""The recording generator behaves like the card: smooth micro times, detection words, the acquisition's layout.

Recordings are replayed through the module the way a user does it: `tyvo simulate` and `tyvo replay`, or
set_fake with a firmware folder holding the detection firmwares the module resolves even in simulation.
"""
import math
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt
import pytest

import tyvo_suite
from tyvo_tools import cli, simulate
from tyvo_tools.files import open_file
from tyvo_tools.simulate import DetectionPlan, RecordingPlan, generate_words, write_recording
from tyvo_tools.simulate import _recording as simulate_recording
from tyvo_tools.words import PhotonDecoder


def tyvo(*args: object, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tyvo_tools", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, env=dict(os.environ), timeout=300)


def wrapped_exponential(tau_ns: float, period_ns: float) -> npt.NDArray[np.float64]:
    """Bin probabilities of a single exponential folded into one period of 256 equal bins: geometric."""
    ratio = math.exp(-period_ns / (256.0 * tau_ns))
    return np.asarray(ratio ** np.arange(256) * (1.0 - ratio) / (1.0 - ratio ** 256), dtype=np.float64)


def assert_smooth_decay(histogram: npt.NDArray[np.int64], tau_ns: float, period_ns: float, where: str) -> None:
    expected = histogram.sum() * wrapped_exponential(tau_ns, period_ns)
    pulls = (histogram - expected) / np.sqrt(expected)
    # A bin 255 piling up the period's leftover stood about +30 sigma out; chance alone stays within 5.
    assert np.abs(pulls[[0, 1, 254, 255]]).max() < 5.0, f"{where}: edge bins off by {pulls[[0, 1, 254, 255]]} sigma"
    chi_square = float(np.sum(pulls ** 2))
    assert chi_square < 255 + 6 * math.sqrt(2 * 255), f"{where}: chi-square {chi_square:.0f} over 255 degrees"


TAU_NS = 20.0  # long against the period, so late bins hold many photons


@pytest.mark.parametrize(("frequency_mhz", "channels", "dual"), [
    (80.0, (0, 5), False), (80.0, (0, 1), True), (40.0, (1,), True), (40.0, (2, 6), False),
    (20.0, (0, 1), False), (10.0, (3,), False)])
def test_decay_fills_every_micro_time_bin_smoothly(frequency_mhz: float, channels: tuple[int, ...],
                                                    dual: bool) -> None:
    recording_plan = RecordingPlan(frequency_mhz=frequency_mhz, channels=channels, rates_hz=(4e6,) * len(channels),
                                   lifetimes_ns=(TAU_NS,) * len(channels), irf_delay_ns=0.0, irf_fwhm_ns=0.0,
                                   duration_ms=100.0, dual=dual, seed=3)
    decoder = PhotonDecoder(channels, frequency_mhz)  # decodes as the module's time-tagger conversion, to the bit
    assert decoder.layout == recording_plan.layout
    counts = decoder.decode_counts(generate_words(recording_plan))
    for channel in channels:
        histogram = np.bincount(counts.bins[counts.codes == channel], minlength=256)
        assert_smooth_decay(histogram, TAU_NS, recording_plan.period_ns,
                            f"{recording_plan.layout_name} channel {channel}")


@pytest.mark.parametrize(("options", "layout"), [
    (["--channels", "0"], "dual 80"), (["--channels", "1", "--frequency-mhz", "40"], "dual 40"),
    (["--channels", "0", "1", "--frequency-mhz", "40"], "dual 40"),
    (["--channels", "0", "--frequency-mhz", "79"], "dual 80"),
    (["--channels", "1", "0"], "standard 80"), (["--channels", "0", "2"], "standard 80"),
    (["--channels", "0", "--frequency-mhz", "20"], "standard 20"),
    (["--as", "intensity", "--channels", "0", "1"], "standard 40"),
    (["--channels", "0", "--dual"], "dual 80"), (["--channels", "0", "2", "--standard"], "standard 80")])
def test_simulate_records_the_layout_the_acquisition_decodes_with(options: list[str], layout: str) -> None:
    args = cli.build_parser().parse_args(["simulate", "x.bin", *options])
    plan = simulate_recording.plan_from_args(args)
    assert isinstance(plan, RecordingPlan)
    assert plan.layout_name == layout


def test_default_dual_recording_replays_with_photons_and_a_smooth_decay(isolated_home: Path, tmp_path: Path) -> None:
    simulated = tyvo("simulate", "one.bin", "--channels", "0", "--rates-hz", "4e6", "--lifetimes-ns", TAU_NS,
                     "--irf-delay-ns", "0", "--irf-fwhm-ns", "0", "--duration-ms", "110", cwd=tmp_path)
    assert simulated.returncode == 0, simulated.stderr
    assert "dual 80 layout" in simulated.stdout
    replayed = tyvo("replay", "one.bin", "--bin-width-us", "100000", cwd=tmp_path)
    assert replayed.returncode == 0, replayed.stderr
    data_file = dict(line.split(": ", 1) for line in replayed.stdout.splitlines()[1:])["data file"]
    histogram = open_file(data_file).histograms.sum(axis=(0, 1))  # the module's own binning
    assert histogram.sum() > 350_000
    assert_smooth_decay(histogram, TAU_NS, 12.5, "module, dual 80")


COVERED = [
    # (what, the recording's duration in ms ("for": made for the acquisition, None: the default), acquisition
    #  time in ms (None: until the recording ends), bin width in µs, the bins the data file holds)
    ("default recording, default replay", None, None, 100_000, 1),
    ("default recording, 100 ms in 10 ms bins", None, 100, 10_000, 10),
    ("made for 1000 ms in 100 ms bins", "for", 1000, 100_000, 10),
    # The end of the stream is no time stamp: the last bin stays open, and its photons are lost.
    ("exactly as long as the acquisition", 100.0, 100, 10_000, 9),
]


@pytest.mark.parametrize(("duration_ms", "acquisition_ms", "bin_width_us", "bins"), [case[1:] for case in COVERED],
                         ids=[case[0] for case in COVERED])
def test_a_recording_outlasts_the_acquisition_it_is_made_for(isolated_home: Path, tmp_path: Path,
                                                             duration_ms: Union[float, str, None],
                                                             acquisition_ms: Optional[float], bin_width_us: float,
                                                             bins: int) -> None:
    if duration_ms == "for":
        assert acquisition_ms is not None
        duration_ms = simulate.duration_for_acquisition(acquisition_ms)
    assert not isinstance(duration_ms, str)
    made_for: dict[str, Any] = {} if duration_ms is None else {"duration_ms": duration_ms}
    plan = RecordingPlan(channels=(0,), rates_hz=(1e6,), lifetimes_ns=(4.0,), dual=True, seed=8, **made_for)
    path = write_recording(tmp_path / "made.bin", plan)
    simulate.write_description(path, plan)
    replay = ["--bin-width-us", bin_width_us] + ([] if acquisition_ms is None else ["--acquisition-ms", acquisition_ms])
    replayed = tyvo("replay", "made.bin", *replay, cwd=tmp_path)
    assert replayed.returncode == 0, replayed.stderr
    data = open_file(dict(line.split(": ", 1) for line in replayed.stdout.splitlines()[2:])["data file"])
    assert len(data.records) == bins
    # Every photon of the bins, up to the one whose word closed the last of them.
    decoded = PhotonDecoder([0], 80.0).decode(np.fromfile(path, dtype="<u4"))
    recorded = int(np.count_nonzero(decoded["macro_ns"] < bins * bin_width_us * 1e3))
    assert recorded <= int(data.histograms.sum()) <= recorded + 1


@pytest.fixture
def detection_firmwares(isolated_home: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """The firmware folder the detections resolve their firmware in, also in simulation mode."""
    tyvo_suite.request_stop()
    firmwares = tmp_path / "firmwares"
    firmwares.mkdir()
    for name in ("channels_detection.tyvo", "frequency_meter.tyvo"):
        (firmwares / name).write_bytes(b"\x00")
    monkeypatch.setenv("FIRMWARES_ROOT", str(firmwares))
    monkeypatch.setenv("FIRMWARES_URL", "https://127.0.0.1:1/")  # a missing firmware fails fast
    monkeypatch.setenv("TYVO_FAKE", "")  # set_fake sets it; the monkeypatch removes it afterwards
    yield tmp_path
    tyvo_suite.request_stop()


def replay_with_set_fake(folder: Path, detection_plan: DetectionPlan) -> None:
    path = write_recording(folder / f"{detection_plan.kind}.bin", detection_plan)
    config = folder / "fake.txt"
    config.write_text(str(path), encoding="utf-8")
    tyvo_suite.set_fake(str(config))


@pytest.mark.parametrize(("frequency_mhz", "tolerance"),
                         [(80.0, 0.0), (40.0, 0.0), (79.9, 1e-5), (20.0, 0.0), (10.0, 0.0)])
def test_frequency_meter_reads_the_simulated_laser(detection_firmwares: Path, frequency_mhz: float,
                                                   tolerance: float) -> None:
    replay_with_set_fake(detection_firmwares, DetectionPlan(kind="frequency", frequency_mhz=frequency_mhz, seed=5))
    assert tyvo_suite.detect_laser_frequency() == pytest.approx(frequency_mhz, rel=tolerance)


def test_channels_detection_finds_the_simulated_inputs(detection_firmwares: Path) -> None:
    replay_with_set_fake(detection_firmwares, DetectionPlan(
        kind="channels", sma_channels=(3, 0), usb_channels=(2, 7),
        signals=("sma_laser_sync_in", "usb_frame", "usb_laser_sync_out")))
    found = tyvo_suite.detect_channels_connections()
    assert sorted(found.sma_channels) == [0, 3]
    assert sorted(found.usb_channels) == [2, 7]
    signals = {name: getattr(found, name) for name in simulate.DETECTION_SIGNAL_BITS}
    assert signals == {name: name in ("sma_laser_sync_in", "usb_frame", "usb_laser_sync_out") for name in signals}


def test_detections_from_the_command_line(isolated_home: Path, tmp_path: Path) -> None:
    assert tyvo("simulate", "laser.bin", "--as", "frequency", "--frequency-mhz", "40", cwd=tmp_path).returncode == 0
    replayed = tyvo("replay", "laser.bin", cwd=tmp_path)  # the description names the detection
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout.splitlines()[-1].endswith("as the frequency detection: laser frequency 40 MHz")

    assert tyvo("simulate", "inputs.bin", "--as", "channels", "--channels", "1", "--usb-channels", "4",
                "--signals", "sma_frame", cwd=tmp_path).returncode == 0
    lines = tyvo("replay", "inputs.bin", "--as", "channels", cwd=tmp_path).stdout.splitlines()
    assert {"sma_channels: [1]", "usb_channels: [4]", "sma_frame: true", "usb_frame: false"} <= set(lines)


def _recordings(folder: Path) -> None:
    """The recordings the traps replay; all but the card's file with the description `tyvo simulate` writes."""
    plans: list[tuple[str, Union[RecordingPlan, DetectionPlan]]] = [
        ("laser.bin", DetectionPlan(kind="frequency")),
        ("dual40.bin", RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(1e6, 1e6),
                                     lifetimes_ns=(4.0, 4.0), duration_ms=30.0, dual=True)),
        ("two.bin", RecordingPlan(channels=(2, 5), rates_hz=(1e6, 1e6), lifetimes_ns=(4.0, 4.0), duration_ms=30.0))]
    for name, plan in plans:
        simulate.write_description(write_recording(folder / name, plan), plan)
    # Words of channel 0 in the standard 80 layout, with no description, as a card's raw file would come.
    write_recording(folder / "card.bin", RecordingPlan(channels=(0,), rates_hz=(1e6,), duration_ms=30.0))


TRAPS = [
    # (what, command, what the message says)
    ("standard where spectroscopy decodes dual", ("simulate", "x.bin", "--channels", "0", "--standard"),
     "--standard: spectroscopy of channels [0] at 80 MHz decodes with the dual 80 layout"),
    ("dual where spectroscopy decodes standard", ("simulate", "x.bin", "--channels", "0", "5", "--dual"),
     "--dual: spectroscopy of channels [0, 5] at 80 MHz decodes with the standard 80 layout"),
    ("dual for intensity tracing", ("simulate", "x.bin", "--as", "intensity", "--channels", "0", "--dual"),
     "intensity of channels [0] at 40 MHz decodes with the standard 40 layout"),
    ("intensity tracing at 80 MHz", ("simulate", "x.bin", "--as", "intensity", "--frequency-mhz", "80"),
     "intensity tracing decodes every recording with the standard 40 layout"),
    ("a frequency the meter cannot hold", ("simulate", "x.bin", "--as", "frequency", "--frequency-mhz", "0.1"),
     "frequency meter's 25-bit count holds lasers from 0.195 MHz up"),
    ("detection words replayed as spectroscopy", ("replay", "laser.bin", "--as", "spectroscopy"),
     "holds frequency-detection words (see laser.bin.json), which spectroscopy cannot read: replay it --as frequency"),
    ("event words replayed as a detection", ("replay", "dual40.bin", "--as", "channels"),
     "holds an acquisition's event words (see dual40.bin.json), which the channels detection cannot read"),
    ("a dual recording replayed as intensity", ("replay", "dual40.bin", "--as", "intensity"),
     "was recorded in the dual 40 layout, but intensity of channels [0, 1] decodes with the standard 40 layout"),
    ("a channel the recording does not hold", ("replay", "two.bin", "--channels", "3", "--bin-width-us", "10000"),
     "delivered no photon from spectroscopy of channels [3] at 80 MHz, decoded with the standard 80 layout: "
     "the recording's channels, laser frequency or layout most likely differ from these (its description names "
     "channels [2, 5] at 80 MHz)"),
    ("a card's file read in the wrong layout", ("replay", "card.bin", "--channels", "0", "--frequency-mhz", "80",
                                                "--bin-width-us", "10000"),
     "delivered no photon from spectroscopy of channels [0] at 80 MHz, decoded with the dual 80 layout"),
    ("a recording shorter than one bin", ("replay", "dual40.bin", "--bin-width-us", "100000"),
     "the recording ends after 30.000 ms of card time, within the first bin of 100000 µs"),
]


@pytest.mark.parametrize(("command", "message"), [trap[1:] for trap in TRAPS], ids=[trap[0] for trap in TRAPS])
def test_traps_fail_with_a_clear_reason(isolated_home: Path, tmp_path: Path, command: list[str], message: str) -> None:
    _recordings(tmp_path)
    done = tyvo(*command, cwd=tmp_path)
    assert done.returncode == 1
    assert f"tyvo {command[0]}: error: " in done.stderr
    assert message in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize(("fields", "message"), [
    ({"kind": "sweep"}, "unknown detection"),
    ({"kind": "channels", "sma_channels": (8,)}, "0-7"),
    ({"kind": "channels", "signals": ("sma_sync",)}, "unknown signal 'sma_sync'"),
    ({"kind": "channels", "pulse_probability": 1.0}, "pulse_probability"),
    ({"kind": "frequency", "frequency_mhz": -80.0}, "positive"),
])
def test_bad_detection_specs_are_refused(tmp_path: Path, fields: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        write_recording(tmp_path / "x.bin", DetectionPlan(**fields))
    assert not (tmp_path / "x.bin").exists()
