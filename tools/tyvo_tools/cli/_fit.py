"""`tyvo fit`: FCS models fitted to correlation curves, and exponentials fitted to decays."""
import argparse
import dataclasses
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

from ..files import FIT_SUFFIXES, write_fit_file
from ._common import _OUTPUT_HELP, CommandError, _each_file, _Files, _output_paths

if TYPE_CHECKING:
    from ..decay import DecayFit
    from ..fcs import FitResult

__all__: list[str] = []  # the command is reached through tyvo_tools.cli

FCS_FIT, DECAY_FIT = "fcs", "decay"


def _fcs_curve(name: str, result: "FitResult") -> dict[str, Any]:
    return {"name": name, "chi2_red": result.chi2_red, "notes": list(result.notes),
            "params": {key: {"value": p.value, "stderr": p.stderr, "fixed": p.fixed, "shared": p.shared}
                       for key, p in result.params.items()},
            "lag_s": result.lag_s, "g": result.g, "sigma": result.sigma, "fitted": result.fitted,
            "residuals": result.residuals}


def _fcs_line(name: str, result: "FitResult") -> str:
    shown = [f"{key} {p.value:.4g}" + ("" if p.fixed else f" ± {p.stderr:.2g}") for key, p in result.params.items()
             if not (key == "offset" and p.fixed)]
    return f"  {name}: " + ", ".join(shown) + f"; χ²red {result.chi2_red:.3g}"


def fit_fcs(args: argparse.Namespace) -> int:
    """Runs `tyvo fit fcs`: each curve of each input fitted (or all curves together, with --global)."""
    from ..fcs import fit, fit_global, read_correlations

    outputs = dict(zip(args.files, _output_paths(args, FIT_SUFFIXES[FCS_FIT])))
    lag_range = tuple(args.lag_range) if args.lag_range else None

    def work(path: Path) -> None:
        curves = read_correlations(path)
        if args.curve:
            missing = [name for name in args.curve if name not in curves]
            if missing:
                raise CommandError(f"{path}: no curve {missing[0]!r} (the file holds {', '.join(map(repr, curves))})")
            curves = {name: curves[name] for name in args.curve}
        if not curves:
            raise CommandError(f"{path}: holds no correlation curves")
        options: dict[str, Any] = {"fixed": args.fix or None, "bounds": args.bound or None,
                                   "lag_range_s": lag_range, "free": args.free or ()}
        if args.shared:
            together = fit_global(list(curves.values()), args.model, shared=args.shared, **options)
            results = dict(zip(curves, together.results))
        else:
            results = {name: fit(curve, args.model, **options) for name, curve in curves.items()}
        written = write_fit_file(outputs[path], FCS_FIT, {"model": args.model, "source": str(path),
                                            "shared": list(args.shared or ()),
                                            "curves": [_fcs_curve(name, result) for name, result in results.items()]})
        print(written)
        for name, result in results.items():
            print(_fcs_line(name, result))
            for note in result.notes:
                print(f"    note: {note}")

    return _each_file(args, work)


def _decay_content(channel: int, result: "DecayFit", counts: Any) -> dict[str, Any]:
    # Every field of the fit, as it stands, with the counts it was fitted to.
    content: dict[str, Any] = {"channel": channel}
    content.update({field.name: getattr(result, field.name) for field in dataclasses.fields(result)})
    content["counts"] = counts
    return content


def _decay_line(channel: int, result: "DecayFit") -> str:
    parts = [f"τ{index + 1} {tau:.4g} ± {error:.2g} ns ({fraction:.1%})" for index, (tau, error, fraction) in
             enumerate(zip(result.lifetimes_ns, result.lifetimes_ns_stderr, result.fractions))]
    return (f"  channel {channel}: " + ", ".join(parts) + f"; τ_amp {result.tau_amplitude_ns:.4g} ns, τ_int "
            f"{result.tau_intensity_ns:.4g} ns; χ²red {result.chi2_red:.3g}, {result.photons} photons")


def fit_decay(args: argparse.Namespace) -> int:
    """Runs `tyvo fit decay`: each channel's decay in each input fitted."""
    from ..decay import fit, histogram
    from ..files import open_file

    irf_path: Optional[Path] = args.irf if args.irf not in (None, "gaussian") else None
    reads = [irf_path] if irf_path is not None else []
    outputs = dict(zip(args.files, _output_paths(args, FIT_SUFFIXES[DECAY_FIT], reads=reads)))

    def work(path: Path) -> None:
        stored = open_file(path, allow_partial=args.allow_partial)
        channels = args.channels or list(dict.fromkeys(stored.channels))
        fits = []
        for channel in channels:
            decay = histogram(stored, channel, args.start_ns, args.stop_ns)
            irf: Any = None
            if args.irf == "gaussian":
                irf = "gaussian"
            elif irf_path is not None:
                irf = histogram(irf_path, args.irf_channel if args.irf_channel is not None else channel)
            result = fit(decay, components=args.components, irf=irf, method=args.method,
                         period_ns=None if args.single_pulse else decay.period_ns)
            fits.append((channel, result, decay.counts))
        content = {"source": str(path), "irf": None if args.irf is None else str(args.irf),
                   "channels": [_decay_content(channel, result, counts) for channel, result, counts in fits]}
        print(write_fit_file(outputs[path], DECAY_FIT, content))
        for channel, result, _ in fits:
            print(_decay_line(channel, result))

    return _each_file(args, work)


def _assignment(text: str) -> tuple[str, float]:
    name, equals, value = text.partition("=")
    try:
        if not equals:
            raise ValueError
        return name.strip(), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, e.g. structure=5 — got {text!r}") from None


def _interval(text: str) -> tuple[str, tuple[float, float]]:
    name, equals, value = text.partition("=")
    low, colon, high = value.partition(":")
    try:
        if not (equals and colon):
            raise ValueError
        return name.strip(), (float(low), float(high))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected NAME=LOW:HIGH, e.g. tau_d_s=1e-6:1e-2 — got {text!r}") from None


class _Collect(argparse.Action):
    """NAME=... options gathered into one mapping."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        collected = dict(getattr(namespace, self.dest) or {})
        for name, value in values:
            collected[name] = value
        setattr(namespace, self.dest, collected)


def _names(text: str) -> list[str]:
    return [name for name in text.replace(",", " ").split() if name]


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo fit fcs` and `tyvo fit decay` and their options."""
    from ..decay import METHODS
    from ..fcs import MODELS

    command = commands.add_parser("fit", help="fit FCS models to correlation curves, or exponentials to decays",
                                  description="Fit models with standard errors; each input's fit goes to a JSON "
                                              "file that `tyvo plot` draws with its residuals.")
    kinds = command.add_subparsers(dest="what", required=True, metavar="WHAT")

    fcs = kinds.add_parser(
        "fcs", help="FCS models fitted to correlation curves",
        description="Fit each curve of correlation tables (tyvo correlate) or of the module's FCS files, weighted "
                    "by the curves' standard errors (the module's files have none: unweighted). Parameters: n, "
                    "tau_d_s, structure (z0/w0), triplet_fraction, tau_triplet_s, alpha, offset (held at 0).")
    fcs.add_argument("files", nargs="+", type=Path, action=_Files, metavar="file",
                     help="correlation tables or FCS files of the module")
    fcs.add_argument("--model", choices=tuple(MODELS), default="3d", help="the model (default 3d)")
    fcs.add_argument("--fix", type=_assignment, nargs="+", action=_Collect, metavar="NAME=VALUE",
                     help="hold parameters, e.g. --fix structure=5")
    fcs.add_argument("--bound", type=_interval, nargs="+", action=_Collect, metavar="NAME=LOW:HIGH",
                     help="a parameter's range, e.g. --bound tau_d_s=1e-6:1e-2")
    fcs.add_argument("--free", type=_names, metavar="NAMES",
                     help="parameters the model holds by default to fit too: offset (a constant G∞)")
    fcs.add_argument("--lag-range", type=float, nargs=2, metavar=("LOW_S", "HIGH_S"),
                     help="fit only the lags in this range (seconds)")
    fcs.add_argument("--curve", action="append", metavar="NAME", help="fit only this curve (repeatable)")
    fcs.add_argument("--global", dest="shared", type=_names, metavar="NAMES",
                     help="fit an input's curves together, sharing these parameters, e.g. --global tau_d_s,structure")
    fcs.add_argument("-o", "--output", help=f"output: {_OUTPUT_HELP} (.fcs-fit.json)")
    fcs.set_defaults(run=fit_fcs, fix=None, bound=None)

    decay = kinds.add_parser(
        "decay", help="exponentials fitted to the decays of spectroscopy files",
        description="Fit 1 to 3 exponentials to each channel's decay in spectroscopy data or time-tagger files: "
                    "a tail fit, or reconvolution with a measured response (--irf FILE, e.g. a scatter reference) "
                    "or a Gaussian one (--irf gaussian), on the module's time axis, with the tails of earlier "
                    "pulses.")
    decay.add_argument("files", nargs="+", type=Path, action=_Files, metavar="file",
                       help="spectroscopy data or spectroscopy time-tagger files")
    decay.add_argument("--components", type=int, choices=(1, 2, 3), default=1, help="exponentials (default 1)")
    decay.add_argument("--irf", help="the instrument response: a spectroscopy file of a scatter reference, or "
                                     "'gaussian' (default: none, a tail fit)")
    decay.add_argument("--irf-channel", type=int, help="the response file's channel (default: the same channel)")
    decay.add_argument("--channels", type=int, nargs="+", help="channels to fit (default: every channel)")
    decay.add_argument("--method", choices=tuple(METHODS), default="poisson",
                       help="poisson: maximum likelihood (default, right at low counts); wls: weighted least squares")
    decay.add_argument("--single-pulse", action="store_true",
                       help="leave out the tails of earlier laser pulses (default: included)")
    decay.add_argument("--start-ns", type=float, help="add up bins and photons from this card time on (ns)")
    decay.add_argument("--stop-ns", type=float, help="add up bins and photons before this card time (ns)")
    decay.add_argument("--allow-partial", action="store_true",
                       help="read the whole records of a file that ends in a partial record")
    decay.add_argument("-o", "--output", help=f"output: {_OUTPUT_HELP} (.decay-fit.json)")
    decay.set_defaults(run=fit_decay)


