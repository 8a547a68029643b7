"""What every command of `tyvo` shares: option parsing, the loop over input files, failure lines and output paths.

Errors end a command with one line on standard error and exit status 1; progress bars and the live line go
to standard error too, so standard output holds only results.
"""
import argparse
import codecs
import math
import os
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Callable, Optional, Union

from tqdm import tqdm

from .. import files
from ..files import FileFormatError, StoredFile, file_key, open_file, readable

__all__: list[str] = []  # the commands' own helpers; the face is tyvo_tools.cli


class CommandError(Exception):
    """A failure the command reports as one line."""


Command = Callable[[argparse.Namespace], int]


def _progress_bar(description: str, total: Optional[float] = 1.0, unit: str = "") -> Any:
    """A progress bar on standard error, gone when done (a tqdm, untyped)."""
    return tqdm(total=total, desc=description, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True,
                bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}<{remaining}{postfix}" if total else None)


def _fraction_callback(bar: Any) -> Callable[[float], None]:
    def update(fraction: float) -> None:
        bar.update(fraction - bar.n)
    return update


def _channel_list(text: str) -> list[int]:
    try:
        channels = [int(part) for part in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected channel numbers like 0 1 or 0,1 — got {text!r}") from None
    if not channels or any(not 0 <= c <= 7 for c in channels):
        raise argparse.ArgumentTypeError(f"channels must lie in 0-7, got {text!r}")
    return channels


_CHANNEL_WORD = re.compile(r"[0-9,\s]*[0-9,][0-9,\s]*")


def _joined_channel_lists(words: list[str], options: set[str]) -> list[str]:
    """`--channels 0 1`, `--channels 0, 1` and `--channels 0,1` all become `--channels=0,1`.

    The words after a channel option are taken while they are channel numbers, so a file named after them
    still reads as a file: `--channels 0 1 data.bin`.
    """
    joined: list[str] = []
    index = 0
    while index < len(words):
        word = words[index]
        if word == "--":
            return joined + words[index:]
        name, equals, value = word.partition("=")
        if name in options:
            parts = [value] if equals else []
            index += 1
            while index < len(words) and _CHANNEL_WORD.fullmatch(words[index]):
                parts.append(words[index])
                index += 1
            joined.append(f"{name}={','.join(parts)}" if parts else word)
            continue
        joined.append(word)
        index += 1
    return joined


class _Parser(argparse.ArgumentParser):
    """Reads every channel list alike, whichever command declared it and however it is written."""

    def parse_known_args(  # type: ignore[override]  # one signature for typeshed's overloads
            self, args: Optional[Sequence[str]] = None, namespace: Optional[argparse.Namespace] = None,
    ) -> tuple[argparse.Namespace, list[str]]:
        options: set[str] = set()
        for action in self._actions:
            if "--channels" in action.option_strings and action.type is int:  # the recording's own declaration
                action.type, action.nargs = _channel_list, None
            if action.type is _channel_list:
                options.update(action.option_strings)
        words = list(sys.argv[1:] if args is None else args)
        return super().parse_known_args(_joined_channel_lists(words, options) if options else words, namespace)


class _Files(argparse.Action):
    """The input files in `files`; `file` names the one being worked on, for the messages of a failure."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None], option_string: Optional[str] = None) -> None:
        assert isinstance(values, list)  # nargs="+"
        namespace.files = list(values)
        namespace.file = values[0]


def _each_file(args: argparse.Namespace, work: Callable[[Path], None]) -> int:
    """Runs `work` on each input in turn.

    One input fails as any command does. Of several, each failure, foreseen or not, is reported in its
    line and the others still run; the status is then 1 if any failed.
    """
    failed = 0
    for path in args.files:
        args.file = path
        if len(args.files) == 1:
            work(path)
            continue
        try:
            work(path)
        except Exception as error:
            if _unforeseen(error) and _debugging():
                raise
            print(f"tyvo {args.command}: error: {_failure_text(error, path)}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


# Failures whose message says what went wrong: a file's problem, a bad option, a system error.
_FORESEEN = (CommandError, FileFormatError, ValueError, KeyError, OSError)


def _unforeseen(error: BaseException) -> bool:
    """A failure that most likely is a bug in the toolkit; running out of memory is none."""
    return not isinstance(error, (*_FORESEEN, MemoryError))


def _debugging() -> bool:
    return os.environ.get("TYVO_DEBUG") == "1"


def _failure_text(error: BaseException, file: Optional[Path]) -> str:
    """A failure in a line.

    Its message; out of memory as such; an unforeseen error with its type and message, naming the input it met.
    """
    if isinstance(error, MemoryError):
        detail = " ".join(str(error).split())  # numpy's says how much it asked for
        return (f"{file}: " if file is not None else "") + "out of memory" + (f" ({detail})" if detail else "")
    if isinstance(error, _FORESEEN):
        return str(error.args[0] if isinstance(error, KeyError) and error.args else error)
    reason = " ".join(f"{type(error).__name__}: {error}".split())
    return f"{file}: cannot be read ({reason}; TYVO_DEBUG=1 shows where)"


_OUTPUT_HELP = ("for one input a file; for several a folder (existing, or ending in /), or a pattern with {stem} "
                "(the input's name without its suffix) or {name}, e.g. -o 'out/{stem}.csv' (quoted); "
                "default: beside each input")


def _output_paths(args: argparse.Namespace, suffix: str, beside: Callable[[Path], Sequence[Path]] = lambda output: (),
                  reads: Sequence[Path] = ()) -> list[Path]:
    """Where each input's result goes, as -o says (see _OUTPUT_HELP).

    Refused before anything is written when an output (or a file `beside` it, such as an image's phasor file)
    would be a file the command reads (an input, its description, or one of `reads`), or two outputs would be
    one file.
    """
    inputs, target = args.files, args.output
    if target is None:
        outputs = [path.with_suffix(suffix) for path in inputs]
    elif "{" in target:
        outputs = _pattern_outputs(target, inputs)
    elif target.endswith(tuple(filter(None, ("/", os.sep, os.altsep)))) or Path(target).is_dir():
        outputs = [Path(target) / (path.stem + suffix) for path in inputs]
    elif len(inputs) > 1:
        raise CommandError(f"-o {target} names one file for {len(inputs)} inputs: give a folder (ending in /) or "
                           f"a pattern such as '{{stem}}{suffix}'")
    else:
        outputs = [Path(target)]
    clash = _clash(inputs, outputs, beside, reads)
    if clash:
        raise CommandError(clash + _apart(args, suffix, beside, reads))
    for output in outputs:
        output.parent.mkdir(parents=True, exist_ok=True)
    return outputs


def _pattern_outputs(pattern: str, inputs: Sequence[Path]) -> list[Path]:
    try:
        return [Path(pattern.format(stem=path.stem, name=path.name)) for path in inputs]
    except (KeyError, IndexError, ValueError) as error:
        raise CommandError(f"-o {pattern}: a pattern takes {{stem}} and {{name}} ({error!r})") from None


def _refuse_overwriting(inputs: Sequence[Path], outputs: Sequence[Path]) -> None:
    """The rule of every command that writes: no output is a file it reads.

    Whatever the names: a symlink, a hard link, another spelling of the path.
    """
    clash = _clash(inputs, outputs)
    if clash:
        raise CommandError(clash)


def _clash(inputs: Sequence[Path], outputs: Sequence[Path],
           beside: Callable[[Path], Sequence[Path]] = lambda output: (), reads: Sequence[Path] = ()) -> Optional[str]:
    """What is wrong with writing `outputs` (and the files `beside` each) for `inputs`, else None.

    An output that is a file the command reads (an input, an input's description <input>.json, one of `reads`), or
    two that are one file. Names are compared as the files they reach (`file_key`).
    """
    descriptions = [path.with_name(path.name + ".json") for path in inputs]
    sources = {file_key(source): source for source in (*inputs, *filter(Path.is_file, descriptions), *reads)}
    taken: dict[tuple[Any, ...], Path] = {}
    for path, output in zip(inputs, outputs):
        for file in (output, *beside(output)):
            key = file_key(file)
            if key in sources:
                source = sources[key]
                what = f"the input {source}" if source in inputs else f"{source}, which this command reads"
                return f"{file} is {what}: writing it would destroy it"
            if key in taken:
                if taken[key] == path:
                    return f"{path} would be written twice to {file}"
                return f"{taken[key]} and {path} would both be written to {file}"
            taken[key] = path
    return None


def _apart(args: argparse.Namespace, suffix: str, beside: Callable[[Path], Sequence[Path]],
           reads: Sequence[Path]) -> str:
    """A suggestion of outputs that do not clash, tried on these very inputs; separate runs when none does."""
    inputs, target = args.files, args.output
    candidates = []
    if target is not None and "{" not in target and (
            target.endswith(tuple(filter(None, ("/", os.sep, os.altsep)))) or Path(target).is_dir()):
        candidates.append(f"-o '{Path(target) / ('{name}' + suffix)}'")  # in the folder asked for
    candidates.append(f"-o '{{name}}{suffix}'")
    if target is not None:
        candidates.append("leave out -o (each output beside its input)")
    for text in candidates:
        outputs = [path.with_suffix(suffix) for path in inputs] if text.startswith("leave out") else \
            _pattern_outputs(text[4:-1], inputs)
        if not _clash(inputs, outputs, beside, reads):
            return f"; name the outputs apart, e.g. {text}"
    return "; write them in separate runs"


def _rate_text(rate_hz: float) -> str:
    """Three significant digits in counts per second, kcps or Mcps: 2.00 Mcps, 999 kcps, 12.5 cps."""
    if not math.isfinite(rate_hz) or rate_hz <= 0:
        return f"{rate_hz:g} cps"
    scale, unit = next(((scale, unit) for scale, unit in ((1e6, "Mcps"), (1e3, "kcps"), (1.0, "cps"))
                        if rate_hz >= scale * 0.9995), (1.0, "cps"))
    value = rate_hz / scale
    decimals = max(0, 2 - math.floor(math.log10(round(value, 2 - math.floor(math.log10(value))))))
    return f"{value:.{decimals}f} {unit}"


def _open(args: argparse.Namespace) -> StoredFile:
    return open_file(args.file, kind=files.RAW if getattr(args, "raw", False) else None,
                     allow_partial=args.allow_partial)


def _time_text(nanoseconds: float) -> str:
    if not math.isfinite(nanoseconds):
        return str(nanoseconds)
    for scale, unit in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if abs(nanoseconds) >= scale:
            return f"{nanoseconds / scale:.6g} {unit}"
    return f"{nanoseconds:.6g} ns"


def _file_options(parser: argparse.ArgumentParser, decoding: bool = True) -> None:
    parser.add_argument("files", nargs="+", type=Path, action=_Files, metavar="file",
                        help="files the module wrote, or raw recordings (several, or a shell glob: each in turn)")
    parser.add_argument("--allow-partial", action="store_true",
                        help="read the whole records of a file that ends in a partial record")
    if decoding:
        raw = parser.add_argument_group("raw recordings (taken from the recording's description when it has one)")
        raw.add_argument("--raw", action="store_true", help="read the file as a raw recording")
        raw.add_argument("--channels", type=_channel_list, help="enabled channels: 0 1, 0,1 or 0, 1")
        raw.add_argument("--frequency-mhz", type=float, help="laser frequency of a spectroscopy recording")
        raw.add_argument("--intensity", action="store_true", help="decode as intensity tracing (40 MHz layout, 25 ns)")


def _window_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--start-ns", type=float, help="keep bins and events from this card time on (ns)")
    parser.add_argument("--stop-ns", type=float, help="keep bins and events before this card time (ns)")


def _shown(error: UnicodeError) -> tuple[str, int]:
    r"""Codec error handler: what an output stream cannot carry, escaped.

    The bytes of a file name that are not UTF-8 (lone surrogates in Python's text) show as \xNN, as `readable`
    shows them; τ on a Windows pipe's code page as \u03c4.
    """
    if not isinstance(error, UnicodeEncodeError):
        raise error
    text = readable(error.object[error.start:error.end])
    return text.encode("ascii", "backslashreplace").decode("ascii"), error.end


codecs.register_error("tyvo_tools.shown", _shown)


def _printable_everywhere() -> None:
    """Output that a stream's encoding cannot carry is escaped, not fatal, wherever a path or message is printed.

    Such as τ on a Windows pipe's code page, or a file name that is not UTF-8.
    """
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="tyvo_tools.shown")

