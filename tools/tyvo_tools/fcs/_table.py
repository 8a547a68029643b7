"""Correlation curves as a CSV table, and curves read back from it or from the module's FCS files."""
import csv
import math
from collections.abc import Sequence
from pathlib import Path
from typing import Union

import numpy as np

from .. import files
from ._correlation import Correlation

__all__ = ["CURVE_COLUMNS", "read_correlations", "write_correlations"]

# One row per curve and lag, so curves with different lags share one table.
CURVE_COLUMNS = ("curve", "lag_s", "g", "sigma", "mean_a_hz", "mean_b_hz", "segments")

PathLike = Union[str, Path]


def write_correlations(path: PathLike, curves: Sequence[Correlation]) -> Path:
    """Write curves as one CSV table, whole (under a temporary name, then renamed).

    Parameters
    ----------
    path : str or pathlib.Path
        The table to write.
    curves : sequence of Correlation
        The curves; each is named by its label (made unique with a number).

    Returns
    -------
    pathlib.Path
        The table written.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> curve = Correlation(np.array([1e-6]), np.array([0.5]), np.array([0.01]), label="ch 0")
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     written = write_correlations(Path(folder) / "g.csv", [curve])
    ...     print(written.read_text().splitlines()[1])
    ch 0,1e-06,0.5,0.01,nan,nan,10
    """
    out = Path(path)
    names: list[str] = []
    for index, curve in enumerate(curves):
        name = curve.label or f"curve {index + 1}"
        names.append(name if name not in names else f"{name} ({index + 1})")
    with files.whole_file(out) as partial, open(partial, "w", encoding="utf-8", newline="") as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(CURVE_COLUMNS)
        for name, curve in zip(names, curves):
            for lag, g, sigma in zip(curve.lag_s.tolist(), curve.g.tolist(), curve.sigma.tolist()):
                writer.writerow([name, repr(lag), repr(g), repr(sigma), repr(curve.mean_a_hz),
                                 repr(curve.mean_b_hz), curve.segments])
    return out


def read_correlations(path: PathLike) -> dict[str, Correlation]:
    """Curves by name, from a table of `write_correlations` or from the module's FCS files.

    The module's stored calculations and exports hold no standard errors:
    their curves come with sigma NaN (a fit of them is unweighted), the
    stored average first when a file holds several runs.

    Parameters
    ----------
    path : str or pathlib.Path
        A correlation table (CSV), or an FCS file of the module.

    Returns
    -------
    dict of str to Correlation
        The curves, in the file's order.

    Raises
    ------
    ValueError
        For a table without the columns, or a file that holds no correlations.
    """
    source = Path(path)
    with open(source, "rb") as stream:
        start = stream.read(len(",".join(CURVE_COLUMNS)))
    if start == ",".join(CURVE_COLUMNS).encode():
        return _read_table(source)
    stored = files.open_file(source)
    if stored.kind not in files.FCS_KINDS:
        raise ValueError(f"{source}: neither a correlation table nor an FCS file of the module, "
                         f"but {stored.description}")
    curves: dict[str, Correlation] = {}
    lag_s = stored.lag_s
    for first, second in stored.pairs:
        g = stored.curves((first, second))[0]
        curves[f"ch {first} × ch {second} of {source.name}"] = Correlation(
            lag_s, np.asarray(g, dtype=np.float64), np.full(len(lag_s), np.nan), segments=0,
            label=f"ch {first} × ch {second} of {source.name}")
    return curves


def _read_table(source: Path) -> dict[str, Correlation]:
    rows: dict[str, list[list[str]]] = {}
    with open(source, encoding="utf-8", newline="") as stream:
        reader = csv.reader(stream)
        next(reader)
        for line, row in enumerate(reader, start=2):
            if len(row) != len(CURVE_COLUMNS):
                raise ValueError(f"{source}, line {line}: {len(row)} columns, not {len(CURVE_COLUMNS)}")
            rows.setdefault(row[0], []).append(row[1:])
    curves: dict[str, Correlation] = {}
    for name, values in rows.items():
        try:
            numbers = np.array([[float(value) for value in row[:5]] for row in values])
            segments = int(values[0][5])
        except ValueError as error:
            raise ValueError(f"{source}: curve {name!r} holds a value that is not a number ({error})") from None
        if not np.all(np.isfinite(numbers[:, 0])):
            raise ValueError(f"{source}: curve {name!r} has a lag that is not a number")
        mean_a, mean_b = float(numbers[0, 3]), float(numbers[0, 4])
        curves[name] = Correlation(numbers[:, 0], numbers[:, 1], numbers[:, 2], segments=segments,
                                   mean_a_hz=mean_a if math.isfinite(mean_a) else math.nan,
                                   mean_b_hz=mean_b if math.isfinite(mean_b) else math.nan, label=name)
    return curves
