"""Every kind of file the module writes, from real runs over generated recordings, made once per session.

Each acquisition runs in a HOME of its own (file names carry whole seconds, so
two runs in one folder within a second would share names):
- spectroscopy of a 2.5 ns reference with tau_ns: data, time-tagger and calibration files;
- spectroscopy of a 4 ns sample against that calibration: data and phasors files;
- intensity tracing of a fluctuating two-channel signal: data and time-tagger files, then its FCS
  (stored calculation) and the averaging with export (FCS1 and text files).
The queue items and returned values are kept, as the module's own account of what it wrote.
"""
import glob
import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import List

import tyvo_suite
from tyvo_tools.recording import RecordingSpec, write_recording

FREQUENCY_MHZ = 80.0
SPECTROSCOPY_MS = 300
SPECTROSCOPY_BIN_US = 100_000
INTENSITY_CHANNELS = (0, 1)
INTENSITY_MS = 60
INTENSITY_BIN_US = 10
FCS_PAIRS = [(0, 0), (0, 1), (1, 1)]


@dataclass
class Acquisition:
    home: Path
    result: object
    items: List[tuple]
    recording: Path  # the raw word stream the acquisition replayed

    @property
    def data_folder(self) -> Path:
        return self.home / ".tyvo-suite" / "data"


@dataclass
class AcquiredFiles:
    reference: Acquisition
    sample: Acquisition
    intensity: Acquisition
    intensity_data: Path = None    # where FCS moved the intensity data file
    fcs_calculation: Path = None
    fcs_export: Path = None
    fcs_text: Path = None
    fcs_average: object = None
    extra: dict = field(default_factory=dict)


def _wait_for(pattern: str, complete) -> Path:
    """The file matching `pattern` once `complete(path)` holds (FCS files are written in the background)."""
    deadline = time.monotonic() + 30.0
    while True:
        paths = glob.glob(pattern)
        if paths and complete(Path(paths[0])):
            return Path(paths[0])
        if time.monotonic() > deadline:
            raise TimeoutError(f"{pattern} was not written within 30 s")
        time.sleep(0.01)


def _drain() -> List[tuple]:
    items = []
    deadline = time.monotonic() + 60.0
    while ("end",) not in items:
        if time.monotonic() > deadline:
            tyvo_suite.request_stop()
            raise TimeoutError("the acquisition did not end within 60 s")
        items += tyvo_suite.pull_from_queue()
        time.sleep(0.005)
    tyvo_suite.request_stop()
    return items


class _Runner:
    def __init__(self, root: Path):
        self.root = root
        self.firmware = root / "firmware.tyvo"  # read by no one in simulation mode
        self.firmware.write_bytes(b"\0")
        self.config = root / "fake.txt"
        os.environ["TYVO_FAKE"] = str(self.config)

    def home(self, name: str, recording_spec: RecordingSpec) -> Path:
        home = self.root / name
        (home / "work").mkdir(parents=True)
        os.environ["HOME"] = str(home)
        os.chdir(home / "work")  # the calibration pointer ".pid" lands in the working folder
        recording = write_recording(self.root / f"{name}.bin", recording_spec)
        self.config.write_text(str(recording))
        return home, recording

    def spectroscopy(self, name: str, lifetime_ns: float, **options) -> Acquisition:
        recording_spec = RecordingSpec(frequency_mhz=FREQUENCY_MHZ, channels=(0,), rates_hz=(1e6,),
                                       lifetimes_ns=(lifetime_ns,), irf_delay_ns=1.5, irf_fwhm_ns=0.3,
                                       duration_ms=SPECTROSCOPY_MS + 5, dual=True, markers_hz={"L": 100.0}, seed=3)
        home, recording = self.home(name, recording_spec)
        result = tyvo_suite.start_spectroscopy([0], SPECTROSCOPY_BIN_US, FREQUENCY_MHZ, str(self.firmware),
                                               acquisition_time_millis=SPECTROSCOPY_MS, **options)
        return Acquisition(home, result, _drain(), recording)

    def intensity(self) -> Acquisition:
        recording_spec = RecordingSpec(frequency_mhz=40.0, channels=INTENSITY_CHANNELS, rates_hz=(1e6, 5e5),
                                       lifetimes_ns=(2.0, 3.0), duration_ms=INTENSITY_MS + 5,
                                       fcs_correlation_time_us=50.0, fcs_depth=0.8, markers_hz={"F": 50.0}, seed=4)
        home, recording = self.home("intensity", recording_spec)
        result = tyvo_suite.start_intensity_tracing(list(INTENSITY_CHANNELS), INTENSITY_BIN_US, INTENSITY_MS,
                                                    firmware_file=str(self.firmware), time_tagger=True,
                                                    write_data=True)
        return Acquisition(home, result, _drain(), recording)


def acquire_all(root: Path) -> AcquiredFiles:
    """Runs the acquisitions below `root`; HOME, the working folder and TYVO_FAKE are restored afterwards."""
    saved_environment = {key: os.environ.get(key) for key in ("HOME", "TYVO_FAKE")}
    saved_folder = os.getcwd()
    tyvo_suite.request_stop()
    try:
        runner = _Runner(root)
        reference = runner.spectroscopy("reference", 2.5, tau_ns=2.5, time_tagger=True)
        calibration = reference.result.data_file + ".calibration.json"
        sample = runner.spectroscopy("sample", 4.0, reference_file=calibration)
        intensity = runner.intensity()
        files = AcquiredFiles(reference, sample, intensity)

        data_file = Path(intensity.result.data_file)
        files.extra["intensity_data_bytes"] = data_file.read_bytes()
        tyvo_suite.fluorescence_correlation_spectroscopy(FCS_PAIRS, 1, list(INTENSITY_CHANNELS), INTENSITY_BIN_US,
                                                         INTENSITY_MS, True, "acquired files")
        files.intensity_data = intensity.data_folder / "fcs-intensity" / data_file.name
        files.fcs_calculation = _wait_for(str(intensity.data_folder / "fcs_calc_*.json"),
                                          lambda path: path.read_bytes().endswith(b"]]]]}"))
        files.fcs_average = tyvo_suite.average_fluorescence_correlation_spectroscopy(1)
        files.fcs_text = _wait_for(str(intensity.data_folder / "fcs_*.txt"),
                                   lambda path: path.read_text().count("\n") == len(files.fcs_average.lag_index) + 1)
        files.fcs_export = _wait_for(str(intensity.data_folder / "fcs_*.bin"), lambda path: True)
        return files
    finally:
        tyvo_suite.request_stop()
        os.chdir(saved_folder)
        for key, value in saved_environment.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
