"""`tyvo replay`: a recording through the module's simulation mode, as a live acquisition runs."""
import argparse
import contextlib
import math
import os
import sys
import tempfile
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

from .. import files
from ..files import FileFormatError, open_file
from ..replay import NO_DATA_SECONDS, ReplaySession
from ..simulate import _recording as recording
from ..words import PhotonDecoder, StampUnwrapper, iter_words, layout_for, layout_name, live_layout, recording_decoder
from ._common import CommandError, _channel_list, _progress_bar, _rate_text

if TYPE_CHECKING:
    from tyvo_suite import IntensityTracingResult, QueueItem, SpectroscopyResult

__all__: list[str] = []  # the command is reached through tyvo_tools.cli

_Result = Union["SpectroscopyResult", "IntensityTracingResult"]


class _RateLine:
    """Count rates per channel from the live messages: counts since the previous message over the time between."""

    def __init__(self) -> None:
        self.last_time: dict[int, float] = {}
        self.rates: dict[int, float] = {}
        self.totals: dict[int, int] = {}
        self.card_time_ns = 0.0

    def add(self, channel: int, time_ns: float, count: int) -> None:
        self.totals[channel] = self.totals.get(channel, 0) + count
        previous = self.last_time.get(channel, 0.0)
        if time_ns > previous:
            self.rates[channel] = count / ((time_ns - previous) * 1e-9)
        self.last_time[channel] = time_ns
        self.card_time_ns = max(self.card_time_ns, time_ns)

    def take(self, item: tuple[Any, ...], channels: Sequence[int]) -> None:
        if len(item) == 2 and isinstance(item[0], tuple) and len(item[0]) == 1:  # intensity: ((time,), counts)
            (time_ns,), counts = item
            for channel in dict.fromkeys(channels):
                self.add(channel, time_ns, counts[channel])
        elif len(item) == 3 and item[0] != ("sp_phasors",):  # spectroscopy: ((channel,), (time,), histogram)
            (channel,), (time_ns,), histogram = item
            self.add(channel, time_ns, sum(histogram))

    def text(self) -> str:
        return " ".join(f"ch{channel} {_rate_text(rate)}" for channel, rate in sorted(self.rates.items()))

    def mean_text(self) -> str:
        seconds = self.card_time_ns * 1e-9
        return " ".join(f"ch{channel} {total:,} photons, {_rate_text(total / seconds if seconds else math.nan)}"
                        for channel, total in sorted(self.totals.items()))


@contextlib.contextmanager
def _module_output_to(log: Optional[Path]) -> Iterator[None]:
    """Sends what the module prints on descriptor 1 to `log` (None: leave it on the terminal)."""
    if log is None:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    with open(log, "wb") as target:
        os.dup2(target.fileno(), 1)
        try:
            yield
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)


def replay(args: argparse.Namespace) -> int:
    """Runs `tyvo replay`: the recording through the module, with live rates; prints what it delivered and wrote."""
    path = args.recording.resolve()
    if not path.is_file():
        raise CommandError(f"{path}: no such recording")
    described = open_file(path, kind=files.RAW, allow_partial=True).header
    mode = args.mode or described.get("detection") or ("intensity" if described.get("intensity") else "spectroscopy")
    _check_recorded_for(path, described, mode)
    if mode in recording.DETECTIONS:
        return _replay_detection(path, mode, args.verbose)
    decoder = recording_decoder(path, described, args.channels, args.frequency_mhz, mode == "intensity")
    channels = decoder.channels
    _check_recorded_layout(path, described, mode, channels, decoder.frequency_mhz)
    acquisition_ms = args.acquisition_ms
    expected_ms = acquisition_ms or described.get("duration_ms")

    with tempfile.TemporaryDirectory(prefix="tyvo-replay-") as scratch:
        log = None if args.verbose else Path(scratch) / "module.log"
        rates = _RateLine()
        with _module_output_to(log), _progress_bar(f"replaying {path.name}", total=expected_ms, unit="ms") as bar:
            try:
                with ReplaySession(path, scratch) as session:
                    result: _Result
                    if mode == "spectroscopy":
                        assert decoder.frequency_mhz is not None  # recording_decoder asks for it
                        result = session.start_spectroscopy(
                            channels, args.bin_width_us, decoder.frequency_mhz, acquisition_ms=acquisition_ms,
                            time_tagger=args.time_tagger, tau_ns=args.tau_ns,
                            reference_file=str(args.reference_file) if args.reference_file else None,
                            harmonics=args.harmonics)
                    else:
                        result = session.start_intensity_tracing(channels, args.bin_width_us, acquisition_ms,
                                                                 time_tagger=args.time_tagger, write_data=True)
                    _follow(session.items(idle_s=NO_DATA_SECONDS, poll_s=0.05), rates, channels, bar)
            except (RuntimeError, ValueError, TypeError, OverflowError) as error:
                raise CommandError(f"{path}: {error}{_log_tail(log)}") from None

    # What the data file holds, read back: live messages go out only every 50 ms to 1 s of card time (and at
    # the acquisition time), so a replay that ends with its recording delivers up to that much less live.
    held = _data_file_account(result)
    card_ns = held[0] if held else rates.card_time_ns
    print(f"replayed {path} as {mode} of channels {channels}: {card_ns * 1e-9:.3f} s of card time")
    if held:
        print(f"in the data file: {_photons_text(held[1], card_ns)}")
    elif rates.totals:  # no data file to read back
        print(f"delivered live: {rates.mean_text()}")
    for label, file in _written_files(result):
        print(f"{label}: {file}")
    if path.stat().st_size >= 4 and not any(rates.totals.values()) and not (held and any(held[1].values())):
        raise CommandError(_no_photon_reason(path, described, mode, channels, decoder, args.bin_width_us, card_ns))
    return 0


def _check_recorded_for(path: Path, described: dict[str, Any], mode: str) -> None:
    """Refuses to replay a simulated recording as what it was not made for: its words would mean nothing there."""
    detection = described.get("detection")
    if detection is None and "channels" not in described:
        return  # a card's raw file, or a description that does not say
    if detection != (mode if mode in recording.DETECTIONS else None):
        made = f"{detection}-detection words" if detection else "an acquisition's event words"
        wanted = f"the {mode} detection" if mode in recording.DETECTIONS else mode
        raise CommandError(f"{path} holds {made} (see {path.name}.json), which {wanted} cannot read: "
                           f"replay it --as {detection or 'spectroscopy'}" + ("" if detection else " or intensity"))


def _check_recorded_layout(path: Path, described: dict[str, Any], mode: str, channels: list[int],
                           frequency_mhz: Optional[float]) -> None:
    """Refuses a replay whose acquisition decodes with another layout than the recording's description names."""
    if "dual" not in described or described.get("frequency_mhz") is None:
        return
    recorded = layout_for(described["frequency_mhz"], bool(described["dual"]))
    decoded = live_layout(mode, channels, frequency_mhz or described["frequency_mhz"])
    if recorded != decoded:
        what = f"{mode} of channels {channels}" + ("" if mode == "intensity" else f" at {frequency_mhz:g} MHz")
        raise CommandError(f"{path} was recorded in the {layout_name(recorded)} layout, but {what} decodes with "
                           f"the {layout_name(decoded)} layout and would find no photon: record it with "
                           f"`tyvo simulate --as {mode}` and these channels")


def _data_file_account(result: _Result) -> Optional[tuple[float, dict[int, int]]]:
    """The card time (closed bins × bin width) and the photons per channel the replay's data file holds.

    None without a data file the readers take.
    """
    if not result.data_file:
        return None
    try:
        stored = open_file(result.data_file, allow_partial=True)
        return files.duration_ns(stored), files.photon_totals(stored)
    except (FileFormatError, ValueError, OSError):
        return None


def _photons_text(totals: dict[int, int], card_ns: float) -> str:
    seconds = card_ns * 1e-9
    return " ".join(f"ch{channel} {total:,} photons" + (f", {_rate_text(total / seconds)}" if seconds > 0 else "")
                    for channel, total in sorted(totals.items()))


def _no_photon_reason(path: Path, described: dict[str, Any], mode: str, channels: list[int], decoder: PhotonDecoder,
                      bin_width_us: int,
                      card_ns: float) -> str:
    what = f"{mode} of channels {channels}" + ("" if mode == "intensity" else f" at {decoder.frequency_mhz:g} MHz")
    if card_ns == 0:
        # No bin closed: the recording may end within the first one.
        card_ms = _last_stamp(path) * decoder.stamp_ns * 1e-6
        if card_ms * 1000.0 < bin_width_us:
            return (f"{path}: the module delivered no photon: the recording ends after {card_ms:.3f} ms of card "
                    f"time, within the first bin of {bin_width_us} µs (give a smaller --bin-width-us)")
    recorded = ""
    if described.get("channels") is not None:
        recorded = f" (its description names channels {described['channels']}" + (
            f" at {described['frequency_mhz']:g} MHz)" if described.get("frequency_mhz") is not None else ")")
    return (f"{path}: the module delivered no photon from {what}, decoded with the "
            f"{layout_name(live_layout(mode, channels, decoder.frequency_mhz or 40.0))} layout: the recording's "
            f"channels, laser frequency or layout most likely differ from these{recorded}; give --channels, "
            f"--frequency-mhz or --as intensity as it was recorded")


def _last_stamp(path: Path) -> int:
    """The recording's last time stamp, counted from its first word on (stamp + 8192 per roll-over)."""
    unwrap = StampUnwrapper()
    for words in iter_words(path):
        unwrap(words)
    return unwrap.count


def _replay_detection(path: Path, mode: str, verbose: bool) -> int:
    """Replays a detection recording through detect_laser_frequency or detect_channels_connections."""
    import tyvo_suite

    found: Any
    with tempfile.TemporaryDirectory(prefix="tyvo-replay-") as scratch:
        log = None if verbose else Path(scratch) / "module.log"
        try:
            # The detections resolve their firmware by name even in simulation: stand-ins under those names.
            with _module_output_to(log), ReplaySession(
                    path, scratch, firmware_names=("frequency_meter.tyvo", "channels_detection.tyvo")):
                found = (tyvo_suite.detect_laser_frequency() if mode == "frequency"
                         else tyvo_suite.detect_channels_connections())
        except RuntimeError as error:
            raise CommandError(f"{path}: {error}{_log_tail(log)}") from None

    if mode == "frequency":
        if not (math.isfinite(found) and found > 0):
            raise CommandError(f"{path}: the frequency meter found no frequency ({found:g} MHz): it averages words "
                               f"10 to 29 and the recording holds {path.stat().st_size // 4}")
        print(f"replayed {path} as the frequency detection: laser frequency {found:g} MHz")
        return 0
    print(f"replayed {path} as the channels detection:")
    for name in ("sma_channels", "usb_channels", *recording.DETECTION_SIGNAL_BITS):
        value = getattr(found, name)
        print(f"{name}: {str(value).lower() if isinstance(value, bool) else list(value)}")
    return 0


def _follow(items: Iterator["QueueItem"], rates: "_RateLine", channels: Sequence[int], bar: Any) -> None:
    """Takes the live messages into `rates` and the progress bar until the End."""
    for item in items:
        rates.take(item, channels)
        if bar.total:
            bar.update(min(rates.card_time_ns / 1e6, bar.total) - bar.n)
        bar.set_postfix_str(rates.text(), refresh=False)


def _log_tail(log: Optional[Path]) -> str:
    if log is None or not log.exists():
        return ""
    lines = [line for line in log.read_text(errors="replace", encoding="utf-8").splitlines()
             if not line.startswith("[FAKE]")]
    return f" (module said: {lines[-1]})" if lines else ""


def _written_files(result: _Result) -> list[tuple[str, str]]:
    written = [("data file", result.data_file), ("time-tagger file", result.time_tagger_file)]
    if result.data_file and Path(result.data_file).is_file():
        header = open_file(result.data_file, allow_partial=True).header
        if header.get("phasors_file") and Path(header["phasors_file"]).is_file():
            written.append(("phasors file", header["phasors_file"]))
        calibration = result.data_file + ".calibration.json"
        if Path(calibration).is_file():
            written.append(("calibration file", calibration))
    return [(label, file) for label, file in written if file]


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo replay` and its options."""
    command = commands.add_parser("replay", help="replay a recording through the module as a live acquisition",
                                  description="Replay a recording through the module's simulation mode, exactly as "
                                              "a live acquisition runs, with live count rates and progress.")
    command.add_argument("recording", type=Path)
    command.add_argument("--as", dest="mode", choices=recording.ACQUISITIONS,
                         help="spectroscopy or intensity tracing; frequency (detect_laser_frequency) or channels "
                              "(detect_channels_connections) for a detection's words (default: what the recording "
                              "was made for, else spectroscopy)")
    command.add_argument("--channels", type=_channel_list,
                         help="enabled channels: 0 1, 0,1 or 0, 1 (default: the recording's)")
    command.add_argument("--frequency-mhz", type=float, help="laser frequency (default: the recording's)")
    command.add_argument("--bin-width-us", type=int, default=100_000, help="bin width in µs (default 100000)")
    command.add_argument("--acquisition-ms", type=int, help="acquisition time (default: until the recording ends)")
    command.add_argument("--time-tagger", action="store_true", help="also write a time-tagger file")
    command.add_argument("--tau-ns", type=float, help="reference lifetime: write a calibration file")
    command.add_argument("--reference-file", type=Path, help="calibration file: write calibrated phasors")
    command.add_argument("--harmonics", type=int, help="phasor harmonics (default 1)")
    command.add_argument("--verbose", action="store_true", help="show what the module prints")
    command.set_defaults(run=replay)
