"""The `tyvo` command: simulate, replay, inspect, convert and plot the module's files.

Errors end the command with one line on standard error and exit status 1;
progress bars and the live line go to standard error too, so standard output
holds only results.
"""
import argparse
import contextlib
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import numpy as np
from tqdm import tqdm

from . import analysis, recording
from . import file_layouts as kinds
from .photons import dual_rule, iter_words, recording_decoder
from .readers import FileFormatError, StoredFile, open_file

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


def _channel_list(text: str) -> List[int]:
    try:
        channels = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected channel numbers like 0,1 — got {text!r}") from None
    if not channels or any(not 0 <= c <= 7 for c in channels):
        raise argparse.ArgumentTypeError(f"channels must lie in 0-7, got {text!r}")
    return channels


# simulate

def simulate(args: argparse.Namespace) -> int:
    recording_spec = recording.spec_from_args(args)  # a ValueError names the option; the recording checks itself
    stats = recording.RecordingStats()
    with _progress_bar("simulating") as bar:
        path = recording.write_recording(args.output, recording_spec, stats=stats, progress=_fraction_callback(bar))
    description = recording.write_description(path, recording_spec)
    print(recording.summary(path, recording_spec, stats))
    print(f"description: {description}")
    channels = list(recording_spec.channels)
    if dual_rule(channels, recording_spec.frequency_mhz) != recording_spec.layout.dual:
        print(f"note: a spectroscopy acquisition of channels {channels} at {recording_spec.frequency_mhz:g} MHz "
              f"decodes with the {'dual' if not recording_spec.layout.dual else 'standard'} layout; "
              f"{'add' if not recording_spec.layout.dual else 'drop'} --dual to record what it expects",
              file=sys.stderr)
    return 0


# replay

class _RateLine:
    """Count rates per channel from the live messages: counts since the previous message over the time between."""

    def __init__(self):
        self.last_time: Dict[int, float] = {}
        self.rates: Dict[int, float] = {}
        self.totals: Dict[int, int] = {}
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
    described = open_file(path, kind=kinds.RAW, allow_partial=True).header
    decoder = recording_decoder(path, described, args.channels, args.frequency_mhz, args.mode == "intensity")
    channels = decoder.channels
    acquisition_ms = args.acquisition_ms
    expected_ms = acquisition_ms or described.get("duration_ms")

    with tempfile.TemporaryDirectory(prefix="tyvo-replay-") as scratch:
        config = Path(scratch) / "fake_config.txt"
        config.write_text(str(path), encoding="utf-8")
        firmware = Path(scratch) / "simulation.tyvo"  # simulation mode loads no firmware
        firmware.write_bytes(b"\0")
        log = None if args.verbose else Path(scratch) / "module.log"
        tyvo_suite.request_stop()
        rates = _RateLine()
        with _module_output_to(log), _progress_bar(f"replaying {path.name}", total=expected_ms, unit="ms") as bar:
            try:
                tyvo_suite.set_fake(str(config))
                if args.mode == "spectroscopy":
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

    seconds = rates.card_time_ns * 1e-9
    print(f"replayed {path} as {args.mode} of channels {channels}: {seconds:.3f} s of card time")
    if rates.totals:
        print(f"delivered live: {rates.mean_text()}")
    for label, file in _written_files(result):
        print(f"{label}: {file}")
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


def _written_files(result) -> List[tuple]:
    files = [("data file", result.data_file), ("time-tagger file", result.time_tagger_file)]
    if result.data_file and Path(result.data_file).is_file():
        header = open_file(result.data_file, allow_partial=True).header
        if header.get("phasors_file") and Path(header["phasors_file"]).is_file():
            files.append(("phasors file", header["phasors_file"]))
        calibration = result.data_file + ".calibration.json"
        if Path(calibration).is_file():
            files.append(("calibration file", calibration))
    return [(label, file) for label, file in files if file]


# inspect

def _open(args: argparse.Namespace) -> StoredFile:
    return open_file(args.file, kind=kinds.RAW if getattr(args, "raw", False) else None,
                     allow_partial=args.allow_partial)


def _time_text(nanoseconds: float) -> str:
    if not math.isfinite(nanoseconds):
        return str(nanoseconds)
    for scale, unit in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if abs(nanoseconds) >= scale:
            return f"{nanoseconds / scale:.6g} {unit}"
    return f"{nanoseconds:.6g} ns"


def inspect(args: argparse.Namespace) -> int:
    stored = _open(args)
    size = stored.path.stat().st_size
    print(f"{stored.path}")
    print(f"  kind: {stored.description}")
    print(f"  size: {size:,} bytes")
    if stored.header:
        print(f"  header: {json.dumps(stored.header)}")
    print(f"  records: {len(stored.records):,}" + (f" (and {stored.trailing_bytes} trailing bytes of a partial "
                                                      f"record)" if stored.trailing_bytes else ""))
    for line in _kind_summary(args, stored):
        print(f"  {line}")
    return 0


def _kind_summary(args: argparse.Namespace, stored: StoredFile) -> List[str]:
    kind = stored.kind
    if kind in (kinds.SPECTROSCOPY, kinds.INTENSITY, kinds.SPECTROSCOPY_TIME_TAGGER, kinds.INTENSITY_TIME_TAGGER):
        lines = [f"time: {_time_text(analysis.duration_ns(stored))}"]
        rates = analysis.count_rates_hz(stored)
        lines += [f"channel {channel}: {total:,} photons, {_rate_text(rates[channel])}"
                  for channel, total in analysis.photon_totals(stored).items()]
        if kind in (kinds.SPECTROSCOPY_TIME_TAGGER, kinds.INTENSITY_TIME_TAGGER):
            lines += [f"marker {letter}: {count:,}" for letter, count in analysis.marker_totals(stored).items()]
        return lines
    if kind == kinds.PHASORS:
        return _phasor_summary(stored)
    if kind in (kinds.FCS_EXPORT, kinds.FCS_CALCULATION):
        lags = stored.records["lag"]
        lines = [f"lags: {len(lags)} ({lags[0]} to {lags[-1]} bins)" if len(lags) else "lags: none"]
        return lines + [f"pair {first}-{second}: {len(stored.curves((first, second)))} curve(s)"
                        for first, second in stored.pairs]
    if kind == kinds.CALIBRATION:
        return [f"channel {record['channel']}: " + ", ".join(
            f"harmonic {k}: phase offset {offset:.6g} rad, modulation factor {factor:.6g}"
            for k, (offset, factor) in enumerate(record["calibration"], start=1)) for record in stored.records]
    return _raw_summary(args, stored)


def _phasor_summary(stored: StoredFile) -> List[str]:
    records = stored.records
    if not len(records):
        return ["no phasor points"]
    frequency_mhz = 1000.0 / analysis.known_laser_period_ns(stored, "lifetimes")
    lines = [f"time: {_time_text(float(records['time_ns'][-1]))}"]
    for channel in np.unique(records["channel"]):
        for harmonic in np.unique(records["harmonic"][records["channel"] == channel]):
            chosen = (records["channel"] == channel) & (records["harmonic"] == harmonic)
            g, s = records["g"][chosen].mean(), records["s"][chosen].mean()
            tau_phase = analysis.phase_lifetime_ns(g, s, frequency_mhz, int(harmonic))
            tau_modulation = analysis.modulation_lifetime_ns(g, s, frequency_mhz, int(harmonic))
            lines.append(f"channel {channel}, harmonic {harmonic}: {np.count_nonzero(chosen)} points, mean g {g:.4f} "
                         f"s {s:.4f}, τφ {tau_phase:.3f} ns, τm {tau_modulation:.3f} ns")
    return lines


def _raw_summary(args: argparse.Namespace, stored: StoredFile) -> List[str]:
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
    lines += [f"marker {letter}: {int(totals[code]):,}" for code, letter in kinds.MARKER_CODES.items()]
    return lines


# convert and plot

def convert(args: argparse.Namespace) -> int:
    stored = _open(args)
    if args.to == "photon-hdf5":
        from .photon_hdf5 import write_photon_hdf5

        out = args.output or stored.path.with_suffix(".hdf5")
        with _progress_bar("converting") as bar:
            written = write_photon_hdf5(stored, out, channels=args.channels, frequency_mhz=args.frequency_mhz,
                                        intensity=args.intensity or None, progress=_fraction_callback(bar))
    else:
        from .csv_export import write_csv

        out = args.output or stored.path.with_suffix(".csv")
        with _progress_bar("converting") as bar:
            written = write_csv(stored, out, start_ns=args.start_ns, stop_ns=args.stop_ns,
                                progress=_fraction_callback(bar))
    print(written)
    return 0


def plot(args: argparse.Namespace) -> int:
    from .plots import plot_file

    stored = _open(args)
    print(plot_file(stored, args.output, start_ns=args.start_ns, stop_ns=args.stop_ns))
    return 0


# the command line

def _file_options(parser: argparse.ArgumentParser, decoding: bool = True) -> None:
    parser.add_argument("file", type=Path, help="a file the module wrote, or a raw recording")
    parser.add_argument("--allow-partial", action="store_true",
                        help="read the whole records of a file that ends in a partial record")
    if decoding:
        raw = parser.add_argument_group("raw recordings (taken from the recording's description when it has one)")
        raw.add_argument("--raw", action="store_true", help="read the file as a raw recording")
        raw.add_argument("--channels", type=_channel_list, help="enabled channels, e.g. 0,1")
        raw.add_argument("--frequency-mhz", type=float, help="laser frequency of a spectroscopy recording")
        raw.add_argument("--intensity", action="store_true", help="decode as intensity tracing (40 MHz layout, 25 ns)")


def _window_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--start-ns", type=float, help="keep bins and events from this card time on (ns)")
    parser.add_argument("--stop-ns", type=float, help="keep bins and events before this card time (ns)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tyvo", description="Simulate, replay, inspect, convert and plot the files "
                                                              "of the tyvo_suite acquisition module.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    command = commands.add_parser("simulate", help="write a synthetic recording of the card's event words",
                                  description="Write a synthetic recording and its description (<file>.json).")
    recording.add_arguments(command)
    command.set_defaults(run=simulate)

    command = commands.add_parser("replay", help="replay a recording through the module as a live acquisition",
                                  description="Replay a recording through the module's simulation mode, exactly as "
                                              "a live acquisition runs, with live count rates and progress.")
    command.add_argument("recording", type=Path)
    command.add_argument("--as", dest="mode", choices=("spectroscopy", "intensity"), default="spectroscopy")
    command.add_argument("--channels", type=_channel_list, help="enabled channels (default: the recording's)")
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

    command = commands.add_parser("convert", help="convert to Photon-HDF5 or CSV")
    _file_options(command)
    command.add_argument("--to", choices=("photon-hdf5", "csv"), required=True,
                         help="photon-hdf5: time-tagger files and raw recordings; csv: data, phasor, "
                              "time-tagger and FCS files")
    command.add_argument("-o", "--output", type=Path, help="output file (default: beside the input)")
    _window_options(command)
    command.set_defaults(run=convert)

    command = commands.add_parser("plot", help="plot decays, phasors, intensity traces or FCS curves to an image")
    _file_options(command, decoding=False)
    command.add_argument("-o", "--output", type=Path, required=True, help="image file, e.g. out.png")
    _window_options(command)
    command.set_defaults(run=plot, raw=False)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except (CommandError, FileFormatError, ValueError, KeyError, OSError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        print(f"tyvo {args.command}: error: {message}", file=sys.stderr)
        return 1
    except Exception as error:
        # Last line of defence for the file commands: the readers check what the toolkit computes with, so a
        # file that still trips a command gets one line naming it, with what went wrong. TYVO_DEBUG=1 keeps
        # the traceback, for the bug in the toolkit that this most likely is.
        file = getattr(args, "file", None)
        if file is None or os.environ.get("TYVO_DEBUG") == "1":
            raise
        reason = " ".join(f"{type(error).__name__}: {error}".split())
        print(f"tyvo {args.command}: error: {file}: cannot be read ({reason}; TYVO_DEBUG=1 shows where)",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"tyvo {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    raise SystemExit(main())
