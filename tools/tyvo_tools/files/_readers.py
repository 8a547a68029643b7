"""One call opens any file the module writes: `open_file(path)`.

Binary files are memory-mapped, so a file of many gigabytes opens at once and
pages are read only when the arrays are used. JSON files (stored FCS
calculations, calibrations) are parsed into the same shape: a header dict and
a structured array of records.
"""
import errno
import json
import math
import os
import re
import stat
import struct
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, Callable, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _kinds
from ._kinds import DESCRIPTIONS, FCS_KINDS, FCS_TEXT_EXPORT, KINDS, FileKind, file_kind

__all__ = [
    "FCS_KINDS",
    "FCS_TEXT_EXPORT",
    "CalibrationWarning",
    "FileFormatError",
    "StoredFile",
    "calibration_problem",
    "describe",
    "open_file",
    "readable",
    "recording_description",
]

PathLike = Union[str, "os.PathLike[str]"]
_JSON = "json"  # one of the JSON kinds, told apart by their keys
MAX_JSON_DEPTH = 16  # the module's files nest 5 deep; far deeper text would exhaust Python's stack downstream
_INTEGER_RANGE = (-(1 << 63), (1 << 64) - 1)  # what a signed or unsigned 64-bit field holds

# Each bin width the module correlates has its own lag set; its second lag is the bin width's own lag count
# (1, 10, 100 or 1000 bins), and its length tells the sets apart.
LAG_SET_LENGTHS = {1: 247, 10: 307, 100: 208, 1000: 208}


def describe(kind: str) -> str:
    """What a kind of file is, in a line.

    Parameters
    ----------
    kind : str
        A kind's name.

    Returns
    -------
    str
        Its description.

    Raises
    ------
    KeyError
        For a name of no kind.

    Examples
    --------
    >>> describe("intensity")
    'intensity data (IT02): counts per bin and channel'
    """
    return DESCRIPTIONS[kind]


_SURROGATES = re.compile("[\ud800-\udfff]")


def readable(text: Union[str, bytes, "os.PathLike[str]"]) -> str:
    r"""`text` (a path, or a message naming one) as it can be shown.

    The bytes of a file name that are not UTF-8, which Python carries as lone surrogates
    (POSIX names are bytes), become \\xNN.

    Parameters
    ----------
    text : str, bytes or os.PathLike
        The text; a path is taken as its string.

    Returns
    -------
    str
        The text with each undecodable byte shown as \\xNN (any other lone surrogate as \\uNNNN).
    """
    text = os.fsdecode(text) if isinstance(text, (bytes, os.PathLike)) else str(text)
    return _SURROGATES.sub(lambda found: _escaped(found.group()), text)


def _escaped(character: str) -> str:
    code = ord(character)
    return f"\\x{code - 0xDC00:02x}" if 0xDC80 <= code <= 0xDCFF else f"\\u{code:04x}"


class FileFormatError(ValueError):
    """A file that is not what it claims to be; the message names the file and the problem.

    Parameters
    ----------
    path : str or pathlib.Path
        The file.
    problem : str
        What is wrong with it.
    """

    def __init__(self, path: PathLike, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = Path(path)
        self.problem = problem


@dataclass
class StoredFile:
    """A file of the module: its kind, its header and its records.

    Parameters
    ----------
    path : pathlib.Path
        The file.
    kind : str
        Its kind (`SPECTROSCOPY`, ...).
    header : dict
        Its header.
    records : numpy.ndarray
        Its records: a read-only memory map for the binary kinds.
    trailing_bytes : int
        The bytes after the last whole record (only ever non-zero when opened with allow_partial=True).
    pairs : dict
        FCS: each channel pair's record fields.
    trace_bins : int, optional
        FCS: the length of the correlated traces, when the file tells it.
    """

    path: Path
    kind: str
    header: dict[str, Any]
    records: npt.NDArray[Any]
    trailing_bytes: int = 0
    pairs: dict[tuple[int, int], list[str]] = field(default_factory=dict)  # FCS: pair -> record fields
    trace_bins: Optional[int] = None  # FCS: length of the correlated traces, when the file tells it

    @property
    def file_kind(self) -> FileKind:
        """The file's row of the table of kinds."""
        return file_kind(self.kind)

    @property
    def description(self) -> str:
        """What the file is, in a line."""
        return describe(self.kind)

    @property
    def channels(self) -> list[int]:
        """The header's channel list, in order, a channel listed twice kept twice."""
        return list(self.header.get("channels") or self.header.get("enabled_channels") or [])

    @property
    def laser_period_ns(self) -> Optional[float]:
        """The header's laser period, None when it gives none."""
        period: Optional[float] = self.header.get("laser_period_ns")
        return period

    @property
    def times_ns(self) -> npt.NDArray[np.float64]:
        """Bin times (data and phasor files) or event times (time-tagger files)."""
        first, *rest = (KINDS[self.kind].times if self.kind in KINDS else ()) or ("time_ns",)
        times: npt.NDArray[np.float64] = self.records[first]
        for name in rest:  # STT1: micro + macro, as the module adds them
            times = times + self.records[name]
        return times

    @property
    def histograms(self) -> npt.NDArray[np.uint32]:
        """Spectroscopy data: counts as (bins, channels, 256), channels in header order."""
        self._expect(_kinds.SPECTROSCOPY)
        return self.records["counts"]

    @property
    def counts(self) -> npt.NDArray[np.uint32]:
        """Intensity data: counts as (bins, channels), channels in header order."""
        self._expect(_kinds.INTENSITY)
        return self.records["counts"]

    def curves(self, pair: tuple[int, int]) -> npt.NDArray[np.float64]:
        """FCS: the curves G(τ) of a channel pair (a, b) as (curves, lags); in an export the average comes first.

        G(τ) = <δa(t)·δb(t+τ)> / (ā·b̄): channel b is the one delayed by τ. It tends to 0 for uncorrelated
        counts (the g2 of the field is 1 + G). Lags at or past the end of the traces hold NaN (the module
        stores 0.0 there).
        """
        names = self.pairs.get((pair[0], pair[1]))
        if not names:
            raise KeyError(f"{self.path}: no correlation of channels {pair[0]} and {pair[1]}")
        return np.concatenate([np.atleast_2d(self.records[name].T) for name in names])

    @property
    def bin_width_us(self) -> Optional[int]:
        """FCS: the bin width of the correlated traces in µs, or None when the file does not tell it."""
        width = self.header.get("bin_width")
        return width if isinstance(width, int) and _is_whole(width) and width > 0 else None

    @property
    def lag_s(self) -> npt.NDArray[np.float64]:
        """FCS: the lags in seconds. The module counts lags in bins: 10 bins of 10 µs are 100 µs."""
        width = self.bin_width_us
        if width is None:
            raise ValueError(f"{self.path}: the bin width is unknown, so lag times are too")
        # Whole bins times whole µs is exact in a float; one division then rounds once.
        return np.asarray(self.records["lag"], dtype=np.float64) * width / 1e6

    def _expect(self, kind: str) -> None:
        if self.kind != kind:
            raise AttributeError(f"{self.path} is {self.description}, not {DESCRIPTIONS[kind]}")


def _system_text(path: Path, error: OSError) -> str:
    """The C library's wording of the error, the same on every system (Windows' own differs)."""
    if error.errno == errno.ENOMEM:
        # Windows words it "Not enough space", which reads as a full disk.
        return "out of memory"
    if isinstance(error, (IsADirectoryError, PermissionError)) and path.is_dir():
        return os.strerror(errno.EISDIR)  # Windows refuses to open a folder as "permission denied"
    return os.strerror(error.errno) if error.errno else str(error)


def _not_a_file(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    if stat.S_ISFIFO(mode):
        return "a named pipe, not a file"
    for is_kind, name in ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                          (stat.S_ISSOCK, "a socket")):
        if is_kind(mode):
            return f"{name}, not a file"
    return "not a regular file"


def open_file(path: PathLike, kind: Optional[str] = None, allow_partial: bool = False) -> StoredFile:
    """Open a file the module wrote, recognised by its magic or JSON content.

    A file with neither is a raw recording; `kind="raw"` forces that reading.
    An empty file is none of them (a failed start of an acquisition used to
    leave one).

    Parameters
    ----------
    path : str or pathlib.Path
        The file.
    kind : str, optional
        Read the file as this kind rather than the one it shows.
    allow_partial : bool, optional
        Map the whole records of a file that ends in a partial one, and report the rest in
        `StoredFile.trailing_bytes`.

    Returns
    -------
    StoredFile
        The file's kind, header and records.

    Raises
    ------
    FileFormatError
        For anything malformed (a trailing partial record without `allow_partial` among them),
        naming the file and the problem.
    ValueError
        For a `kind` of no kind of file.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.simulate import RecordingPlan, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "run.bin", RecordingPlan(20.0, channels=[0], duration_ms=0.1))
    ...     stored = open_file(path)
    ...     print(stored.kind, stored.records.dtype, stored.description)
    raw uint32 raw recording: the card's 32-bit event words
    """
    path = Path(path).expanduser()
    try:
        status = path.stat()
        # Opening a named pipe waits for a writer, for ever if none comes: only regular files are opened.
        if not stat.S_ISREG(status.st_mode):
            raise FileFormatError(path, _not_a_file(status.st_mode))
        size = status.st_size
        with open(path, "rb") as stream:
            start = stream.read(4096)
    except OSError as error:
        raise FileFormatError(path, _system_text(path, error)) from None
    if size == 0:
        raise FileFormatError(path, "empty file (0 bytes): neither a file of the module nor a recording of the "
                                    "card's words")
    if kind is None:
        kind = _recognise(path, start, size)
    if kind == _JSON:
        return _open_json(path, kind)
    return _OPENERS[file_kind(kind).form](path, kind, size, allow_partial)


def _recognise(path: Path, start: bytes, size: int) -> str:
    kind = _kinds.KIND_OF_MAGIC.get(start[:4])
    if kind is not None:
        return kind
    if path.suffix.lower() == ".json":
        return _JSON
    if start.startswith(b"Tau "):
        return FCS_TEXT_EXPORT
    # Four capital letters followed by a length and a JSON object: a magic this reader does not know.
    if len(start) > 8 and all(chr(b).isupper() or chr(b).isdigit() for b in start[:4]) and start[8:9] == b"{":
        known = ", ".join(magic.decode() for magic in _kinds.KIND_OF_MAGIC)
        raise FileFormatError(path, f"unknown magic {_magic_text(start[:4])} (known: {known})")
    return _kinds.RAW


def _magic_text(magic: bytes) -> str:
    r"""A magic quoted, its bytes outside printable ASCII (a Latin-1 capital, say) escaped: 'IT\\xd02'."""
    return repr(bytes(magic))[1:]


def _read_header(path: Path, stream: IO[bytes], size: int, offset: int = 4) -> tuple[dict[str, Any], int]:
    """Reads a length-prefixed JSON object at `offset`; returns it and the offset after it."""
    if size < offset + 4:
        raise FileFormatError(path, f"truncated header: the file ends after {size} bytes, before the header length")
    stream.seek(offset)
    (length,) = struct.unpack("<I", stream.read(4))
    if size < offset + 4 + length:
        raise FileFormatError(path, f"truncated header: it claims {length} bytes, the file holds "
                                    f"{size - offset - 4} after the length")
    header = _load_json(path, stream.read(length), what="header")
    if not isinstance(header, dict):
        raise FileFormatError(path, "header is not a JSON object")
    _check_values(path, header)
    return header, offset + 4 + length


class _OutOfRange(ValueError):
    pass


def _load_json(path: Path, text: bytes, what: str = "content") -> Any:
    try:
        content = json.loads(text.decode("utf-8"), parse_constant=_refuse_constant, parse_int=_whole_number,
                             parse_float=_finite_number)
    except _OutOfRange as error:
        raise FileFormatError(path, f"{what} holds a number out of range ({error})") from None
    except RecursionError:
        raise FileFormatError(path, f"{what} is nested more than {MAX_JSON_DEPTH} levels deep") from None
    except (UnicodeDecodeError, ValueError) as error:
        raise FileFormatError(path, f"{what} is not JSON ({error})") from None
    if _nested_deeper_than(content, MAX_JSON_DEPTH):
        raise FileFormatError(path, f"{what} is nested more than {MAX_JSON_DEPTH} levels deep")
    return content


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def _whole_number(text: str) -> int:
    # The length test first: Python refuses to convert a text of thousands of digits, with a long message.
    if len(text.lstrip("-")) > 20 or not _INTEGER_RANGE[0] <= int(text) <= _INTEGER_RANGE[1]:
        raise _OutOfRange(f"{_shortened(text)} does not fit in 64 bits")
    return int(text)


def _finite_number(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):  # 1e999: JSON has no infinity, and the module writes none
        raise _OutOfRange(f"{_shortened(text)} is beyond a 64-bit float")
    return value


def _shortened(text: str, limit: int = 40) -> str:
    return text if len(text) <= limit else text[:limit] + "…"


def _nested_deeper_than(content: Any, limit: int) -> bool:
    level = [content] if isinstance(content, (list, dict)) else []
    for _ in range(limit):
        level = [child for node in level for child in (node.values() if isinstance(node, dict) else node)
                 if isinstance(child, (list, dict))]
        if not level:
            return False
    return True


def _is_whole(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# Values the toolkit computes with, checked wherever a header, a stored calculation or a recording's
# description holds them: a file that passes cannot fail later for a value of the wrong type. A laser
# period may be 0 or negative: the module writes what an infinite or negative frequency gives.
_VALUES: dict[str, tuple[Callable[[Any], bool], str]] = {
    "channels": (lambda v: isinstance(v, list) and all(_is_whole(c) and 0 <= c <= 7 for c in v),
                 "a list of the card's channels 0-7"),
    "enabled_channels": (lambda v: isinstance(v, list) and all(_is_whole(c) and c >= 0 for c in v),
                         "a list of channel numbers"),
    "bin_width_micros": (lambda v: _is_whole(v) and v > 0, "a positive whole number"),
    "bin_width": (lambda v: _is_whole(v) and v > 0, "a positive whole number"),
    "harmonics": (lambda v: _is_whole(v) and v > 0, "a positive whole number"),
    "laser_period_ns": (lambda v: v is None or _is_number(v), "a number or null"),
    "tau_ns": (lambda v: v is None or _is_number(v), "a number or null"),
    "frequency_mhz": (lambda v: v is None or _is_number(v), "a number or null"),
    "duration_ms": (lambda v: v is None or _is_number(v), "a number or null"),
    "intensity": (lambda v: isinstance(v, bool), "true or false"),
    "phasors_file": (lambda v: v is None or isinstance(v, str), "a path or null"),
}


def _check_values(path: Path, content: dict[str, Any], what: str = "header") -> None:
    for key, (valid, expected) in _VALUES.items():
        if key in content and not valid(content[key]):
            shown = _shortened(json.dumps(content[key], ensure_ascii=False))
            raise FileFormatError(path, f'{what} "{key}" is {shown}, not {expected}')


def _channels(path: Path, header: dict[str, Any]) -> list[int]:
    channels = header.get("channels")
    if not isinstance(channels, list):
        raise FileFormatError(path, "header has no list of channels")
    return channels


def _map(path: Path, dtype: np.dtype[Any], offset: int, size: int,
         allow_partial: bool) -> tuple[npt.NDArray[Any], int]:
    count, rest = divmod(size - offset, dtype.itemsize)
    if rest and not allow_partial:
        raise FileFormatError(path, f"trailing partial record: {rest} bytes after {count} records of "
                                    f"{dtype.itemsize} bytes (open with allow_partial=True to read the whole ones)")
    if count == 0:
        return np.empty(0, dtype=dtype), rest
    try:
        return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(count,)), rest
    except OSError as error:  # no address space left for the map (out of memory), or a file that cannot be mapped
        raise FileFormatError(path, _system_text(path, error)) from None
    except ValueError as error:  # the file shrank since it was measured
        raise FileFormatError(path, f"cannot be mapped ({error})") from None


def _open_records(path: Path, kind: str, size: int, allow_partial: bool) -> StoredFile:
    with open(path, "rb") as stream:
        magic = stream.read(4)
        if _kinds.KIND_OF_MAGIC.get(magic) != kind:
            raise FileFormatError(path, f"magic {magic!r} is not that of {DESCRIPTIONS[kind]}")
        header, offset = _read_header(path, stream, size)
    channels = _channels(path, header)
    try:
        dtype = _kinds.record_type(kind, channels)
    except ValueError:  # numpy builds no record type of 2 GiB or more
        raise FileFormatError(path, f"header lists {len(channels):,} channel entries, too many for one record") \
            from None
    records, rest = _map(path, dtype, offset, size, allow_partial)
    return StoredFile(path, kind, header, records, rest)


def _open_raw(path: Path, kind: str, size: int, allow_partial: bool) -> StoredFile:
    records, rest = _map(path, _kinds.record_type(kind, []), 0, size, allow_partial)
    return StoredFile(path, kind, recording_description(path), records, rest)


def recording_description(path: PathLike) -> dict[str, Any]:
    """What the generator noted beside a recording (`<recording>.json`), or {} for a card's raw file.

    Parameters
    ----------
    path : str or pathlib.Path
        The recording.

    Returns
    -------
    dict
        The description.

    Raises
    ------
    FileFormatError
        When the description is not a JSON object or holds a value of the wrong type.
    """
    sidecar = Path(str(path) + ".json")
    if not sidecar.is_file():
        return {}
    description = _load_json(sidecar, sidecar.read_bytes())
    if not isinstance(description, dict):
        raise FileFormatError(sidecar, "is not a JSON object")
    _check_values(sidecar, description, what="description")
    return description


def _json_kind(path: Path, content: Any) -> str:
    for kind in KINDS.values():
        if kind.json_keys and isinstance(content, dict) and all(key in content for key in kind.json_keys):
            return kind.name
    raise FileFormatError(path, "JSON of no known kind (neither an FCS calculation nor a calibration)")


def _open_json(path: Path, kind: str, size: int = 0, allow_partial: bool = False) -> StoredFile:
    content = _load_json(path, path.read_bytes())
    found = _json_kind(path, content)
    if kind == _JSON:
        kind = found
    if found != kind:
        raise FileFormatError(path, f"is not {DESCRIPTIONS[kind]}")
    _check_values(path, content, what="content")
    if file_kind(kind).holds == _kinds.CALIBRATIONS:
        return _calibration(path, content)
    header = {key: value for key, value in content.items() if key not in ("lag_index", "g2_correlations")}
    records, pairs = _correlation_records(path, content)
    length = header.get("intensities_length")
    trace_bins = length if _is_whole(length) else None
    _past_the_end(records, pairs, trace_bins)
    return StoredFile(path, kind, header, records, pairs=pairs, trace_bins=trace_bins)


def _open_fcs_export(path: Path, kind: str, size: int, allow_partial: bool = False) -> StoredFile:
    with open(path, "rb") as stream:
        header, offset = _read_header(path, stream, size)
        curves, end = _read_header(path, stream, size, offset)
    if end != size:
        raise FileFormatError(path, f"{size - end} bytes after the correlation curves")
    records, pairs = _correlation_records(path, curves)
    # The module correlates traces of acquisition_time × 1000 / bin_width bins and records that length.
    time_ms, width = header.get("acquisition_time"), header.get("bin_width")
    trace_bins = time_ms * 1000 // width if isinstance(time_ms, int) and isinstance(width, int) \
        and _is_whole(time_ms) and time_ms >= 0 and _is_whole(width) else None
    _past_the_end(records, pairs, trace_bins)
    return StoredFile(path, kind, header, records, pairs=pairs, trace_bins=trace_bins)


_TEXT_LABEL = re.compile(r"Ch(\d+) - Ch(\d+)")


def _open_fcs_text(path: Path, kind: str, size: int = 0, allow_partial: bool = False) -> StoredFile:
    """The text export, "Tau" and a "ChA - ChB" label per pair, then a line per lag.

    Channels are counted from 1; each line holds the lag in bins and, tab-separated, each pair's average curve.
    """
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except UnicodeDecodeError as error:
        raise FileFormatError(path, f"is not text ({error})") from None
    labels = _TEXT_LABEL.findall(lines[0][3:])
    if _TEXT_LABEL.sub("", lines[0][3:]).strip():
        raise FileFormatError(path, f"header line {_shortened(lines[0])!r} is not Tau and ChA - ChB labels")
    pairs = [(int(first) - 1, int(second) - 1) for first, second in labels]
    if any(channel < 0 for pair in pairs for channel in pair):
        raise FileFormatError(path, "a label names channel 0; the text export counts channels from 1")
    lags: list[int] = []
    curves: list[list[float]] = [[] for _ in pairs]
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(pairs) + 1:
            raise FileFormatError(path, f"line {number} has {len(fields) - 1} values for {len(pairs)} labels")
        try:
            lags.append(_whole_number(fields[0]))
            for curve, text in zip(curves, fields[1:]):
                curve.append(float(text))
        except ValueError as error:
            raise FileFormatError(path, f"line {number}: {error}") from None
    records, by_pair = _correlation_records(path, {"lag_index": lags, "g2_correlations": [
        [pair, [curve]] for pair, curve in zip(pairs, curves)]})
    width = lags[1] if len(lags) > 1 and lags[0] == 0 else None
    header = {"bin_width": width} if width is not None and LAG_SET_LENGTHS.get(width) == len(lags) else {}
    # The text holds no trace length: the lags past the end are the trailing run of exact zeros in every curve.
    values = np.array(curves, dtype=np.float64).reshape(len(pairs), len(lags))
    nonzero = np.flatnonzero(np.any(values != 0.0, axis=0) | (np.asarray(lags) == 0))
    end = int(nonzero[-1]) + 1 if len(nonzero) else 0
    if end < len(lags):
        for names in by_pair.values():
            for name in names:
                records[name][end:] = math.nan
    return StoredFile(path, kind, header, records, pairs=by_pair)


def _past_the_end(records: npt.NDArray[Any], pairs: dict[tuple[int, int], list[str]],
                  trace_bins: Optional[int]) -> None:
    """NaN for the lags at or past the traces' end: the module stores 0.0 there, which reads as no correlation."""
    if trace_bins is None:
        return
    past = records["lag"] >= trace_bins
    for names in pairs.values():
        for name in names:
            records[name][past] = math.nan


def _correlation_records(path: Path, content: dict[str, Any]) -> tuple[npt.NDArray[Any],
                                                                       dict[tuple[int, int], list[str]]]:
    """One record per lag: field "lag", then for each stored entry a field "A-B" holding its curves."""
    try:
        lags = np.asarray(content["lag_index"], dtype=np.int64)
        entries = content["g2_correlations"]
        fields: list[tuple[Any, ...]] = [("lag", "<i8")]
        columns: list[npt.NDArray[Any]] = [lags]
        pairs: dict[tuple[int, int], list[str]] = {}
        for (first, second), curves in entries:
            values = np.array([[math.nan if v is None else v for v in curve] for curve in curves], dtype=np.float64)
            if values.size == 0:
                values = values.reshape(0, lags.size)
            if values.ndim != 2 or values.shape[1] != lags.size:
                raise ValueError(f"pair ({first}, {second}) has curves of a length other than the {lags.size} lags")
            names = pairs.setdefault((int(first), int(second)), [])
            name = f"{first}-{second}" + (f"#{len(names) + 1}" if names else "")
            names.append(name)
            fields.append((name, "<f8", (values.shape[0],)))
            columns.append(values.T)
    except (KeyError, TypeError, ValueError, OverflowError) as error:
        raise FileFormatError(path, f"malformed correlation curves ({error})") from None
    records = np.empty(lags.size, dtype=np.dtype(fields))
    for (name, *_), column in zip(fields, columns):
        records[name] = column
    return records, pairs


def _calibration(path: Path, content: dict[str, Any]) -> StoredFile:
    try:
        channels = [int(c) for c in content["channels"]]
        harmonics = int(content["harmonics"])
        calibrations = np.asarray(content["calibrations"], dtype=np.float64).reshape(len(channels), harmonics, 2)
        curves = np.asarray(content["curves"], dtype=np.int64).reshape(len(channels), _kinds.HISTOGRAM_BINS)
        dtype = np.dtype([("channel", "<i8"), ("calibration", "<f8", (harmonics, 2)),
                          ("curve", "<i8", (_kinds.HISTOGRAM_BINS,))])
    except (KeyError, TypeError, ValueError, OverflowError) as error:
        raise FileFormatError(path, f"malformed calibration ({error})") from None
    records = np.empty(len(channels), dtype=dtype)
    records["channel"], records["calibration"], records["curve"] = channels, calibrations, curves
    header = {key: value for key, value in content.items() if key not in ("calibrations", "curves")}
    stored = StoredFile(path, _kinds.CALIBRATION, header, records)
    problem = calibration_problem(stored)
    if problem:
        # open_file, _open_json, here: the warning names the caller's line.
        warnings.warn(problem, CalibrationWarning, stacklevel=4)
    return stored


class CalibrationWarning(UserWarning):
    """A calibration file whose pairs would make calibrated phasors meaningless."""


def calibration_problem(stored: StoredFile) -> Optional[str]:
    """What is wrong with a calibration's pairs, with what to do about it; None when all are usable.

    The module writes [0.0, 0.0] pairs when its reference acquisition closed no bin (dividing by the
    factor 0.0 then makes every calibrated point infinite), and null (read as NaN) when the last bin
    held no photons of a channel (every calibrated point then becomes (0, 0)).

    Parameters
    ----------
    stored : StoredFile
        A calibration file.

    Returns
    -------
    str or None
        The problem and its remedy, naming the file.
    """
    records = stored.records
    pairs = np.asarray(records["calibration"], dtype=np.float64)
    unusable = ~np.isfinite(pairs).all(axis=-1) | (pairs[..., 1] == 0.0)
    if not unusable.any():
        return None
    photons = np.asarray(records["curve"], dtype=np.int64).sum()
    bad = [f"channel {records['channel'][j]} harmonic {k + 1}" for j, k in zip(*np.nonzero(unusable))]
    zeros = (pairs == 0.0).all(axis=-1)
    if zeros.all():
        what = (f"holds no closed bin: every phase offset and modulation factor is 0.0 (the reference acquisition "
                f"ended before its first {stored.header.get('bin_width_micros')} µs bin closed), while its curves "
                f"hold {photons:,} photons")
        effect = "as a reference_file it makes every calibrated phasor point infinite"
    else:
        what = f"holds no usable calibration for {', '.join(bad)} (a modulation factor of 0 or a null value)"
        effect = "as a reference_file it makes those calibrated points infinite or (0, 0)"
    remedy = (f", or calibrate from the whole reference: `tyvo calibrate {stored.path}`" if photons else
              " (its curves hold no photons either)")
    return (f"{stored.path}: calibration {what}; {effect}. Record a reference acquisition longer than its bin "
            f"width (or with a shorter bin width){remedy}")


# How each form of file is opened: open_file keys on the form of the kind.
_OPENERS: dict[str, Callable[[Path, str, int, bool], StoredFile]] = {
    _kinds.MAGIC_RECORDS: _open_records,
    _kinds.MAGIC_CURVES: _open_fcs_export,
    _kinds.JSON: _open_json,
    _kinds.TEXT: _open_fcs_text,
    _kinds.BARE_WORDS: _open_raw,
}
