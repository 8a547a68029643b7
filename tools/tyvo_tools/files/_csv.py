"""The module's files as CSV text: a header row, then one row per record, bin or lag.

Floats are written in their shortest round-trip form (Python's repr), so a
CSV reader gets back exactly the stored values. Records are read and written
chunk by chunk, so a file of any size converts in bounded memory.

What each kind becomes:
- intensity data (IT02): time_ns, then a column per channel entry of the header;
- spectroscopy data (SP01): the 256 decay-histogram bins, summed over the
  bins of the time window: bin, micro_time_ns, then a column per channel;
- phasors (SPF1): time_ns, channel, harmonic, g, s;
- FCS (binary or text export, stored calculation): "#" comment lines that
  say what the columns hold, then lag_s (seconds), lag_bins (the module's
  lag), and a column "G_A_B" per curve of channels A and B, B the delayed
  one; an export's further curves, one per stored run, are "G_A_B_run1"
  (newest), "G_A_B_run2", ...; lags past the traces' end are nan;
- time-tagger files: code, micro_ns, macro_ns (STT1) or code, time_ns (ITT1).
A name that would repeat (a channel listed twice, further curves) gets "_2",
"_3", ... appended. The window start_ns <= time < stop_ns selects rows by
their time (macro time for STT1); FCS curves have none.
"""
import math
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any, Callable, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _contents, _kinds
from ._contents import decay_curves, micro_times_ns
from ._readers import FileFormatError, StoredFile, open_file
from ._whole import same_file, whole_file

__all__ = ["write_csv"]

CHUNK_ROWS = 1 << 18
CHUNK_BYTES = 1 << 24  # a spectroscopy record holds 1 KiB per channel: its chunks are counted in bytes
Source = Union[str, Path, StoredFile]


def unique_names(names: Iterable[str]) -> list[str]:
    """The names with "_2", "_3", ... appended to the second, third, ... occurrence of each."""
    seen: dict[str, int] = {}
    unique = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        unique.append(name if seen[name] == 1 else f"{name}_{seen[name]}")
    return unique


def _lines(columns: Sequence[npt.NDArray[Any]]) -> str:
    """CSV lines of equally long columns; tolist gives Python ints and floats, whose repr round-trips."""
    if not len(columns[0]):
        return ""
    texts = [list(map(repr, np.asarray(column).tolist())) for column in columns]
    return "\n".join(map(",".join, zip(*texts))) + "\n"


def _record_rows(stored: StoredFile, fields: Sequence[str], time_field: str, start_ns: Optional[float],
                 stop_ns: Optional[float], chunk_rows: int) -> Iterator[str]:
    records = stored.records
    for start in range(0, len(records), chunk_rows):
        part = np.asarray(records[start:start + chunk_rows])
        selected = _contents.time_window(part[time_field], start_ns, stop_ns)
        part = part[selected]
        columns = []
        for name in fields:
            column = part[name]
            columns += [column] if column.ndim == 1 else list(column.T)  # (rows, channels) counts: a column each
        yield _lines(columns)


def _decay_rows(stored: StoredFile, start_ns: Optional[float], stop_ns: Optional[float],
                chunk_rows: int) -> Iterator[str]:
    totals = {channel: np.zeros(_kinds.HISTOGRAM_BINS, dtype=np.uint64) for channel in stored.channels}
    step = max(1, min(chunk_rows, CHUNK_BYTES // stored.records.dtype.itemsize))
    for start in range(0, len(stored.records), step):
        part = StoredFile(stored.path, stored.kind, stored.header, stored.records[start:start + step])
        for channel, curve in decay_curves(part, start_ns, stop_ns).items():
            totals[channel] += curve
    period = stored.laser_period_ns
    # A frequency of 0 leaves the period, and with it the micro times, unknown.
    micro = micro_times_ns(period) if period else np.full(_kinds.HISTOGRAM_BINS, math.nan)
    yield _lines([np.arange(_kinds.HISTOGRAM_BINS), micro, *totals.values()])


def _correlation_columns(stored: StoredFile) -> tuple[list[str], list[npt.NDArray[np.float64]]]:
    names: list[str] = []
    columns: list[npt.NDArray[np.float64]] = []
    for first, second in stored.pairs:
        curves = stored.curves((first, second))
        name = f"G_{first}_{second}"
        if stored.file_kind.averaged:  # the average, then each stored run's curve, newest first
            names += [name] + [f"{name}_run{k}" for k in range(1, len(curves))]
        else:
            names += [name] * len(curves)
        columns += list(curves)
    return unique_names(names), columns


def _correlation_comments(stored: StoredFile) -> str:
    width = stored.bin_width_us
    length = f"the {stored.trace_bins:,}-bin traces" if stored.trace_bins is not None else "the traces"
    lines = [f"FCS correlation curves of {stored.path.name}: {stored.description}",
             "G_A_B(τ) = ⟨δa(t)·δb(t+τ)⟩/(ā·b̄): counts of channel A at t and of channel B at t+τ (B is delayed);",
             "G tends to 0 for uncorrelated counts (the g2 of the field is 1 + G)",
             f"lag_s = lag_bins × {width} µs bins" if width is not None
             else "lag_s is nan: the file does not tell the bin width (lag_bins is the module's lag in bins)",
             f"nan: lag at or past the end of {length} (the module stores 0 there)"]
    note = stored.file_kind.curves_note
    if note is not None:
        lines.append(note.format(runs=stored.header.get("num_acquisitions")))
    return "".join(f"# {line}\n" for line in lines)


def _table(stored: StoredFile, start_ns: Optional[float], stop_ns: Optional[float],
           chunk_rows: int) -> Iterator[str]:
    """The header row, then the rows in chunks."""
    kind = stored.file_kind
    if kind.holds == _kinds.COUNTS and kind.window is not None:
        yield ",".join(["time_ns", *unique_names(f"channel_{c}" for c in stored.channels)]) + "\n"
        yield from _record_rows(stored, ["time_ns", "counts"], kind.window, start_ns, stop_ns, chunk_rows)
    elif kind.holds == _kinds.HISTOGRAMS:
        channels = dict.fromkeys(stored.channels)  # decay curves hold a channel listed twice once
        yield ",".join(["bin", "micro_time_ns"] + [f"channel_{c}" for c in channels]) + "\n"
        yield from _decay_rows(stored, start_ns, stop_ns, chunk_rows)
    elif kind.holds in (_kinds.PHASORS_HELD, _kinds.TAGS) and kind.window is not None:
        fields = list(stored.records.dtype.names or ())  # their records' fields, one column each
        yield ",".join(fields) + "\n"
        yield from _record_rows(stored, fields, kind.window, start_ns, stop_ns, chunk_rows)
    elif kind.holds == _kinds.CORRELATIONS:
        if start_ns is not None or stop_ns is not None:
            raise ValueError(f"{stored.path}: correlation curves have no times to select by start_ns and stop_ns")
        names, columns = _correlation_columns(stored)
        yield _correlation_comments(stored) + ",".join(["lag_s", "lag_bins", *names]) + "\n"
        lags = stored.records["lag"]
        lag_s = stored.lag_s if stored.bin_width_us is not None else np.full(len(lags), math.nan)
        yield _lines([lag_s, lags, *columns])
    else:
        raise FileFormatError(stored.path, f"is {stored.description}, which has no CSV form")


def write_csv(source: Source, out_path: Union[str, Path], *, start_ns: Optional[float] = None,
              stop_ns: Optional[float] = None, chunk_rows: int = CHUNK_ROWS,
              progress: Optional[Callable[[float], None]] = None) -> Path:
    """Write `source` (a path or an opened file) as CSV to `out_path`; rows with start_ns <= time < stop_ns.

    The file appears only once complete: it is written beside its name and renamed at the end.
    What each kind becomes is told at the top of this module.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        The file to export.
    out_path : str or pathlib.Path
        The CSV file to write.
    start_ns, stop_ns : float, optional
        The time window (by macro time for STT1); correlation curves take none.
    chunk_rows : int, optional
        Records read and written at a time.
    progress : callable, optional
        Called with the fraction of the records written after each chunk.

    Returns
    -------
    pathlib.Path
        `out_path`.

    Raises
    ------
    FileFormatError
        For a malformed file, or a kind with no CSV form (raw recordings, calibrations).
    ValueError
        For `out_path` naming the source, or a time window on correlation curves.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.files import intensity_record
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = Path(folder) / "trace.it02"
    ...     header = b'{"channels":[0,1],"bin_width_micros":1000}'
    ...     records = np.zeros(2, intensity_record(2))
    ...     records["time_ns"], records["counts"] = [1e6, 2e6], [[5, 7], [6, 8]]
    ...     _ = path.write_bytes(b"IT02" + len(header).to_bytes(4, "little") + header + records.tobytes())
    ...     print(write_csv(path, Path(folder) / "trace.csv").read_text(), end="")
    time_ns,channel_0,channel_1
    1000000.0,5,7
    2000000.0,6,8
    """
    stored = source if isinstance(source, StoredFile) else open_file(source)
    out_path = Path(out_path)
    if same_file(out_path, stored.path):
        raise ValueError(f"{out_path}: would overwrite the file being exported")
    rows = _table(stored, start_ns, stop_ns, chunk_rows)
    header = next(rows)  # refuses an unsupported kind before any file is made
    with whole_file(out_path) as partial, open(partial, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(header)
        chunks = max(1, math.ceil(len(stored.records) / chunk_rows))
        for done, text in enumerate(rows, start=1):
            stream.write(text)
            if progress is not None:
                progress(min(1.0, done / chunks))
    return out_path
