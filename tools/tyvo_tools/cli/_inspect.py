"""`tyvo inspect`: what a file is: header, records, time, per-channel totals."""
import argparse
import json
import math
import warnings
from pathlib import Path

import numpy as np

from .. import files, phasor
from ..files import FCS_KINDS, CalibrationWarning, StoredFile, calibration_problem
from ..words import MARKER_LETTERS, iter_words, recording_decoder
from ._common import _each_file, _file_options, _open, _progress_bar, _rate_text, _time_text

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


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


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo inspect` and its options."""
    command = commands.add_parser("inspect", help="what a file is: header, records, time, per-channel totals")
    _file_options(command)
    command.set_defaults(run=inspect)
