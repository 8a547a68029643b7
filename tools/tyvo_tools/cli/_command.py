"""The `tyvo` command line: each command's module declares its part, `main` runs the one asked for."""
import argparse
import sys
from collections.abc import Sequence
from typing import Optional

from . import _calibrate, _convert, _correlate, _fit, _image, _inspect, _plot, _replay, _simulate
from ._common import _debugging, _failure_text, _Parser, _printable_everywhere, _unforeseen

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    """The parser of the `tyvo` command line: one sub-command per command, each with its options.

    Returns
    -------
    argparse.ArgumentParser
        The parser; the namespace it returns names the command (``command``) and its function (``run``).
    """
    parser = _Parser(prog="tyvo", description="Simulate, replay, inspect, convert, correlate, fit and "
                                              "plot the files of the tyvo_suite acquisition module.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in (_simulate, _replay, _inspect, _convert, _plot, _image, _calibrate, _correlate, _fit):
        command.add_command(commands)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the `tyvo` command line.

    A failure ends the command with one line on standard error (``tyvo <command>: error: ...``) and status 1;
    an interruption with status 130.

    Parameters
    ----------
    argv : sequence of str or None
        The words after ``tyvo``; None: the process's own (``sys.argv[1:]``).

    Returns
    -------
    int
        The exit status: 0 done, 1 failed, 130 interrupted.

    Examples
    --------
    >>> import contextlib
    >>> import io
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.cli import main
    >>> with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()) as printed:
    ...     status = main(["simulate", str(Path(folder) / "a.bin"), "--channels", "0", "--duration-ms", "1"])
    >>> status
    0
    >>> printed.getvalue().splitlines()[1].startswith("description: ")
    True
    """
    _printable_everywhere()
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
        return status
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
