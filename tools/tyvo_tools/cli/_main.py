"""The `tyvo` command: simulate, replay, inspect, convert and plot the module's files.

Errors end the command with one line on standard error and exit status 1;
progress bars and the live line go to standard error too, so standard output
holds only results.
"""
import argparse
import codecs
import contextlib
import json
import math
import os
import re
import sys
import tempfile
import time
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Callable, Optional

import numpy as np
from tqdm import tqdm

from .. import files, phasor
from ..files import (
    FCS_KINDS,
    CalibrationWarning,
    FileFormatError,
    StoredFile,
    calibration_problem,
    file_key,
    open_file,
    readable,
)
from ..simulate import _recording as recording
from ..simulate import _scan as scan_simulation
from ..words import (
    MARKER_LETTERS,
    StampUnwrapper,
    dual_rule,
    iter_words,
    layout_for,
    layout_name,
    live_layout,
    recording_decoder,
)

NO_DATA_SECONDS = 60.0  # the replay gives up when the module delivers nothing for this long


class CommandError(Exception):
    """A failure the command reports as one line."""


def _progress_bar(description: str, total: Optional[float] = 1.0, unit: str = "") -> tqdm:
    return tqdm(total=total, desc=description, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True,
                bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}<{remaining}{postfix}" if total else None)


def _fraction_callback(bar: tqdm):
    def update(fraction: float) -> None:
        bar.update(fraction - bar.n)
    return update


def _channel_list(text: str) -> list[int]:
    try:
        channels = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected channel numbers like 0 1 or 0,1 — got {text!r}") from None
    if not channels or any(not 0 <= c <= 7 for c in channels):
        raise argparse.ArgumentTypeError(f"channels must lie in 0-7, got {text!r}")
    return channels


_CHANNEL_WORD = re.compile(r"[0-9,\s]*[0-9,][0-9,\s]*")


def _joined_channel_lists(words: list[str], options: set) -> list[str]:
    """`--channels 0 1`, `--channels 0, 1` and `--channels 0,1` all become `--channels=0,1`.

    The words after a channel option are taken while they are channel numbers, so a file named after them
    still reads as a file: `--channels 0 1 data.bin`.
    """
    joined, index = [], 0
    while index < len(words):
        word = words[index]
        if word == "--":
            return joined + words[index:]
        name, equals, value = word.partition("=")
        if name in options:
            parts = [value] if equals else []
            index += 1
            while index < len(words) and _CHANNEL_WORD.fullmatch(words[index]):
                parts.append(words[index])
                index += 1
            joined.append(f"{name}={','.join(parts)}" if parts else word)
            continue
        joined.append(word)
        index += 1
    return joined


class _Parser(argparse.ArgumentParser):
    """Reads every channel list alike, whichever command declared it and however it is written."""

    def parse_known_args(self, args=None, namespace=None):
        options = set()
        for action in self._actions:
            if "--channels" in action.option_strings and action.type is int:  # the recording's own declaration
                action.type, action.nargs = _channel_list, None
            if action.type is _channel_list:
                options.update(action.option_strings)
        words = list(sys.argv[1:] if args is None else args)
        return super().parse_known_args(_joined_channel_lists(words, options) if options else words, namespace)


class _Files(argparse.Action):
    """The input files in `files`; `file` names the one being worked on, for the messages of a failure."""

    def __call__(self, parser, namespace, values, option_string=None):
        namespace.files = list(values)
        namespace.file = values[0]


def _each_file(args: argparse.Namespace, work: Callable[[Path], None]) -> int:
    """Runs `work` on each input in turn.

    One input fails as any command does. Of several, each failure, foreseen or not, is reported in its
    line and the others still run; the status is then 1 if any failed.
    """
    failed = 0
    for path in args.files:
        args.file = path
        if len(args.files) == 1:
            work(path)
            continue
        try:
            work(path)
        except Exception as error:
            if _unforeseen(error) and _debugging():
                raise
            print(f"tyvo {args.command}: error: {_failure_text(error, path)}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


# Failures whose message says what went wrong: a file's problem, a bad option, a system error.
_FORESEEN = (CommandError, FileFormatError, ValueError, KeyError, OSError)


def _unforeseen(error: BaseException) -> bool:
    """A failure that most likely is a bug in the toolkit; running out of memory is none."""
    return not isinstance(error, _FORESEEN + (MemoryError,))


def _debugging() -> bool:
    return os.environ.get("TYVO_DEBUG") == "1"


def _failure_text(error: BaseException, file: Optional[Path]) -> str:
    """A failure in a line: its message; out of memory as such; an unforeseen error with its type and message,
    naming the input it met.
    """
    if isinstance(error, MemoryError):
        detail = " ".join(str(error).split())  # numpy's says how much it asked for
        return (f"{file}: " if file is not None else "") + "out of memory" + (f" ({detail})" if detail else "")
    if isinstance(error, _FORESEEN):
        return str(error.args[0] if isinstance(error, KeyError) and error.args else error)
    reason = " ".join(f"{type(error).__name__}: {error}".split())
    return f"{file}: cannot be read ({reason}; TYVO_DEBUG=1 shows where)"


_OUTPUT_HELP = ("for one input a file; for several a folder (existing, or ending in /), or a pattern with {stem} "
                "(the input's name without its suffix) or {name}, e.g. -o 'out/{stem}.csv' (quoted); "
                "default: beside each input")


def _output_paths(args: argparse.Namespace, suffix: str, beside: Callable[[Path], Sequence[Path]] = lambda output: (),
                  reads: Sequence[Path] = ()) -> list[Path]:
    """Where each input's result goes, as -o says (see _OUTPUT_HELP); refused before anything is written
    when an output (or a file `beside` it, such as an image's phasor file) would be a file the command
    reads (an input, its description, or one of `reads`), or two outputs would be one file.
    """
    inputs, target = args.files, args.output
    if target is None:
        outputs = [path.with_suffix(suffix) for path in inputs]
    elif "{" in target:
        outputs = _pattern_outputs(target, inputs)
    elif target.endswith(tuple(filter(None, ("/", os.sep, os.altsep)))) or Path(target).is_dir():
        outputs = [Path(target) / (path.stem + suffix) for path in inputs]
    elif len(inputs) > 1:
        raise CommandError(f"-o {target} names one file for {len(inputs)} inputs: give a folder (ending in /) or "
                           f"a pattern such as '{{stem}}{suffix}'")
    else:
        outputs = [Path(target)]
    clash = _clash(inputs, outputs, beside, reads)
    if clash:
        raise CommandError(clash + _apart(args, suffix, beside, reads))
    for output in outputs:
        output.parent.mkdir(parents=True, exist_ok=True)
    return outputs


def _pattern_outputs(pattern: str, inputs: Sequence[Path]) -> list[Path]:
    try:
        return [Path(pattern.format(stem=path.stem, name=path.name)) for path in inputs]
    except (KeyError, IndexError, ValueError) as error:
        raise CommandError(f"-o {pattern}: a pattern takes {{stem}} and {{name}} ({error!r})") from None


def _refuse_overwriting(inputs: Sequence[Path], outputs: Sequence[Path]) -> None:
    """The rule of every command that writes: no output is a file it reads, whatever the names (a
    symlink, a hard link, another spelling of the path).
    """
    clash = _clash(inputs, outputs)
    if clash:
        raise CommandError(clash)


def _clash(inputs: Sequence[Path], outputs: Sequence[Path],
           beside: Callable[[Path], Sequence[Path]] = lambda output: (), reads: Sequence[Path] = ()) -> Optional[str]:
    """What is wrong with writing `outputs` (and the files `beside` each) for `inputs`, else None: an output
    that is a file the command reads (an input, an input's description <input>.json, one of `reads`), or
    two that are one file. Names are compared as the files they reach (`file_key`).
    """
    descriptions = [path.with_name(path.name + ".json") for path in inputs]
    sources = {file_key(source): source for source in (*inputs, *filter(Path.is_file, descriptions), *reads)}
    taken: dict[tuple, Path] = {}
    for path, output in zip(inputs, outputs):
        for file in (output, *beside(output)):
            key = file_key(file)
            if key in sources:
                source = sources[key]
                what = f"the input {source}" if source in inputs else f"{source}, which this command reads"
                return f"{file} is {what}: writing it would destroy it"
            if key in taken:
                if taken[key] == path:
                    return f"{path} would be written twice to {file}"
                return f"{taken[key]} and {path} would both be written to {file}"
            taken[key] = path
    return None


def _apart(args: argparse.Namespace, suffix: str, beside: Callable[[Path], Sequence[Path]],
           reads: Sequence[Path]) -> str:
    """A suggestion of outputs that do not clash, tried on these very inputs; separate runs when none does."""
    inputs, target = args.files, args.output
    candidates = []
    if target is not None and "{" not in target and (
            target.endswith(tuple(filter(None, ("/", os.sep, os.altsep)))) or Path(target).is_dir()):
        candidates.append(f"-o '{Path(target) / ('{name}' + suffix)}'")  # in the folder asked for
    candidates.append(f"-o '{{name}}{suffix}'")
    if target is not None:
        candidates.append("leave out -o (each output beside its input)")
    for text in candidates:
        outputs = [path.with_suffix(suffix) for path in inputs] if text.startswith("leave out") else \
            _pattern_outputs(text[4:-1], inputs)
        if not _clash(inputs, outputs, beside, reads):
            return f"; name the outputs apart, e.g. {text}"
    return "; write them in separate runs"


# simulate

def simulate(args: argparse.Namespace) -> int:
    if args.scan:
        for line in scan_simulation.simulate(args):
            print(line)
        return 0
    recording_plan = recording.plan_from_args(args)  # a ValueError names the option; the recording checks itself
    stats = recording.RecordingStats()
    with _progress_bar("simulating") as bar:
        path = recording.write_recording(args.output, recording_plan, stats=stats, progress=_fraction_callback(bar))
    description = recording.write_description(path, recording_plan)
    print(recording.summary(path, recording_plan, stats))
    print(f"description: {description}")
    if isinstance(recording_plan, recording.RecordingPlan) and not recording_plan.intensity \
            and dual_rule(recording_plan.channels, recording_plan.frequency_mhz) != recording_plan.layout.dual:
        # Live spectroscopy takes the nearest supported frequency, the time-tagger conversion only an exact one.
        print(f"note: the module's time-tagger conversion of channels {list(recording_plan.channels)} at "
              f"{recording_plan.frequency_mhz:g} MHz decodes with the "
              f"{'dual' if not recording_plan.layout.dual else 'standard'} layout, live spectroscopy with the "
              f"{recording_plan.layout_name} layout recorded here", file=sys.stderr)
    return 0


# replay

class _RateLine:
    """Count rates per channel from the live messages: counts since the previous message over the time between."""

    def __init__(self):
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

    def take(self, item: tuple, channels: Sequence[int]) -> None:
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


def _rate_text(rate_hz: float) -> str:
    """Three significant digits in counts per second, kcps or Mcps: 2.00 Mcps, 999 kcps, 12.5 cps."""
    if not math.isfinite(rate_hz) or rate_hz <= 0:
        return f"{rate_hz:g} cps"
    scale, unit = next(((scale, unit) for scale, unit in ((1e6, "Mcps"), (1e3, "kcps"), (1.0, "cps"))
                        if rate_hz >= scale * 0.9995), (1.0, "cps"))
    value = rate_hz / scale
    decimals = max(0, 2 - int(math.floor(math.log10(round(value, 2 - int(math.floor(math.log10(value))))))))
    return f"{value:.{decimals}f} {unit}"


@contextlib.contextmanager
def _module_output_to(log: Optional[Path]):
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
    import tyvo_suite  # here, so the file commands work without the extension module

    path = args.recording.resolve()
    if not path.is_file():
        raise CommandError(f"{path}: no such recording")
    described = open_file(path, kind=files.RAW, allow_partial=True).header
    mode = args.mode or described.get("detection") or ("intensity" if described.get("intensity") else "spectroscopy")
    _check_recorded_for(path, described, mode)
    if mode in recording.DETECTIONS:
        return _replay_detection(tyvo_suite, path, mode, args.verbose)
    decoder = recording_decoder(path, described, args.channels, args.frequency_mhz, mode == "intensity")
    channels = decoder.channels
    _check_recorded_layout(path, described, mode, channels, decoder.frequency_mhz)
    acquisition_ms = args.acquisition_ms
    expected_ms = acquisition_ms or described.get("duration_ms")

    with tempfile.TemporaryDirectory(prefix="tyvo-replay-") as scratch:
        config = Path(scratch) / "fake_config.txt"
        config.write_text(str(_openable_name(path, Path(scratch))), encoding="utf-8")
        firmware = Path(scratch) / "simulation.tyvo"  # simulation mode loads no firmware
        firmware.write_bytes(b"\0")
        log = None if args.verbose else Path(scratch) / "module.log"
        tyvo_suite.request_stop()
        rates = _RateLine()
        with _module_output_to(log), _progress_bar(f"replaying {path.name}", total=expected_ms, unit="ms") as bar:
            try:
                tyvo_suite.set_fake(str(config))
                if mode == "spectroscopy":
                    result = tyvo_suite.start_spectroscopy(
                        channels, args.bin_width_us, decoder.frequency_mhz, str(firmware),
                        acquisition_time_millis=acquisition_ms, time_tagger=args.time_tagger, tau_ns=args.tau_ns,
                        reference_file=str(args.reference_file) if args.reference_file else None,
                        harmonics=args.harmonics)
                else:
                    result = tyvo_suite.start_intensity_tracing(
                        channels, args.bin_width_us, acquisition_ms, firmware_file=str(firmware),
                        time_tagger=args.time_tagger, write_data=True)
                _follow(tyvo_suite, rates, channels, bar)
            except (RuntimeError, ValueError, TypeError, OverflowError) as error:
                raise CommandError(f"{path}: {error}{_log_tail(log)}") from None
            finally:
                tyvo_suite.request_stop()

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


def _openable_name(path: Path, scratch: Path) -> Path:
    """The recording under a name the module can open. It reads the configuration's path as UTF-8, which a
    POSIX file name of other bytes is not: such a recording is linked into the scratch folder.
    """
    try:
        str(path).encode("utf-8")
        return path
    except UnicodeEncodeError:
        linked = scratch / "recording.bin"
        try:
            os.symlink(path, linked)
        except OSError as error:
            raise CommandError(f"{path}: the module opens a recording by a UTF-8 name, which this one is not, and "
                               f"linking it under one failed ({error.strerror}): rename it") from None
        return linked


def _check_recorded_for(path: Path, described: dict, mode: str) -> None:
    """Refuses to replay a simulated recording as what it was not made for: its words would mean nothing there."""
    detection = described.get("detection")
    if detection is None and "channels" not in described:
        return  # a card's raw file, or a description that does not say
    if detection != (mode if mode in recording.DETECTIONS else None):
        made = f"{detection}-detection words" if detection else "an acquisition's event words"
        wanted = f"the {mode} detection" if mode in recording.DETECTIONS else mode
        raise CommandError(f"{path} holds {made} (see {path.name}.json), which {wanted} cannot read: "
                           f"replay it --as {detection or 'spectroscopy'}" + ("" if detection else " or intensity"))


def _check_recorded_layout(path: Path, described: dict, mode: str, channels: list[int], frequency_mhz) -> None:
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


def _data_file_account(result) -> Optional[tuple[float, dict[int, int]]]:
    """The card time (closed bins × bin width) and the photons per channel the replay's data file holds;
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


def _no_photon_reason(path: Path, described: dict, mode: str, channels: list[int], decoder, bin_width_us: int,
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


def _replay_detection(tyvo_suite, path: Path, mode: str, verbose: bool) -> int:
    """Replays a detection recording through detect_laser_frequency or detect_channels_connections."""
    with tempfile.TemporaryDirectory(prefix="tyvo-replay-") as scratch:
        config = Path(scratch) / "fake_config.txt"
        config.write_text(str(_openable_name(path, Path(scratch))), encoding="utf-8")
        firmwares = Path(scratch) / "firmwares"  # the detections resolve their firmware by name even in simulation
        firmwares.mkdir()
        for name in ("frequency_meter.tyvo", "channels_detection.tyvo"):
            (firmwares / name).write_bytes(b"\0")
        log = None if verbose else Path(scratch) / "module.log"
        saved = os.environ.get("FIRMWARES_ROOT")
        os.environ["FIRMWARES_ROOT"] = str(firmwares)
        tyvo_suite.request_stop()
        try:
            with _module_output_to(log):
                tyvo_suite.set_fake(str(config))
                found = (tyvo_suite.detect_laser_frequency() if mode == "frequency"
                         else tyvo_suite.detect_channels_connections())
        except RuntimeError as error:
            raise CommandError(f"{path}: {error}{_log_tail(log)}") from None
        finally:
            if saved is None:
                os.environ.pop("FIRMWARES_ROOT", None)
            else:
                os.environ["FIRMWARES_ROOT"] = saved
            tyvo_suite.request_stop()

    if mode == "frequency":
        if not (math.isfinite(found) and found > 0):
            raise CommandError(f"{path}: the frequency meter found no frequency ({found:g} MHz): it averages words "
                               f"10 to 29 and the recording holds {path.stat().st_size // 4}")
        print(f"replayed {path} as the frequency detection: laser frequency {found:g} MHz")
        return 0
    print(f"replayed {path} as the channels detection:")
    for name in ("sma_channels", "usb_channels") + tuple(recording.DETECTION_SIGNAL_BITS):
        value = getattr(found, name)
        print(f"{name}: {str(value).lower() if isinstance(value, bool) else list(value)}")
    return 0


def _follow(tyvo_suite, rates: _RateLine, channels: Sequence[int], bar: tqdm) -> None:
    last_activity = time.monotonic()
    while True:
        items = tyvo_suite.pull_from_queue()
        if items:
            last_activity = time.monotonic()
        for item in items:
            if item == ("end",):
                return
            rates.take(item, channels)
        if bar.total:
            bar.update(min(rates.card_time_ns / 1e6, bar.total) - bar.n)
        bar.set_postfix_str(rates.text(), refresh=False)
        if time.monotonic() - last_activity > NO_DATA_SECONDS:
            raise RuntimeError(f"no data from the module for {NO_DATA_SECONDS:.0f} s")
        time.sleep(0.05)


def _log_tail(log: Optional[Path]) -> str:
    if log is None or not log.exists():
        return ""
    lines = [line for line in log.read_text(errors="replace", encoding="utf-8").splitlines() if not line.startswith("[FAKE]")]
    return f" (module said: {lines[-1]})" if lines else ""


def _written_files(result) -> list[tuple]:
    written = [("data file", result.data_file), ("time-tagger file", result.time_tagger_file)]
    if result.data_file and Path(result.data_file).is_file():
        header = open_file(result.data_file, allow_partial=True).header
        if header.get("phasors_file") and Path(header["phasors_file"]).is_file():
            written.append(("phasors file", header["phasors_file"]))
        calibration = result.data_file + ".calibration.json"
        if Path(calibration).is_file():
            written.append(("calibration file", calibration))
    return [(label, file) for label, file in written if file]


# inspect

def _open(args: argparse.Namespace) -> StoredFile:
    return open_file(args.file, kind=files.RAW if getattr(args, "raw", False) else None,
                     allow_partial=args.allow_partial)


def _time_text(nanoseconds: float) -> str:
    if not math.isfinite(nanoseconds):
        return str(nanoseconds)
    for scale, unit in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if abs(nanoseconds) >= scale:
            return f"{nanoseconds / scale:.6g} {unit}"
    return f"{nanoseconds:.6g} ns"


def inspect(args: argparse.Namespace) -> int:
    def show(path: Path) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", CalibrationWarning)  # the summary shows it, on standard output
            stored = _open(args)
        size = stored.path.stat().st_size
        if path is not args.files[0]:
            print()
        print(f"{stored.path}")
        print(f"  kind: {stored.description}")
        print(f"  size: {size:,} bytes")
        if stored.header:
            print(f"  header: {json.dumps(stored.header)}")
        print(f"  records: {len(stored.records):,}" + (f" (and {stored.trailing_bytes} trailing bytes of a partial "
                                                          f"record)" if stored.trailing_bytes else ""))
        summary = _correlation_summary(stored) if stored.kind in FCS_KINDS else _kind_summary(args, stored)
        for line in summary:
            print(f"  {line}")

    return _each_file(args, show)


def _correlation_summary(stored: StoredFile) -> list[str]:
    lags = stored.records["lag"]
    if not len(lags):
        return ["lags: none"]
    width = stored.bin_width_us
    if width is None:
        lines = [f"lags: {len(lags)}, {lags[0]} to {lags[-1]} bins of an unknown width"]
    else:
        seconds = stored.lag_s
        lines = [f"lags: {len(lags)}, {_time_text(seconds[0] * 1e9)} to {_time_text(seconds[-1] * 1e9)} "
                 f"({lags[0]} to {lags[-1]:,} bins of {width} µs)"]
    curves = [stored.curves(pair) for pair in stored.pairs]
    unmeasured = [np.isnan(curve).all(axis=0) for curve in curves if len(curve)]
    past = np.all(unmeasured, axis=0) if unmeasured else np.zeros(len(lags), dtype=bool)
    if past.any():
        end = f"the {stored.trace_bins:,}-bin traces" if stored.trace_bins is not None else "the traces"
        lines.append(f"{int(np.count_nonzero(past))} lags at or past the end of {end}: NaN")
    lines.append("G(τ) = ⟨δa(t)·δb(t+τ)⟩/(ā·b̄) of pair a-b, channel b delayed by τ; tends to 0 (g2 = 1 + G)")
    return lines + [f"pair {first}-{second}: {len(curve)} curve(s)" for (first, second), curve in zip(stored.pairs,
                                                                                                      curves)]


def _kind_summary(args: argparse.Namespace, stored: StoredFile) -> list[str]:
    kind = stored.kind
    if kind in (files.SPECTROSCOPY, files.INTENSITY, files.SPECTROSCOPY_TIME_TAGGER, files.INTENSITY_TIME_TAGGER):
        lines = [f"time: {_time_text(files.duration_ns(stored))}"]
        rates = files.count_rates_hz(stored)
        lines += [f"channel {channel}: {total:,} photons, {_rate_text(rates[channel])}"
                  for channel, total in files.photon_totals(stored).items()]
        if kind in (files.SPECTROSCOPY_TIME_TAGGER, files.INTENSITY_TIME_TAGGER):
            lines += [f"marker {letter}: {count:,}" for letter, count in files.marker_totals(stored).items()]
        return lines
    if kind == files.PHASORS:
        return _phasor_summary(stored)
    if kind in (files.FCS_EXPORT, files.FCS_CALCULATION):
        lags = stored.records["lag"]
        lines = [f"lags: {len(lags)} ({lags[0]} to {lags[-1]} bins)" if len(lags) else "lags: none"]
        return lines + [f"pair {first}-{second}: {len(stored.curves((first, second)))} curve(s)"
                        for first, second in stored.pairs]
    if kind == files.CALIBRATION:
        lines = [f"channel {record['channel']} ({int(record['curve'].sum()):,} photons in its curve): " + ", ".join(
            f"harmonic {k}: phase offset {offset:.6g} rad, modulation factor {factor:.6g}"
            for k, (offset, factor) in enumerate(record["calibration"], start=1)) for record in stored.records]
        problem = calibration_problem(stored)
        return lines + ([f"warning: {problem}"] if problem else [])
    return _raw_summary(args, stored)


def _phasor_summary(stored: StoredFile) -> list[str]:
    records = stored.records
    if not len(records):
        return ["no phasor points"]
    frequency_mhz = 1000.0 / files.known_laser_period_ns(stored, "lifetimes")
    lines = [f"time: {_time_text(float(records['time_ns'][-1]))}"]
    for channel in np.unique(records["channel"]):
        for harmonic in np.unique(records["harmonic"][records["channel"] == channel]):
            chosen = (records["channel"] == channel) & (records["harmonic"] == harmonic)
            g, s = records["g"][chosen].mean(), records["s"][chosen].mean()
            tau_phase = phasor.phase_lifetime_ns(g, s, frequency_mhz, int(harmonic))
            tau_modulation = phasor.modulation_lifetime_ns(g, s, frequency_mhz, int(harmonic))
            lines.append(f"channel {channel}, harmonic {harmonic}: {np.count_nonzero(chosen)} points, mean g {g:.4f} "
                         f"s {s:.4f}, τφ {tau_phase:.3f} ns, τm {tau_modulation:.3f} ns")
    return lines


def _raw_summary(args: argparse.Namespace, stored: StoredFile) -> list[str]:
    try:
        decoder = recording_decoder(stored.path, stored.header, args.channels, args.frequency_mhz,
                                    args.intensity or None)
    except ValueError as missing:
        return [f"not decoded: {missing}"]
    totals = np.zeros(256, dtype=np.int64)
    last_stamp = 0
    with _progress_bar("decoding", total=max(len(stored.records), 1), unit="words") as bar:
        for words in iter_words(stored.records):
            counts = decoder.decode_counts(words)
            totals += np.bincount(counts.codes, minlength=256)
            if counts.stamps.size:
                last_stamp = int(counts.stamps[-1])
            bar.update(len(words))
    duration_ns = last_stamp * decoder.stamp_ns
    layout = f"{'dual' if decoder.layout.dual else 'standard'} layout, period {decoder.period_ns:g} ns"
    lines = [f"decoded as {'intensity tracing' if decoder.intensity else 'spectroscopy'} ({layout})",
             f"time: {_time_text(duration_ns)} (last photon or marker)"]
    for channel in dict.fromkeys(decoder.channels):
        rate = totals[channel] / (duration_ns * 1e-9) if duration_ns > 0 else math.nan
        lines.append(f"channel {channel}: {int(totals[channel]):,} photons, {_rate_text(rate)}")
    lines += [f"marker {letter}: {int(totals[code]):,}" for code, letter in MARKER_LETTERS.items()]
    return lines


# convert and plot

def convert(args: argparse.Namespace) -> int:
    hdf5 = args.to == "photon-hdf5"
    measurement = _measurement(args) if hdf5 else None
    outputs = dict(zip(args.files, _output_paths(args, ".hdf5" if hdf5 else ".csv")))

    def write(path: Path) -> None:
        stored = _open(args)
        with _progress_bar(f"converting {path.name}") as bar:
            if hdf5:
                from ..files import write_photon_hdf5

                written = write_photon_hdf5(stored, outputs[path], channels=args.channels,
                                            frequency_mhz=args.frequency_mhz, intensity=args.intensity or None,
                                            progress=_fraction_callback(bar), measurement=measurement)
            else:
                from ..files import write_csv

                written = write_csv(stored, outputs[path], start_ns=args.start_ns, stop_ns=args.stop_ns,
                                    progress=_fraction_callback(bar))
        print(written)

    return _each_file(args, write)


def _measurement(args: argparse.Namespace):
    """The Photon-HDF5 measurement the options describe; a contradiction is refused before any file is read."""
    from ..files import Measurement

    fret = args.donor is not None or args.acceptor is not None
    kind = args.measurement_type or ("smFRET" if fret else "generic")
    if kind == "generic" and fret:
        raise CommandError("--donor and --acceptor describe smFRET: give --measurement-type smFRET or "
                           "smFRET-nsALEX, or --spectral-ch per band for a generic file")
    if kind != "generic" and args.spectral_ch:
        raise CommandError(f"{kind} takes its spectral channels as --donor and --acceptor, not --spectral-ch")
    spectral = (tuple(args.donor or ()), tuple(args.acceptor or ())) if kind != "generic" else \
        tuple(map(tuple, args.spectral_ch or ()))
    return Measurement(kind, spectral, tuple(map(tuple, args.polarization_ch or ())),
                       tuple(map(tuple, args.split_ch or ())), tuple(args.excitation_bins or ()))


def _bin_range(text: str) -> tuple:
    start, separator, stop = text.replace(",", "-").partition("-")
    try:
        return int(start), int(stop)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START-STOP in nanotime bins, e.g. 0-128 — got {text!r}") from None


def plot(args: argparse.Namespace) -> int:
    from ..plots import plot_file

    outputs = dict(zip(args.files, _output_paths(args, ".png")))

    def draw(path: Path) -> None:
        from ..flim import is_image_file

        if is_image_file(path):  # a FLIM image or phasor file of `tyvo image`
            from ..plots import plot_image_file

            print(plot_image_file(path, outputs[path]))
            return
        print(plot_file(_open(args), outputs[path], start_ns=args.start_ns, stop_ns=args.stop_ns))

    return _each_file(args, draw)


# image

def image(args: argparse.Namespace) -> int:
    from ..flim import ScanImager, ScanWarning, phasor_path_for, write_image_files

    outputs = dict(zip(args.files, _output_paths(args, ".ome.tif", lambda output: (phasor_path_for(output),),
                                                 reads=[args.calibration] if args.calibration else [])))

    def make(path: Path) -> None:
        stored = _open(args)
        with _progress_bar(f"imaging {path.name}") as bar, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ScanWarning)
            imager = ScanImager(stored, channels=args.channels, frequency_mhz=args.frequency_mhz,
                                intensity=args.intensity or None, markers=args.markers, lines=args.lines,
                                pixels=args.pixels, pixel_dwell_us=args.pixel_dwell_us,
                                pixel_size_um=args.pixel_size_um, progress=_fraction_callback(bar))
            for _ in imager.frames():
                pass
        result = imager.result
        with warnings.catch_warnings(record=True) as calibration_warnings:
            warnings.simplefilter("always", CalibrationWarning)
            phasors = result.phasors(harmonics=args.harmonics, calibration=args.calibration, binning=args.binning,
                                     min_photons=args.min_photons)
        for warning in calibration_warnings:
            print(f"tyvo image: warning: {warning.message}", file=sys.stderr)
        # Both written whole, then renamed together: never an old phasor file beside a new image.
        written, phasor_path = write_image_files(result, phasors, outputs[path])
        g = result.geometry
        inside = result.intensity.sum(axis=(1, 2))
        print(written)
        print(f"  phasors: {phasor_path}")
        print(f"  {result.frames} frames of {g.lines} lines × {g.pixels} pixels ({g.markers} markers, dwell "
              f"{result.pixel_dwell_us:.4g} µs), {result.words:,} words")
        for index, channel in enumerate(result.channels):
            per_pixel = inside[index] / max(result.frames * g.lines * g.pixels, 1)
            lifetimes = phasors.tau_phase_ns[index, 0]
            shown = np.isfinite(lifetimes)
            median = f", median τφ {np.median(lifetimes[shown]):.3f} ns" if shown.any() else ""
            print(f"  channel {channel}: {int(inside[index]):,} photons in pixels ({per_pixel:.1f} per pixel per "
                  f"frame), {int(result.flyback_photons[index]):,} fly-back, "
                  f"{int(result.dropped_photons[index]):,} in an unfinished frame{median}"
                  f"{'' if phasors.calibrated else ' (uncalibrated)'}")
        for note in result.notes:
            print(f"  note: {note}")
        for warning in caught:
            if not issubclass(warning.category, ScanWarning):
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)

    return _each_file(args, make)


# calibrate

def calibrate(args: argparse.Namespace) -> int:
    from ..phasor import default_output, whole_reference_calibration

    _refuse_overwriting([args.file], [default_output(args.file) if args.output is None else args.output])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CalibrationWarning)  # the very file this command replaces
        stored = open_file(args.file, allow_partial=args.allow_partial)
        written = whole_reference_calibration(stored, args.output, tau_ns=args.tau_ns, harmonics=args.harmonics)
        calibration = open_file(written)
    print(written)
    for line in _kind_summary(args, calibration):
        print(f"  {line}")
    return 0


# the command line

def _file_options(parser: argparse.ArgumentParser, decoding: bool = True) -> None:
    parser.add_argument("files", nargs="+", type=Path, action=_Files, metavar="file",
                        help="files the module wrote, or raw recordings (several, or a shell glob: each in turn)")
    parser.add_argument("--allow-partial", action="store_true",
                        help="read the whole records of a file that ends in a partial record")
    if decoding:
        raw = parser.add_argument_group("raw recordings (taken from the recording's description when it has one)")
        raw.add_argument("--raw", action="store_true", help="read the file as a raw recording")
        raw.add_argument("--channels", type=_channel_list, help="enabled channels: 0 1, 0,1 or 0, 1")
        raw.add_argument("--frequency-mhz", type=float, help="laser frequency of a spectroscopy recording")
        raw.add_argument("--intensity", action="store_true", help="decode as intensity tracing (40 MHz layout, 25 ns)")


def _window_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--start-ns", type=float, help="keep bins and events from this card time on (ns)")
    parser.add_argument("--stop-ns", type=float, help="keep bins and events before this card time (ns)")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tyvo", description="Simulate, replay, inspect, convert and plot the files "
                                                              "of the tyvo_suite acquisition module.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    command = commands.add_parser("simulate", help="write a synthetic recording of the card's event words",
                                  description="Write a synthetic recording and its description (<file>.json).")
    recording.add_arguments(command)
    scan_simulation.add_arguments(command)
    command.set_defaults(run=simulate)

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

    command = commands.add_parser("inspect", help="what a file is: header, records, time, per-channel totals")
    _file_options(command)
    command.set_defaults(run=inspect)

    command = commands.add_parser(
        "convert", help="convert to Photon-HDF5 or CSV",
        description="Convert each file in turn. FCS curves become CSV with lag_s (seconds), lag_bins and "
                    "G_<a>_<b> columns, G(τ) = ⟨δa(t)·δb(t+τ)⟩/(ā·b̄) with channel b delayed, nan past the traces' "
                    "end. Photon-HDF5 takes the measurement type and detector groups below, e.g. "
                    "--measurement-type smFRET --donor 0 --acceptor 1.")
    _file_options(command)
    command.add_argument("--to", choices=("photon-hdf5", "csv"), required=True,
                         help="photon-hdf5: time-tagger files and raw recordings; csv: data, phasor, "
                              "time-tagger and FCS files (binary, text or stored)")
    command.add_argument("-o", "--output", help=f"output: {_OUTPUT_HELP} (.hdf5 or .csv)")
    _window_options(command)
    h5 = command.add_argument_group("Photon-HDF5: what the photons mean (default: generic, one spectral band)")
    h5.add_argument("--measurement-type", choices=("generic", "smFRET", "smFRET-nsALEX"),
                    help="generic; smFRET: one pulsed laser, donor and acceptor detectors; smFRET-nsALEX: "
                         "donor and acceptor lasers interleaved (default: smFRET with --donor, else generic)")
    h5.add_argument("--donor", type=_channel_list, help="smFRET types: the donor detector channel(s), e.g. 0")
    h5.add_argument("--acceptor", type=_channel_list, help="smFRET types: the acceptor detector channel(s), e.g. 1")
    for feature in ("spectral", "polarization", "split"):
        h5.add_argument(f"--{feature}-ch", type=_channel_list, action="append", metavar="CHANNELS",
                        help=f"generic: the detectors of the next {feature} channel; once per channel, in order, "
                             f"e.g. --{feature}-ch 0 --{feature}-ch 1,2")
    h5.add_argument("--excitation-bins", type=_bin_range, action="append", metavar="START-STOP",
                    help="smFRET-nsALEX: the nanotime bins (0-256) of the donor laser's excitation, then (given "
                         "again) of the acceptor's, e.g. --excitation-bins 0-128 --excitation-bins 128-256")
    command.set_defaults(run=convert)

    command = commands.add_parser("plot", help="plot decays, phasors, intensity traces or FCS curves to an image")
    _file_options(command, decoding=False)
    command.add_argument("-o", "--output", help=f"image: {_OUTPUT_HELP} (.png; the suffix picks the format)")
    _window_options(command)
    command.set_defaults(run=plot, raw=False)

    command = commands.add_parser(
        "image", help="FLIM images of a scan: intensity, decays, phasors and lifetimes as OME-TIFF",
        description="Put every photon of a scan's raw recording or time-tagger file in its frame, line and pixel "
                    "by the scan's markers (F, L and P), and write the intensity and decay images (<output>) and "
                    "the phasor and lifetime images (<output stem>.phasor.ome.tif) as OME-TIFF.")
    _file_options(command)
    command.add_argument("-o", "--output", help=f"image: {_OUTPUT_HELP} (.ome.tif)")
    scan = command.add_argument_group("the scan (default: the recording's description, else measured from "
                                      "the first frame's markers)")
    scan.add_argument("--markers", choices=("pixel", "line"),
                      help="pixel: a P marker opens each pixel; line: F and L only, a line's pixels being equal "
                           "slices of its dwell")
    scan.add_argument("--lines", type=int, help="lines per frame")
    scan.add_argument("--pixels", type=int, help="pixels per line")
    scan.add_argument("--pixel-dwell-us", type=float, help="time per pixel in µs")
    scan.add_argument("--pixel-size-um", type=float, help="pixel size in µm, written to the OME-TIFF")
    phasor = command.add_argument_group("phasors and lifetimes")
    phasor.add_argument("--harmonics", type=int, default=1, help="phasor harmonics (default 1)")
    phasor.add_argument("--calibration", type=Path,
                        help="calibration file (the module's, or `tyvo calibrate`'s) for calibrated phasors")
    phasor.add_argument("--binning", type=int, default=0,
                        help="sum each pixel's decay with its neighbours up to this many pixels away (default 0)")
    phasor.add_argument("--min-photons", type=int, default=1,
                        help="pixels with fewer photons get no phasor or lifetime (default 1)")
    command.set_defaults(run=image)

    command = commands.add_parser(
        "calibrate", help="calibrate phasors from all photons of a reference acquisition",
        description="Write a calibration file from the whole reference acquisition (the module calibrates from "
                    "its last bin only), in the module's format: give it as reference_file to "
                    "start_spectroscopy, or to `tyvo replay --reference-file`.")
    command.add_argument("file", type=Path, help="the reference's calibration file (<data file>.calibration.json) "
                                                 "or its spectroscopy data file")
    command.add_argument("--allow-partial", action="store_true",
                         help="use the whole records of a data file that ends in a partial record")
    command.add_argument("--tau-ns", type=float, help="reference lifetime in ns (default: the file's)")
    command.add_argument("--harmonics", type=int, help="phasor harmonics (default: the file's)")
    command.add_argument("-o", "--output", type=Path,
                         help="calibration file to write (default: <data file>.whole-reference.calibration.json)")
    command.set_defaults(run=calibrate)
    return parser


def _shown(error: UnicodeError) -> tuple[str, int]:
    """Codec error handler: what an output stream cannot carry, escaped. The bytes of a file name that are not
    UTF-8 (lone surrogates in Python's text) show as \\xNN, as `readable` shows them; τ on a Windows pipe's
    code page as \\u03c4.
    """
    if not isinstance(error, UnicodeEncodeError):
        raise error
    text = readable(error.object[error.start:error.end])
    return text.encode("ascii", "backslashreplace").decode("ascii"), error.end


codecs.register_error("tyvo_tools.shown", _shown)


def _printable_everywhere() -> None:
    """Output that a stream's encoding cannot carry (τ on a Windows pipe's code page, a file name that is not
    UTF-8) is escaped, not fatal, wherever a path or message is printed.
    """
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="tyvo_tools.shown")


def main(argv: Optional[Sequence[str]] = None) -> int:
    _printable_everywhere()
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except Exception as error:
        # An unforeseen error is the last line of defence for the file commands: the readers check what the
        # toolkit computes with, so a file that still trips a command gets one line naming it, with what went
        # wrong. TYVO_DEBUG=1 keeps the traceback, for the bug in the toolkit that this most likely is.
        file = getattr(args, "file", None)
        if _unforeseen(error) and (file is None or _debugging()):
            raise
        print(f"tyvo {args.command}: error: {_failure_text(error, file)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"tyvo {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    raise SystemExit(main())
