"""`tyvo calibrate`: a calibration file from all photons of a reference acquisition."""
import argparse
import warnings
from pathlib import Path

from ..files import CalibrationWarning, open_file
from ._common import _refuse_overwriting
from ._inspect import _kind_summary

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


def calibrate(args: argparse.Namespace) -> int:
    """Runs `tyvo calibrate`: writes the whole-reference calibration file and prints what it holds."""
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


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo calibrate` and its options."""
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
