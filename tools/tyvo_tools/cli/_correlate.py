"""`tyvo correlate`: correlation curves of intensity data and time-tagger files, as CSV tables."""
import argparse
import sys
import warnings
from pathlib import Path

from ._common import _OUTPUT_HELP, CommandError, _each_file, _Files, _output_paths, _rate_text

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


def correlate(args: argparse.Namespace) -> int:
    """Runs `tyvo correlate`: one table per input, one curve per channel pair."""
    from ..fcs import SegmentsWarning, correlate_photons, write_correlations
    from ..fcs import correlate as correlate_counts
    from ..files import TAGS, open_file

    outputs = dict(zip(args.files, _output_paths(args, ".correlation.csv")))

    def work(path: Path) -> None:
        stored = open_file(path, allow_partial=args.allow_partial)
        pairs = args.pairs or [(channel, channel) for channel in dict.fromkeys(stored.channels)]
        if not pairs:
            raise CommandError(f"{path}: the file lists no channels to correlate")
        if args.photons:
            if stored.file_kind.holds != TAGS:
                raise CommandError(f"{path}: --photons correlates the photons of a time-tagger file, not "
                                   f"{stored.description}")
        elif args.bin_us is None and stored.file_kind.holds == TAGS:
            raise CommandError(f"{path}: a time-tagger file is binned for correlating: give --bin-us")
        bin_s = None if args.bin_us is None else args.bin_us / 1e6
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", SegmentsWarning)
            if args.photons:
                curves = [correlate_photons(stored, channels=pair, segments=max(args.segments, 1)) for pair in pairs]
            else:
                curves = [correlate_counts(stored, channels=pair, bin_s=bin_s, lags=args.lags, m=args.m,
                                           segments=args.segments) for pair in pairs]
        for message in dict.fromkeys(str(warning.message) for warning in caught):  # once, not once per pair
            print(f"tyvo correlate: warning: {message}", file=sys.stderr)
        print(write_correlations(outputs[path], curves))
        for curve in curves:
            first = 1 if args.lags != "module" and len(curve.g) > 1 else 0
            print(f"  {curve.label}: {len(curve.g)} lags, G({curve.lag_s[first]:g} s) = {curve.g[first]:.4g}"
                  f" ± {curve.sigma[first]:.2g}, rates {_rate_text(curve.mean_a_hz)} × "
                  f"{_rate_text(curve.mean_b_hz)}")

    return _each_file(args, work)


def _pair(text: str) -> tuple[int, int]:
    parts = text.replace(",", " ").split()
    try:
        first, second = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a channel pair like 0,1 — got {text!r}") from None
    if not (0 <= first <= 7 and 0 <= second <= 7):
        raise argparse.ArgumentTypeError(f"channels must lie in 0-7, got {text!r}")
    return first, second


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo correlate` and its options."""
    command = commands.add_parser(
        "correlate", help="correlation curves G(τ) with standard errors, as CSV",
        description="Correlate the channels of intensity data files (at their bin width, or a whole multiple) "
                    "and time-tagger files (binned at --bin-us, or photon by photon with --photons). "
                    "G(τ) = ⟨δa(t)·δb(t+τ)⟩/(ā·b̄), channel b delayed; sigma is the standard error from equal "
                    "segments of the trace. The table has "
                    "one row per curve and lag: curve, lag_s, g, sigma, mean_a_hz, mean_b_hz, segments.")
    command.add_argument("files", nargs="+", type=Path, action=_Files, metavar="file",
                         help="intensity data or time-tagger files (several: each in turn)")
    command.add_argument("--pairs", type=_pair, nargs="+", metavar="A,B",
                         help="channel pairs, b delayed: 0,0 is channel 0's auto-correlation, 0,1 a cross-"
                              "correlation (default: each channel's auto-correlation)")
    command.add_argument("--lags", choices=("multi-tau", "module"), default="multi-tau",
                         help="multi-tau: m lags, then m/2 per octave on averaged bins (default); module: the "
                              "module's own lag set, each lag summed exactly (bins of 1, 10, 100 or 1000 µs)")
    command.add_argument("--photons", action="store_true",
                         help="time-tagger files: correlate the photons' arrival times themselves, from the card's "
                              "time resolution (the micro-time bin) up, multi-tau (no binning, no --bin-us)")
    command.add_argument("--m", type=int, default=16, help="multi-tau: lags of the first level (default 16)")
    command.add_argument("--bin-us", type=float,
                         help="bin width in µs: needed for time-tagger files; for intensity data a whole "
                              "multiple of the file's (default: the file's)")
    command.add_argument("--segments", type=int, default=10,
                         help="equal segments of the trace for the standard errors (default 10; 0: none)")
    command.add_argument("--allow-partial", action="store_true",
                         help="read the whole records of a file that ends in a partial record")
    command.add_argument("-o", "--output", help=f"output: {_OUTPUT_HELP} (.correlation.csv)")
    command.set_defaults(run=correlate)
