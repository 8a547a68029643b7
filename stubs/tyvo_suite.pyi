"""Drives a photon-counting acquisition card for time-resolved fluorescence.

Live acquisitions (intensity tracing, spectroscopy with phasors) return at once
with the paths of the files they write; their results are then taken from the
module's result queue with `pull_from_queue` or `read_from_queue` until the
item ``("end",)``. `request_stop` ends a running acquisition. The detections,
the firmware lookup and the post-processing of stored files (time-tagger
conversion, FCS) are single blocking calls.

Units throughout: times in ns, bin widths in µs, acquisition times in ms,
laser frequencies in MHz, lifetimes in ns, angles in radians. Channel lists
keep the caller's order (duplicates included) and every per-channel result
follows it. Files go to ``~/.tyvo-suite/data`` (raw recordings to
``~/.tyvo-suite/bin``).

Every function raises TypeError (wrong type: a str given for a list, 1 for a
bool, a list for a pair) or OverflowError (an integer outside its range, such
as a negative count) before doing anything.
"""

from typing import (
    Callable,
    List,
    Literal,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Union,
    final,
    type_check_only,
)

from typing_extensions import TypeAlias  # typing has it from 3.10 on only

# What the float parameters take: a float, an int, or anything with __float__ or __index__ (numpy scalars).
_Real: TypeAlias = Union[SupportsFloat, SupportsIndex]

# The items of pull_from_queue, one per queued message. These aliases exist only
# for type checkers: import them under `if TYPE_CHECKING:` or use them in string
# annotations.

IntensityTracingItem: TypeAlias = Tuple[Tuple[float], Tuple[int, ...]]
"""``((time_ns,), (c0, c1, ..., c7))``: card time in ns, and the photon counts of channels 0 to 7
since the previous item (0 for channels not enabled). Sent every 50 ms of card time per enabled
channel, at most every 200 ms."""

SpectroscopyItem: TypeAlias = Tuple[Tuple[int], Tuple[float], Tuple[int, ...]]
"""``((channel,), (time_ns,), (h0, h1, ..., h255))``: one channel's micro-time histogram since
the previous item (256 bins per laser period, bin 0 first) and its card time in ns."""

EndItem: TypeAlias = Tuple[Literal["end"]]
"""``("end",)``: the last item of every acquisition."""

LaserFrequencyItem: TypeAlias = Tuple[float, float]
"""``(period_ns, frequency_mhz)``: a laser-frequency measurement."""

PhasorPoint: TypeAlias = Tuple[float, float]
"""``(g, s)``: one phasor point, g first."""

PhasorsItem: TypeAlias = Tuple[Tuple[Literal["sp_phasors"]], Tuple[int], Tuple[int], Tuple[PhasorPoint, ...]]
"""``(("sp_phasors",), (channel,), (harmonic,), ((g, s), ...))``: calibrated phasor points of one
channel and harmonic (1-based), sent only by a spectroscopy acquisition given a ``reference_file``."""

QueueItem: TypeAlias = Union[IntensityTracingItem, SpectroscopyItem, EndItem, LaserFrequencyItem, PhasorsItem]
"""Any item that `pull_from_queue` returns; tell them apart by length and first element."""

IntensityCallback: TypeAlias = Callable[[float, int, List[int]], object]
"""``process_data(time_ns, index, counts)`` for `read_from_queue`: the interval's card time in ns,
the number of earlier calls in this `read_from_queue` call (from 0), and the counts of channels 0
to 7 as a list. Its return value is ignored."""

def str_sum(a: SupportsIndex, b: SupportsIndex) -> str:
    """Decimal text of ``a + b`` in unsigned 64-bit arithmetic (wraps modulo 2**64).

    Both arguments are unsigned 64-bit integers. ``str_sum(2, 3)`` returns ``"5"``.
    Raises OverflowError for a negative or too large argument.
    """

def check_card() -> int:
    """Looks for the acquisition card and returns the first card's serial number (unsigned 32-bit).

    Raises RuntimeError ``"CardNotFound"`` when no card is attached, or ``"Failed(<status>)"``
    (for example ``"Failed(DriverMissing)"``) when the USB driver reports a failure.
    """

def request_stop() -> None:
    """Stops the running acquisition, waits for it to wind up and empties the result queue.

    Waits about 100 ms for the acquisition's last messages and discards them with everything
    else queued. Harmless when nothing runs (the queue is still emptied).
    """

def start_intensity_tracing(
    enabled_channels: Sequence[SupportsIndex],
    bin_width_micros: SupportsIndex,
    acquisition_time_millis: Optional[SupportsIndex] = ...,
    firmware_file: Optional[str] = ...,
    time_tagger: Optional[bool] = ...,
    write_bin: Optional[bool] = ...,
    write_data: Optional[bool] = ...,
    output_frequency_ms: Optional[SupportsIndex] = ...,
) -> IntensityTracingResult:
    """Starts a live intensity-tracing acquisition and returns at once with its file paths.

    Counts photons per channel in bins of ``bin_width_micros`` µs (1 to 10,000,000), writes
    them to the data file and queues live counts as `IntensityTracingItem`, ``("end",)`` last.

    Args:
        enabled_channels: detector channels (0-7) recorded in the data file, in this order.
        bin_width_micros: width of one intensity bin, µs.
        acquisition_time_millis: stops by itself after this much card time, ms (1 to 1,800,000);
            None: runs until `request_stop`.
        firmware_file: firmware name or path; None: ``"intensity_tracing_sma.tyvo"``.
        time_tagger: also write a time-tagger file (photon records) to the data folder.
        write_bin: also keep the raw event words in the ``bin`` folder.
        write_data: write the intensity data file (magic "IT02") to the data folder.
        output_frequency_ms: accepted for compatibility and checked as an unsigned 64-bit
            integer; its value is not used.

    Raises:
        RuntimeError: the experiment refused its arguments (``'Init("BIN_WIDTH_OUT_OF_RANGE")'``,
            ``'Init("ACQUISITION_TIME_OUT_OF_RANGE")'``), the firmware could not be resolved
            (``"NotDownloadable"`` ...), an acquisition already runs (``"ProcessAlreadyRunning"``)
            or the card is missing or failed (``"ZestError(CardNotFound)"`` ...).
    """

def start_spectroscopy(
    enabled_channels: Sequence[SupportsIndex],
    bin_width_micros: SupportsIndex,
    frequency_mhz: _Real,
    firmware_file: str,
    acquisition_time_millis: Optional[SupportsIndex] = ...,
    write_data: Optional[bool] = ...,
    write_bin: Optional[bool] = ...,
    time_tagger: Optional[bool] = ...,
    tau_ns: Optional[_Real] = ...,
    reference_file: Optional[str] = ...,
    harmonics: Optional[SupportsIndex] = ...,
) -> SpectroscopyResult:
    """Starts a live spectroscopy (time-resolved histogram) acquisition and returns at once.

    Builds one 256-bin micro-time histogram per channel and per bin of ``bin_width_micros`` µs
    and queues them as `SpectroscopyItem`; with ``reference_file`` also `PhasorsItem`;
    ``("end",)`` last. The data file and the phasors file are always written.

    Args:
        enabled_channels: detector channels (0-7), in this order.
        bin_width_micros: width of one time bin, µs (1 to 10,000,000).
        frequency_mhz: laser repetition frequency, MHz (80, 40, 20 or 10; the nearest is used).
        firmware_file: firmware name or path, normally from `get_spectroscopy_firmware`.
        acquisition_time_millis: stops by itself after this much card time, ms (1 to 1,800,000);
            None: runs until `request_stop`.
        write_data: checked as a bool but not used: the data file is always written.
        write_bin: also keep the raw event words in the ``bin`` folder.
        time_tagger: also write a time-tagger file (photon records) to the data folder.
        tau_ns: known lifetime of a reference sample, ns: the run writes a calibration file
            (``data_file + ".calibration.json"``) for later runs' ``reference_file``.
        reference_file: calibration file of an earlier run: the run computes calibrated phasors.
        harmonics: number of phasor harmonics; None: 1. Must match the reference file's.

    Raises:
        RuntimeError: the experiment refused its arguments or files (``'Init("...")'``, such as
            ``'Init("REFERENCE_FILE_NOT_FOUND")'`` or ``'Init("REFERENCE_FILE_HARMONIC_MISMATCH")'``),
            the firmware could not be resolved, an acquisition already runs
            (``"ProcessAlreadyRunning"``) or the card is missing or failed.
    """

def read_from_queue(process_data: IntensityCallback) -> None:
    """Calls ``process_data(time_ns, index, counts)`` for every queued intensity-tracing item.

    Keeps reading until the queue has stayed empty for 3 s (``("end",)`` does not end it);
    other items are discarded. A callback that raises is reported on standard output
    (``"Error calling process_data: ..."``) and ends the call without re-raising it;
    KeyboardInterrupt goes on up.

    Raises:
        RuntimeError: the acquisition could no longer write a file (text as printed on stderr,
            for example ``"Error writing data file: No space left on device"``).
    """

def pull_from_queue() -> List[QueueItem]:
    """Takes everything queued now, oldest first, without waiting; ``[]`` when nothing is queued.

    Raises:
        RuntimeError: the acquisition could no longer write a file; items taken before the
            failure are returned first and the next call raises.
    """

def set_fake(fake_config: str) -> None:
    """Switches to simulation: every later start replays a recording instead of using the card.

    ``fake_config`` is the path of a text file whose whole content is the path of the
    recorded raw event-word file. Sets the environment variable ``TYVO_FAKE`` for the rest
    of the process. Raises ValueError for a text holding a NUL character.
    """

def get_spectroscopy_firmware(
    sync: Literal["in", "out"],
    frequency_mhz: _Real,
    channels: Sequence[SupportsIndex],
    channel: Optional[Literal["sma", "usb"]] = ...,
    sync_connection: Optional[Literal["sma", "usb"]] = ...,
) -> str:
    """Returns the local path of the spectroscopy firmware for this setup, downloading it if missing.

    Args:
        sync: laser sync direction, ``"in"`` or ``"out"``.
        frequency_mhz: laser frequency, MHz; the nearest of 80, 40, 20, 10 is used.
        channels: the channels to be enabled; [0], [1] or [0, 1] at 80 or 40 MHz select the
            100 ps firmware.
        channel: detector inputs, ``"sma"`` (None) or ``"usb"``.
        sync_connection: sync input, ``"sma"`` (None) or ``"usb"``.

    Raises:
        ValueError: ``"sync must be 'in' or 'out'"``, ``"channel must be 'sma' or 'usb'"``,
            ``"sync_connection must be 'sma' or 'usb'"``.
        RuntimeError: the firmware could not be found or downloaded (``"NotDownloadable"`` ...).
    """

def detect_laser_frequency() -> float:
    """Measures the laser's repetition frequency with the card and returns it in MHz.

    Blocks (at most about 60 s) while a short acquisition runs; prints the period and
    frequency. Raises RuntimeError on failure (``"Timeout"``, ``"ZestError(CardNotFound)"``,
    a firmware error, ``"ProcessAlreadyRunning"``, ``"Unexpected message"``).
    """

def detect_channels_connections() -> DetectedConnectionsOutput:
    """Finds which SMA and USB inputs of the card carry signals.

    Blocks (at most about 60 s) while a short acquisition runs; prints what it found.
    Raises RuntimeError on failure (``"Timeout"``, ``"No detected connections"``,
    ``"ZestError(CardNotFound)"``, a firmware error, ``"ProcessAlreadyRunning"``).
    """

def get_version() -> str:
    """The module's version text, for example ``"1.0.66"``."""

def fluorescence_correlation_spectroscopy(
    correlations: Sequence[Tuple[SupportsIndex, SupportsIndex]],
    num_acquisitions: SupportsIndex,
    enabled_channels: Sequence[SupportsIndex],
    bin_width: SupportsIndex,
    acquisition_time: SupportsIndex,
    export_data: bool,
    notes: str,
) -> None:
    """Correlates the newest intensity-tracing data file and stores the FCS calculation.

    Reads the newest ``intensity-tracing*`` data file, moves it to ``data/fcs-intensity``,
    computes G(τ) for each channel pair and saves the result in the background as a
    ``fcs_calc_*.json`` file for `average_fluorescence_correlation_spectroscopy`.

    Args:
        correlations: channel pairs to correlate, each a tuple ``(a, b)``; ``(a, a)`` is an
            auto-correlation.
        num_acquisitions: recorded with the calculation.
        enabled_channels: recorded with the calculation.
        bin_width: the data file's bin width, µs: 1, 10, 100 or 1000 (selects the lag set).
        acquisition_time: the acquisition's length, ms (trace length = acquisition_time * 1000
            / bin_width).
        export_data: recorded; a later averaging exports its result when it is True.
        notes: free text recorded with the calculation.

    Raises:
        ValueError: ``"Error retrieving intensities data: ..."`` when the data file cannot be
            read, or ``"Unsupported bin_width"``.
    """

def average_fluorescence_correlation_spectroscopy(num_acquisitions: SupportsIndex) -> PostProcessingFCSOutput:
    """Averages the FCS curves of the newest ``num_acquisitions`` stored calculations.

    Returns the newest calculation's settings with, per channel pair, the average curve
    followed by the individual curves (newest first). When that calculation has
    ``export_data`` set, also writes an "FCS1" binary and a text export in the background.

    Raises:
        ValueError: ``"Error retrieving FCS calculations data: ..."`` when no calculation can be
            read.
    """

def spectroscopy_time_tagger(
    enabled_channels: Sequence[SupportsIndex], bin_width_micros: SupportsIndex, frequency_mhz: _Real
) -> str:
    """Converts the newest raw spectroscopy recording (``bin`` folder) into a time-tagger file.

    Writes one record per photon and marker (channel code, micro time and macro time in ns)
    to the data folder. ``bin_width_micros``: 1 to 10,000,000; ``frequency_mhz``: the laser's
    frequency, MHz. Returns ``"Spectroscopy time tagger processing completed successfully"``.

    Raises:
        RuntimeError: ``"Error during Spectroscopy time tagger processing: "`` followed by the
            cause (``"ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"``, ``"ERR_INIT_NO_SPECTROSCOPY_FILE_FOUND"``
            or an operating-system error).
    """

def intensity_time_tagger(enabled_channels: Sequence[SupportsIndex], bin_width_micros: SupportsIndex) -> str:
    """Converts the newest raw intensity-tracing recording (``bin`` folder) into a time-tagger file.

    Writes one record per photon and marker (channel code, arrival time in ns) to the data
    folder. ``bin_width_micros``: 1 to 10,000,000. Returns
    ``"Intensity Tracing time tagger processing completed successfully"``.

    Raises:
        RuntimeError: ``"Error during Intensity Tracing time tagger processing: "`` followed by
            the cause (``"ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"``,
            ``"ERR_INIT_NO_INTENSITY_TRACING_FILE_FOUND"`` or an operating-system error).
    """

@final
class IntensityTracingResult:
    """Files of a started intensity-tracing acquisition (full paths, None when not requested).

    Returned by `start_intensity_tracing`; cannot be created from Python. Read-only.
    """

    @property
    def bin_file(self) -> Optional[str]:
        """Raw event-word recording, with ``write_bin``."""
    @property
    def data_file(self) -> Optional[str]:
        """Intensity data file ("IT02"), with ``write_data``."""
    @property
    def time_tagger_file(self) -> Optional[str]:
        """Intensity time-tagger file ("ITT1"), with ``time_tagger``."""

@final
class SpectroscopyResult:
    """Files of a started spectroscopy acquisition (full paths).

    Returned by `start_spectroscopy`; cannot be created from Python. Read-only.
    """

    @property
    def data_file(self) -> str:
        """Spectroscopy data file ("SP01"), always written."""
    @property
    def bin_file(self) -> Optional[str]:
        """Raw event-word recording, with ``write_bin``; else None."""
    @property
    def time_tagger_file(self) -> Optional[str]:
        """Spectroscopy time-tagger file ("STT1"), with ``time_tagger``; else None."""

@final
class IntensityData:
    """One intensity trace: an index and its counts (unsigned 64-bit each). Read-only."""

    def __new__(cls, index: SupportsIndex, data: Sequence[SupportsIndex]) -> "IntensityData": ...
    @property
    def index(self) -> int: ...
    @property
    def data(self) -> List[int]:
        """A new list at each read."""

@final
class PostProcessingFCSInput:
    """FCS input record (channel pairs, bin width and acquisition time in µs, traces). Read-only.

    No function of the module creates one; it cannot be created from Python.
    """

    @property
    def correlations(self) -> List[Tuple[int, int]]: ...
    @property
    def bin_width_us(self) -> int: ...
    @property
    def acquisition_time_us(self) -> int: ...
    @property
    def intensities(self) -> List[IntensityData]: ...

@final
@type_check_only
class Correlation:
    """A correlated pair of trace indices, as found in `GtCorrelationResult.g2_correlations`.

    Not an attribute of the module and cannot be created from Python. Read-only.
    """

    @property
    def intensity1_index(self) -> int: ...
    @property
    def intensity2_index(self) -> int: ...

@final
class GtCorrelationResult:
    """Correlation curves G(τ) over a list of lag indices. Read-only."""

    def __new__(
        cls,
        lag_index: Sequence[SupportsIndex],
        g2_correlations: Sequence[Tuple[Correlation, Sequence[_Real]]],
    ) -> "GtCorrelationResult": ...
    @property
    def lag_index(self) -> List[int]:
        """Lags, in bins (signed 32-bit)."""
    @property
    def g2_correlations(self) -> List[Tuple[Correlation, List[float]]]:
        """Per correlated pair: the pair and its curve, one value per lag."""

@final
class DetectedConnectionsOutput:
    """Inputs found carrying signals by `detect_channels_connections`. Read-only.

    SMA inputs count when their level was seen high, USB inputs when they toggled.
    """

    @property
    def sma_channels(self) -> List[int]:
        """SMA detector channels (0-7) seen, in order of first detection."""
    @property
    def usb_channels(self) -> List[int]:
        """USB detector channels (0-7) seen, in order of first detection."""
    @property
    def sma_frame(self) -> bool: ...
    @property
    def usb_frame(self) -> bool: ...
    @property
    def sma_line(self) -> bool: ...
    @property
    def usb_line(self) -> bool: ...
    @property
    def sma_pixel(self) -> bool: ...
    @property
    def usb_pixel(self) -> bool: ...
    @property
    def sma_laser_sync_in(self) -> bool: ...
    @property
    def usb_laser_sync_in(self) -> bool: ...
    @property
    def usb_laser_sync_out(self) -> bool: ...

@final
@type_check_only
class PostProcessingFCSOutput:
    """Averaged FCS result from `average_fluorescence_correlation_spectroscopy`. Read-only.

    Not an attribute of the module: reach the class as ``type(result)``.
    """

    def __new__(
        cls,
        export_data: bool,
        num_acquisitions: SupportsIndex,
        correlations: Sequence[Tuple[SupportsIndex, SupportsIndex]],
        enabled_channels: Sequence[SupportsIndex],
        bin_width: SupportsIndex,
        acquisition_time: SupportsIndex,
        lag_index: Sequence[SupportsIndex],
        notes: str,
        intensities_length: SupportsIndex,
        g2_correlations: Sequence[Tuple[Tuple[SupportsIndex, SupportsIndex], Sequence[Sequence[_Real]]]],
    ) -> "PostProcessingFCSOutput": ...
    @property
    def export_data(self) -> bool:
        """Whether the averaging exported its result."""
    @property
    def num_acquisitions(self) -> int:
        """The number of calculations asked for."""
    @property
    def correlations(self) -> List[Tuple[int, int]]:
        """The channel pairs requested."""
    @property
    def enabled_channels(self) -> List[int]: ...
    @property
    def bin_width(self) -> int:
        """Bin width of the traces, µs."""
    @property
    def acquisition_time(self) -> int:
        """Acquisition length, ms."""
    @property
    def lag_index(self) -> List[int]:
        """The lag set of ``bin_width`` (0 up to 60,000,000); each curve has one value per lag."""
    @property
    def notes(self) -> str: ...
    @property
    def intensities_length(self) -> int:
        """Trace length in bins: acquisition_time * 1000 // bin_width."""
    @property
    def g2_correlations(self) -> List[Tuple[Tuple[int, int], List[List[float]]]]:
        """Per channel pair (order unspecified): the pair and its curves, the average first,
        then one per calculation, newest first."""
