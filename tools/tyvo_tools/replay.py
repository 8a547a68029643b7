"""A recording replayed through the module in simulation mode, as one session.

The module replays a recording when the environment variable ``TYVO_FAKE`` (set by
``tyvo_suite.set_fake``) names a configuration file whose whole content is the recording's path;
a start still resolves its firmware by name, so a stand-in firmware file must exist. A
`ReplaySession` writes both, switches simulation on, hands out the stand-in for the starts and
pulls the queue until the acquisition's End; on leaving it stops what runs and restores the
environment it changed. `queue_items` is that pull loop alone, for an acquisition started any way.

The extension module is imported only when a session starts or pulls, so the toolkit's file tools
work without it.
"""
import os
import shutil
import tempfile
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Callable, Optional, Union

if TYPE_CHECKING:
    from tyvo_suite import IntensityTracingResult, QueueItem, SpectroscopyResult

__all__ = ["NO_DATA_SECONDS", "ReplaySession", "ReplayTimeout", "queue_items"]

NO_DATA_SECONDS = 60.0  # a replay gives up when the module delivers nothing for this long

CONFIG_NAME = "fake_config.txt"
FIRMWARE_NAME = "simulation.tyvo"
_END = ("end",)


class ReplayTimeout(RuntimeError):
    """The module sent no End in time; the acquisition has been stopped."""


def queue_items(*, idle_s: Optional[float] = NO_DATA_SECONDS, within_s: Optional[float] = None,
                poll_s: float = 0.01, on_failure: Optional[Callable[[RuntimeError], None]] = None,
                ) -> Iterator["QueueItem"]:
    """The queue items of the running acquisition as they come, its End last.

    After the End the stop that winds the acquisition up is requested (``tyvo_suite.request_stop``).

    Parameters
    ----------
    idle_s : float or None
        Give up when the module has delivered nothing for this long, in seconds; None: never.
    within_s : float or None
        Give up when no End has come this long after the first pull, in seconds; None: never.
    poll_s : float
        Pause between pulls that found the End missing, in seconds.
    on_failure : callable or None
        Takes an acquisition failure that ``pull_from_queue`` raises (RuntimeError), and the pulling
        goes on; None: the failure is raised.

    Yields
    ------
    QueueItem
        Each item of ``tyvo_suite.pull_from_queue``, oldest first, ``("end",)`` last.

    Raises
    ------
    ReplayTimeout
        No End came in time (after the acquisition was stopped): "no data from the module for <idle_s> s"
        or "no end message within <within_s> s".
    RuntimeError
        The acquisition failed, without `on_failure`.
    """
    import tyvo_suite

    started = last_activity = time.monotonic()
    while True:
        try:
            items = tyvo_suite.pull_from_queue()
        except RuntimeError as failure:
            if on_failure is None:
                raise
            on_failure(failure)
            items = []
        now = time.monotonic()
        if items:
            last_activity = now
        for item in items:
            yield item
            if item == _END:
                tyvo_suite.request_stop()
                return
        if within_s is not None and now - started > within_s:
            tyvo_suite.request_stop()
            raise ReplayTimeout(f"no end message within {within_s:g} s")
        if idle_s is not None and now - last_activity > idle_s:
            tyvo_suite.request_stop()
            raise ReplayTimeout(f"no data from the module for {idle_s:.0f} s")
        time.sleep(poll_s)


def _openable_name(path: Path, folder: Path) -> Path:
    """The recording under a name the module can open.

    It reads the configuration's path as UTF-8, which a
    POSIX file name of other bytes is not: such a recording is linked into `folder`.
    """
    try:
        str(path).encode("utf-8")
        return path
    except UnicodeEncodeError:
        linked = folder / "recording.bin"
        try:
            if linked.is_symlink():
                linked.unlink()
            os.symlink(path, linked)
        except OSError as error:
            raise OSError(f"{path}: the module opens a recording by a UTF-8 name, which this one is not, and "
                          f"linking it under one failed ({error.strerror}): rename it") from None
        return linked


class ReplaySession:
    """A recording replayed through the module's simulation mode, exactly as a live acquisition runs.

    Entering the session writes the configuration file naming the recording (``fake_config.txt``) and
    a stand-in firmware file (``simulation.tyvo``, which simulation never loads) into `folder`,
    switches simulation on (``tyvo_suite.set_fake``) and stops whatever runs, emptying the queue.
    Leaving it stops the acquisition, puts back ``TYVO_FAKE`` and ``FIRMWARES_ROOT`` as they were
    and removes the folder if the session made it. The module's files go where it always writes
    them (``~/.tyvo-suite``).

    Parameters
    ----------
    recording : str or os.PathLike or None
        The raw recording of event words to replay (made absolute: the module would take a relative
        path from the working directory of the moment an acquisition starts); None: name it with
        `replay` before the first start.
    folder : str or os.PathLike or None
        Where the configuration and firmware files go (created if missing); None: a temporary
        folder, removed on leaving.
    firmware_names : sequence of str
        Firmware names that the starts resolve in the firmware folder (the detections do, even in
        simulation): stand-ins with these names go into ``<folder>/firmwares``, which
        ``FIRMWARES_ROOT`` names while the session lasts.

    Raises
    ------
    OSError
        On entering: the recording's name is not UTF-8 and it could not be linked under one, or a
        file could not be written.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.replay import ReplaySession
    >>> from tyvo_tools.simulate import RecordingPlan, duration_for_acquisition, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     plan = RecordingPlan(frequency_mhz=40.0, channels=(0,), rates_hz=(1e5,), lifetimes_ns=(3.0,),
    ...                          duration_ms=duration_for_acquisition(50, 40.0), seed=1)
    ...     recording = write_recording(Path(folder) / "trace.bin", plan)
    ...     with ReplaySession(recording, Path(folder) / "replay") as session:
    ...         result = session.start_intensity_tracing([0], 10_000, 50, write_data=False)
    ...         items = list(session.items())
    >>> items[-1]
    ('end',)
    >>> sum(counts[0] for (_, counts) in items[:-1]) > 0
    True
    """

    def __init__(self, recording: Union[str, "os.PathLike[str]", None],
                 folder: Union[str, "os.PathLike[str]", None] = None, *, firmware_names: Sequence[str] = ()) -> None:
        self.recording = None if recording is None else Path(recording).absolute()
        self._asked_folder = None if folder is None else Path(folder)
        self._folder: Optional[Path] = None
        self._made_folder = False
        self.firmware_names = tuple(firmware_names)
        self._saved: dict[str, Optional[str]] = {}

    @property
    def folder(self) -> Path:
        """The folder of the configuration and firmware files (while the session lasts)."""
        if self._folder is None:
            raise RuntimeError("the replay session has not been entered")
        return self._folder

    @property
    def config(self) -> Path:
        """The configuration file that names the recording to the module."""
        return self.folder / CONFIG_NAME

    @property
    def firmware(self) -> Path:
        """The stand-in firmware file to give the starts as ``firmware_file``."""
        return self.folder / FIRMWARE_NAME

    def __enter__(self) -> "ReplaySession":
        import tyvo_suite

        if self._asked_folder is None:
            self._folder = Path(tempfile.mkdtemp(prefix="tyvo-replay-"))
            self._made_folder = True
        else:
            self._asked_folder.mkdir(parents=True, exist_ok=True)
            self._folder = self._asked_folder.absolute()
        try:
            self.firmware.write_bytes(b"\0")
            if self.recording is not None:
                self.replay(self.recording)
            self._saved = {name: os.environ.get(name) for name in ("TYVO_FAKE", "FIRMWARES_ROOT")}
            if self.firmware_names:
                firmwares = self.folder / "firmwares"
                firmwares.mkdir(exist_ok=True)
                for name in self.firmware_names:
                    (firmwares / name).write_bytes(b"\0")
                os.environ["FIRMWARES_ROOT"] = str(firmwares)
            tyvo_suite.set_fake(str(self.config))
            os.environ["TYVO_FAKE"] = str(self.config)  # what set_fake set, as Python's environment shows it
            tyvo_suite.request_stop()  # nothing left running, queue emptied
        except BaseException:
            self._leave()
            raise
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self._leave()

    def _leave(self) -> None:
        import tyvo_suite

        try:
            tyvo_suite.request_stop()
        finally:
            for name, value in self._saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            self._saved = {}
            if self._made_folder and self._folder is not None:
                shutil.rmtree(self._folder, ignore_errors=True)
            self._folder, self._made_folder = None, False

    def replay(self, recording: Union[str, "os.PathLike[str]"]) -> Path:
        """Names another recording to the module: the next start replays it.

        The module reads the configuration file at every start, so one session serves several recordings.

        Parameters
        ----------
        recording : str or os.PathLike
            The raw recording to replay from the next start on.

        Returns
        -------
        Path
            The recording's path as written to the configuration file.

        Raises
        ------
        OSError
            The name is not UTF-8 and the recording could not be linked under one.
        """
        self.recording = Path(recording).absolute()
        name = _openable_name(self.recording, self.folder)
        self.config.write_text(str(name), encoding="utf-8")  # no line break: the whole text is the path
        return name

    def start_spectroscopy(self, channels: Sequence[int], bin_width_us: int, frequency_mhz: float, *,
                           acquisition_ms: Optional[int] = None, time_tagger: bool = False,
                           tau_ns: Optional[float] = None, reference_file: Optional[str] = None,
                           harmonics: Optional[int] = None) -> "SpectroscopyResult":
        """Starts a spectroscopy acquisition of the recording (``tyvo_suite.start_spectroscopy``).

        Parameters
        ----------
        channels : sequence of int
            The enabled channels, in their order.
        bin_width_us : int
            Width of one time bin, µs.
        frequency_mhz : float
            Laser frequency, MHz.
        acquisition_ms : int or None
            Card time after which the acquisition ends; None: when the recording ends.
        time_tagger : bool
            Also write a time-tagger file.
        tau_ns : float or None
            Reference lifetime: the acquisition writes a calibration file.
        reference_file : str or None
            Calibration file of an earlier acquisition: calibrated phasors.
        harmonics : int or None
            Phasor harmonics; None: 1.

        Returns
        -------
        tyvo_suite.SpectroscopyResult
            The paths of the files the acquisition writes.

        Raises
        ------
        RuntimeError
            The module refused the start.
        """
        import tyvo_suite

        return tyvo_suite.start_spectroscopy(
            list(channels), bin_width_us, frequency_mhz, str(self.firmware), acquisition_time_millis=acquisition_ms,
            time_tagger=time_tagger, tau_ns=tau_ns, reference_file=reference_file, harmonics=harmonics)

    def start_intensity_tracing(self, channels: Sequence[int], bin_width_us: int,
                                acquisition_ms: Optional[int] = None, *, time_tagger: bool = False,
                                write_data: bool = True) -> "IntensityTracingResult":
        """Starts an intensity-tracing acquisition of the recording (``tyvo_suite.start_intensity_tracing``).

        Parameters
        ----------
        channels : sequence of int
            The enabled channels, in their order.
        bin_width_us : int
            Width of one intensity bin, µs.
        acquisition_ms : int or None
            Card time after which the acquisition ends; None: when the recording ends.
        time_tagger : bool
            Also write a time-tagger file.
        write_data : bool
            Write the intensity data file.

        Returns
        -------
        tyvo_suite.IntensityTracingResult
            The paths of the files the acquisition writes.

        Raises
        ------
        RuntimeError
            The module refused the start.
        """
        import tyvo_suite

        return tyvo_suite.start_intensity_tracing(list(channels), bin_width_us, acquisition_ms,
                                                  firmware_file=str(self.firmware), time_tagger=time_tagger,
                                                  write_data=write_data)

    def items(self, *, idle_s: Optional[float] = NO_DATA_SECONDS, within_s: Optional[float] = None,
              poll_s: float = 0.01, on_failure: Optional[Callable[[RuntimeError], None]] = None,
              ) -> Iterator["QueueItem"]:
        """The started acquisition's queue items as they come, its End last (see `queue_items`).

        Parameters
        ----------
        idle_s : float or None
            Give up when the module has delivered nothing for this long, in seconds; None: never.
        within_s : float or None
            Give up when no End has come within this long, in seconds; None: never.
        poll_s : float
            Pause between pulls, in seconds.
        on_failure : callable or None
            Takes an acquisition failure and the pulling goes on; None: the failure is raised.

        Returns
        -------
        Iterator[QueueItem]
            The items, ``("end",)`` last.
        """
        if self._folder is None:
            raise RuntimeError("the replay session has not been entered")
        return queue_items(idle_s=idle_s, within_s=within_s, poll_s=poll_s, on_failure=on_failure)
