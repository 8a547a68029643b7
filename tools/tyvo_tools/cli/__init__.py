"""The `tyvo` command: simulate, replay, inspect, convert, plot, image and calibrate the module's files."""

from ._main import build_parser, main

__all__ = ["build_parser", "main"]
