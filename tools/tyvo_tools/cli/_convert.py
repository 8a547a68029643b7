"""`tyvo convert`: files to Photon-HDF5 or CSV."""
import argparse
from pathlib import Path
from typing import TYPE_CHECKING

from ._common import (
    _OUTPUT_HELP,
    CommandError,
    _channel_list,
    _each_file,
    _file_options,
    _fraction_callback,
    _open,
    _output_paths,
    _progress_bar,
    _window_options,
)

if TYPE_CHECKING:
    from ..files import Measurement

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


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


def _measurement(args: argparse.Namespace) -> "Measurement":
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


def _bin_range(text: str) -> tuple[int, int]:
    start, _, stop = text.replace(",", "-").partition("-")
    try:
        return int(start), int(stop)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START-STOP in nanotime bins, e.g. 0-128 — got {text!r}") from None


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo convert` and its options."""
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
