"""Every kind of file the module writes, from real runs over generated recordings, made once per session.

Each acquisition runs in a HOME of its own (file names carry whole seconds, so
two runs in one folder within a second would share names):
- spectroscopy of a 2.5 ns reference on two channels at 40 MHz with two harmonics and tau_ns: data,
  time-tagger and calibration files;
- spectroscopy of a sample (4 ns on one channel, 1.5 ns on the other) against that calibration: data,
  phasors and time-tagger files;
- intensity tracing of a fluctuating two-channel signal: data and time-tagger files, then its FCS
  (stored calculation) and the averaging with export (FCS1 and text files).
The queue items and returned values are kept, as the module's own account of what it wrote.
"""
import glob
import os
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Generic, Optional, TypeVar, Union

import tyvo_suite
from acquisition_items import items_until_end
from profile_home import use_as_profile
from tyvo_tools import files
from tyvo_tools.files import FileFormatError, StoredFile, open_file
from tyvo_tools.phasor import Phasors
from tyvo_tools.replay import ReplaySession
from tyvo_tools.simulate import RecordingPlan, write_recording

if TYPE_CHECKING:
    from tyvo_suite import IntensityTracingResult, PostProcessingFCSOutput, QueueItem, SpectroscopyResult

__all__ = [
    "BIN_US",
    "CHANNELS",
    "CORRELATION_US",
    "DEPTH",
    "FCS_NOTES",
    "FCS_PAIRS",
    "FREQUENCY_MHZ",
    "HARMONICS",
    "INTENSITY_CHANNELS",
    "INTENSITY_MS",
    "INTENSITY_RATES_HZ",
    "IRF",
    "IRF_DELAY_NS",
    "IRF_FWHM_NS",
    "LIFETIMES_NS",
    "REFERENCE_BIN_US",
    "REFERENCE_NS",
    "SAMPLE_BIN_US",
    "SPECTROSCOPY_MS",
    "SPECTROSCOPY_RATE_HZ",
    "AcquiredFiles",
    "Acquisition",
    "acquire_all",
    "converted_by_module",
    "wait_for",
]

Result = TypeVar("Result", "SpectroscopyResult", "IntensityTracingResult")

FREQUENCY_MHZ = 40.0
CHANNELS = (0, 2)
REFERENCE_NS = 2.5
LIFETIMES_NS = (4.0, 1.5)
HARMONICS = 2
IRF_DELAY_NS, IRF_FWHM_NS = 1.5, 0.3
IRF = {"irf_delay_ns": IRF_DELAY_NS, "irf_fwhm_ns": IRF_FWHM_NS}
SPECTROSCOPY_MS = 200
REFERENCE_BIN_US = 100_000
SAMPLE_BIN_US = 25_000
# About 2 x 10^5 photons per channel in the calibration's bin and 4 x 10^5 in the sample: phase lifetimes
# within about 1.5 % (one standard error).
SPECTROSCOPY_RATE_HZ = 2e6

INTENSITY_CHANNELS = (0, 1)
INTENSITY_RATES_HZ = (1e6, 5e5)
INTENSITY_MS = 300
BIN_US = 10
CORRELATION_US, DEPTH = 100.0, 0.8
FCS_PAIRS = [(0, 0), (0, 1), (1, 1)]
FCS_NOTES = "acquired files"


@dataclass
class Acquisition(Generic[Result]):
    home: Path
    result: Result
    items: list[Union["QueueItem", RuntimeError]]
    recording: Path  # the raw word stream the acquisition replayed

    @property
    def data_folder(self) -> Path:
        return self.home / ".tyvo-suite" / "data"


@dataclass
class AcquiredFiles:
    reference: Acquisition["SpectroscopyResult"]
    sample: Acquisition["SpectroscopyResult"]
    intensity: Acquisition["IntensityTracingResult"]
    intensity_data: Path  # where the FCS moved the intensity data file
    intensity_data_bytes: bytes  # that file as the acquisition left it
    fcs_calculation: Path
    fcs_export: Path
    fcs_text: Path
    fcs_average: "PostProcessingFCSOutput"
    by_kind: dict[str, Path] = field(default_factory=dict)  # one file of each kind


def _opens(path: Path) -> bool:
    try:
        open_file(path)
        return True
    except FileFormatError:
        return False


def wait_for(folder: Path, pattern: str, complete: Callable[[Path], bool] = _opens) -> Path:
    """The first file matching `pattern` once `complete` holds for it (FCS files are written in the background)."""
    deadline = time.monotonic() + 30.0
    while True:
        found = sorted(folder.glob(pattern))
        if found and complete(found[0]):
            return found[0]
        if time.monotonic() > deadline:
            raise TimeoutError(f"no complete {pattern} in {folder} within 30 s")
        time.sleep(0.01)


def converted_by_module(home: Path, channels: list[int], frequency_mhz: Optional[float],
                        dual: bool) -> tuple[Path, StoredFile]:
    """A recording in HOME's raw folder and the time-tagger file the module's conversion makes of it.

    `frequency_mhz` None converts as intensity tracing. The recording holds each listed channel and all three
    markers, over many time-stamp roll-overs.
    """
    recorded = sorted(set(channels))
    intensity = frequency_mhz is None
    recording_plan = RecordingPlan(frequency_mhz=frequency_mhz or 40.0, channels=tuple(recorded),
                                   rates_hz=(2e6,) * len(recorded), lifetimes_ns=(3.0,) * len(recorded),
                                   word_count=60_000, dual=dual, markers_hz={"P": 1e5, "L": 2e4, "F": 3e3}, seed=5)
    name = "intensity-tracing_x.bin" if intensity else "spectroscopy_x.bin"
    recording = write_recording(home / ".tyvo-suite" / "bin" / name, recording_plan)
    if frequency_mhz is None:
        tyvo_suite.intensity_time_tagger(channels, 1000)
    else:
        tyvo_suite.spectroscopy_time_tagger(channels, 1000, frequency_mhz)
    [tagger] = glob.glob(str(home / ".tyvo-suite" / "data" / "*"))
    return recording, open_file(tagger)


class _Runner:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.runs = 0

    def run(self, name: str, recording_plan: RecordingPlan,
            start: Callable[[ReplaySession], Result]) -> Acquisition[Result]:
        # Later runs read earlier runs' files (the sample its calibration), so nothing is emptied.
        home = use_as_profile(self.root / name, fresh=not self.runs)
        self.runs += 1
        work = self.root / name / "work"
        work.mkdir(parents=True)
        os.chdir(work)  # the calibration pointer ".pid" lands in the working folder
        recording = write_recording(self.root / f"{name}.bin", recording_plan)
        with ReplaySession(recording, self.root / f"{name}-replay") as session:
            result = start(session)
            return Acquisition(home, result, items_until_end(), recording)

    def spectroscopy(self, name: str, lifetimes_ns: Sequence[float], bin_width_us: int, seed: int,
                     **arguments: Any) -> Acquisition["SpectroscopyResult"]:
        recording_plan = RecordingPlan(frequency_mhz=FREQUENCY_MHZ, channels=CHANNELS,
                                       rates_hz=(SPECTROSCOPY_RATE_HZ,) * len(CHANNELS), lifetimes_ns=lifetimes_ns,
                                       duration_ms=SPECTROSCOPY_MS + 5,  # runs past the last bin
                                       markers_hz={"L": 1000.0}, seed=seed, irf_delay_ns=IRF_DELAY_NS,
                                       irf_fwhm_ns=IRF_FWHM_NS)
        return self.run(name, recording_plan, lambda session: session.start_spectroscopy(
            CHANNELS, bin_width_us, FREQUENCY_MHZ, acquisition_ms=SPECTROSCOPY_MS, harmonics=HARMONICS,
            time_tagger=True, **arguments))

    def intensity(self) -> Acquisition["IntensityTracingResult"]:
        recording_plan = RecordingPlan(frequency_mhz=40.0, channels=INTENSITY_CHANNELS, rates_hz=INTENSITY_RATES_HZ,
                                       lifetimes_ns=(2.0, 2.0), fcs_correlation_time_us=CORRELATION_US,
                                       fcs_depth=DEPTH, duration_ms=INTENSITY_MS + 5, markers_hz={"F": 50.0}, seed=5)
        return self.run("intensity", recording_plan, lambda session: session.start_intensity_tracing(
            INTENSITY_CHANNELS, BIN_US, INTENSITY_MS, time_tagger=True, write_data=True))


def acquire_all(root: Path) -> AcquiredFiles:
    """Runs the acquisitions below `root`; HOME, the working folder and TYVO_FAKE are restored afterwards."""
    saved_home = os.environ.get("HOME")  # each replay session restores TYVO_FAKE
    saved_folder = os.getcwd()
    tyvo_suite.request_stop()  # nothing left running, queue emptied
    try:
        runner = _Runner(root)
        reference = runner.spectroscopy("reference", (REFERENCE_NS,) * len(CHANNELS), REFERENCE_BIN_US, 21,
                                        tau_ns=REFERENCE_NS)
        calibration = Path(reference.result.data_file + ".calibration.json")
        sample = runner.spectroscopy("sample", LIFETIMES_NS, SAMPLE_BIN_US, 22, reference_file=str(calibration))
        intensity = runner.intensity()

        assert intensity.result.data_file is not None  # asked for
        data_file = Path(intensity.result.data_file)
        intensity_data_bytes = data_file.read_bytes()
        tyvo_suite.fluorescence_correlation_spectroscopy(FCS_PAIRS, 1, list(INTENSITY_CHANNELS), BIN_US,
                                                         INTENSITY_MS, True, FCS_NOTES)
        fcs_calculation = wait_for(intensity.data_folder, "fcs_calc_*.json")
        fcs_average = tyvo_suite.average_fluorescence_correlation_spectroscopy(1)
        lines = len(fcs_average.lag_index) + 1
        fcs_text = wait_for(intensity.data_folder, "fcs_*.txt",
                            lambda path: path.read_text(encoding="utf-8").count("\n") == lines)
        fcs_export = wait_for(intensity.data_folder, "fcs_*.bin")  # written before the text file
        acquired = AcquiredFiles(reference, sample, intensity,
                                 intensity_data=intensity.data_folder / "fcs-intensity" / data_file.name,
                                 intensity_data_bytes=intensity_data_bytes, fcs_calculation=fcs_calculation,
                                 fcs_export=fcs_export, fcs_text=fcs_text, fcs_average=fcs_average)
        assert sample.result.time_tagger_file is not None  # asked for
        assert intensity.result.time_tagger_file is not None
        acquired.by_kind = {
            files.SPECTROSCOPY: Path(sample.result.data_file),
            files.PHASORS: Path(open_file(sample.result.data_file).header["phasors_file"]),
            files.SPECTROSCOPY_TIME_TAGGER: Path(sample.result.time_tagger_file),
            files.INTENSITY: acquired.intensity_data,
            files.INTENSITY_TIME_TAGGER: Path(intensity.result.time_tagger_file),
            files.FCS_CALCULATION: acquired.fcs_calculation,
            files.FCS_EXPORT: acquired.fcs_export,
            files.CALIBRATION: calibration,
            files.RAW: sample.recording,
        }
        return acquired
    finally:
        tyvo_suite.request_stop()
        os.chdir(saved_folder)
        if saved_home is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = saved_home


def data_file_of(acquisition: Acquisition["SpectroscopyResult"]) -> str:
    """The spectroscopy data file an acquisition wrote."""
    result = acquisition.result
    assert isinstance(result, tyvo_suite.SpectroscopyResult)
    return str(result.data_file)


def calibrated(phasors: Optional[Phasors]) -> Phasors:
    """Phasors a calibration was applied to (None fails the test)."""
    assert phasors is not None, "no calibration was applied"
    return phasors
