"""Every library error that reaches Python, provoked through the module as users call it: one row per
error and the way it is raised, with its exception type and exact message.

The errors the module cannot be made to show from here (a failing card, a broken lock, a detection's
minute-long wait) are the rows of tests/cpp/error_mapping_test.cc.
"""
import sys
import time

import numpy as np
import pytest

import fcs_reference as ref
import tyvo_suite as ts
from profile_home import replay_next

CHANNEL_0 = 1 << 18  # standard 40 MHz layout


class Scene:
    """A scratch profile, a firmware file and a firmware repository that fails fast; `undo` runs after the row."""

    def __init__(self, home, profile, tmp_path, monkeypatch, request, capfd):
        self.home, self.profile, self.tmp_path = home, profile, tmp_path
        self.monkeypatch, self.request, self.capfd = monkeypatch, request, capfd
        self.firmware = tmp_path / "fw.tyvo"
        self.firmware.write_bytes(b"\0\x09")
        self.firmware_folder = tmp_path / "firmwares"
        self.firmware_folder.mkdir()
        monkeypatch.setenv("FIRMWARES_ROOT", str(self.firmware_folder))
        monkeypatch.setenv("FIRMWARES_URL", "https://127.0.0.1:1/")  # a missing firmware fails fast
        self.undo = []

    def replay(self, source):
        replay_next(source, self.tmp_path, self.monkeypatch)

    def intensity(self, **options):
        return ts.start_intensity_tracing([0], 1000, firmware_file=str(self.firmware), **options)


def no_card(scene):
    scene.monkeypatch.delenv("TYVO_FAKE", raising=False)
    return ts.check_card


def refused_argument(scene):
    scene.replay(scene.tmp_path / "missing.bin")
    return lambda: ts.start_intensity_tracing([0], 0, firmware_file=str(scene.firmware))


def already_running(scene):
    pipe = scene.request.getfixturevalue("named_pipe")
    scene.replay(pipe)
    scene.intensity()

    scene.undo.append(pipe.close_if_read)  # no reader left: the stop ends it
    return scene.intensity


def start_without_card(scene):
    scene.monkeypatch.delenv("TYVO_FAKE", raising=False)
    return scene.intensity


def unreadable_simulation(scene):
    scene.monkeypatch.setenv("TYVO_FAKE", str(scene.tmp_path / "no-such-config.txt"))
    return scene.intensity


def missing_firmware(scene):
    scene.replay(scene.tmp_path / "missing.bin")
    return lambda: ts.start_intensity_tracing([0], 1000, firmware_file="missing.tyvo")


def output_folder_blocked(scene):
    scene.replay(scene.tmp_path / "missing.bin")
    (scene.home / ".tyvo-suite").write_bytes(b"")  # a file where the module's folder goes
    return lambda: scene.intensity(write_data=True)


def refused_firmware_selection(scene):
    return lambda: ts.get_spectroscopy_firmware("IN", 80.0, [0])


def detection_without_answer(scene):
    # An ended acquisition leaves its End queued: the detection meets it before any answer.
    (scene.firmware_folder / "channels_detection.tyvo").write_bytes(b"\0")
    scene.replay([])
    scene.capfd.readouterr()
    scene.intensity()
    printed, deadline = "", time.monotonic() + 30.0
    while "[FAKE] End of reader thread" not in printed:
        assert time.monotonic() < deadline, "the replay did not end within 30 s"
        time.sleep(0.01)
        printed += scene.capfd.readouterr().out
    return ts.detect_channels_connections


def fcs(bin_width=1):
    return ts.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0, 1], bin_width, 100, False, "")


def fcs_without_input(scene):
    return fcs


def fcs_without_lag_set(scene):
    data = scene.home / ".tyvo-suite" / "data"
    data.mkdir(parents=True)
    (data / "intensity-tracing_x.bin").write_bytes(ref.intensity_file([0], [[1], [2]]))
    return lambda: fcs(bin_width=5)


def fcs_average_without_calculation(scene):
    return lambda: ts.average_fluorescence_correlation_spectroscopy(1)


def spectroscopy_conversion_refused(scene):
    return lambda: ts.spectroscopy_time_tagger([0], 0, 80.0)


def intensity_conversion_refused(scene):
    return lambda: ts.intensity_time_tagger([0], 10_000_001)


def acquisition_failure(scene):
    scene.home = scene.profile(scene.request.getfixturevalue("small_disk"))
    # 200,000 photons make 3.4 MB of time-tagger records: far more than the disk holds.
    counts = np.arange(1, 200_001, dtype=np.int64) * 1000
    scene.replay((counts & 0x1FFF) | CHANNEL_0)
    scene.intensity(time_tagger=True)

    def pull_until_raised():
        deadline = time.monotonic() + 60.0
        while time.monotonic() < deadline:
            ts.pull_from_queue()
            time.sleep(0.001)

    return pull_until_raised


ON_WINDOWS = sys.platform == "win32"

ROWS = [
    # (how it is provoked, exception type, message: text, or text from the scene)
    pytest.param(no_card, RuntimeError, "CardNotFound", id="ZestError at check_card"),
    pytest.param(refused_argument, RuntimeError, 'Init("BIN_WIDTH_OUT_OF_RANGE")', id="ProcessError Init"),
    pytest.param(already_running, RuntimeError, "ProcessAlreadyRunning", id="ProcessError ProcessAlreadyRunning"),
    pytest.param(start_without_card, RuntimeError, "ZestError(CardNotFound)", id="ProcessError ZestError"),
    pytest.param(unreadable_simulation, RuntimeError, "InternalError", id="ProcessError InternalError"),
    pytest.param(missing_firmware, RuntimeError, "NotDownloadable", id="FirmwareError"),
    pytest.param(output_folder_blocked, RuntimeError,
                 lambda scene: f"cannot create folder {scene.home / '.tyvo-suite' / 'data'}: Not a directory",
                 id="FolderError", marks=pytest.mark.skipif(ON_WINDOWS, reason="the system's text differs")),
    pytest.param(refused_firmware_selection, ValueError, "sync must be 'in' or 'out'", id="firmware selection"),
    pytest.param(detection_without_answer, RuntimeError, "No detected connections", id="DetectionFailure"),
    pytest.param(fcs_without_input, ValueError, "Error retrieving intensities data: No such file or directory",
                 id="FcsRunError Input"),
    pytest.param(fcs_without_lag_set, ValueError, "Unsupported bin_width", id="FcsRunError UnsupportedBinWidth"),
    pytest.param(fcs_average_without_calculation, ValueError,
                 "Error retrieving FCS calculations data: No such file or directory", id="FCS averaging"),
    pytest.param(spectroscopy_conversion_refused, RuntimeError,
                 "Error during Spectroscopy time tagger processing: ERR_INIT_BIN_WIDTH_OUT_OF_RANGE",
                 id="time tagger conversion spectroscopy"),
    pytest.param(intensity_conversion_refused, RuntimeError,
                 "Error during Intensity Tracing time tagger processing: ERR_INIT_BIN_WIDTH_OUT_OF_RANGE",
                 id="time tagger conversion intensity"),
    pytest.param(acquisition_failure, RuntimeError, "Error writing time tagger file: No space left on device",
                 id="AcquisitionFailure"),
]


@pytest.fixture
def scene(isolated_home, profile, tmp_path, monkeypatch, request, capfd):
    scene = Scene(isolated_home, profile, tmp_path, monkeypatch, request, capfd)
    yield scene
    for step in reversed(scene.undo):
        step()
    ts.request_stop()


@pytest.mark.parametrize(("provoke", "exception_type", "message"), ROWS)
def test_each_error_reaches_python_as_its_exception_and_message(scene, provoke, exception_type, message):
    call = provoke(scene)
    with pytest.raises(exception_type) as raised:
        call()
    assert type(raised.value) is exception_type
    assert str(raised.value) == (message(scene) if callable(message) else message)
