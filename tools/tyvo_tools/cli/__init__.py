"""The `tyvo` command: simulate, replay, inspect, convert, plot, image and calibrate the module's files.

One module per command (`_simulate`, `_replay`, `_inspect`, `_convert`, `_plot`, `_image`, `_calibrate`),
each declaring its options and running itself; `_common` holds what they share (option parsing, the loop
over input files, failure lines, output paths and the refusal to write over an input); `_command`
assembles the parser and runs the command asked for.
"""

from ._command import build_parser, main

__all__ = ["build_parser", "main"]
