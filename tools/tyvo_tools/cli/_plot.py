"""`tyvo plot`: decays, phasors, intensity traces, FCS curves or FLIM images to an image file."""
import argparse
from pathlib import Path

from ._common import _OUTPUT_HELP, _each_file, _file_options, _open, _output_paths, _window_options

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


def plot(args: argparse.Namespace) -> int:
    from ..plots import plot_file

    outputs = dict(zip(args.files, _output_paths(args, ".png")))

    def draw(path: Path) -> None:
        from ..files import is_fit_file
        from ..flim import is_image_file

        if is_fit_file(path):  # a fit of `tyvo fit`
            from ..plots import plot_fit_file

            print(plot_fit_file(path, outputs[path]))
            return
        if is_image_file(path):  # a FLIM image or phasor file of `tyvo image`
            from ..plots import plot_image_file

            print(plot_image_file(path, outputs[path]))
            return
        print(plot_file(_open(args), outputs[path], start_ns=args.start_ns, stop_ns=args.stop_ns))

    return _each_file(args, draw)


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo plot` and its options."""
    command = commands.add_parser("plot", help="plot decays, phasors, intensity traces, FCS curves or fits to an image")
    _file_options(command, decoding=False)
    command.add_argument("-o", "--output", help=f"image: {_OUTPUT_HELP} (.png; the suffix picks the format)")
    _window_options(command)
    command.set_defaults(run=plot, raw=False)
