"""Fit files of `tyvo fit`: one JSON document per input, written whole, that `tyvo plot` draws."""
import json
import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Union

import numpy as np

from ._whole import whole_file

__all__ = ["FIT_KINDS", "FIT_SUFFIXES", "is_fit_file", "read_fit_file", "write_fit_file"]

# What a fit file holds ("fit" key), and the suffix of its name.
FIT_SUFFIXES = {"fcs": ".fcs-fit.json", "decay": ".decay-fit.json"}
FIT_KINDS = tuple(FIT_SUFFIXES)

PathLike = Union[str, Path]


def _plain(value: Any) -> Any:
    """JSON's view of a value: arrays as lists, NaN and infinities as null."""
    if isinstance(value, np.ndarray):
        return [_plain(item) for item in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, Mapping):
        return {str(key): _plain(item) for key, item in value.items()}
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


def is_fit_file(path: PathLike) -> bool:
    """Whether `path` is named as a fit file (*.fcs-fit.json or *.decay-fit.json).

    Parameters
    ----------
    path : str or Path
        The file.

    Returns
    -------
    bool
        True for a fit file's name.

    Examples
    --------
    >>> is_fit_file("trace.fcs-fit.json"), is_fit_file("trace.json")
    (True, False)
    """
    return Path(path).name.endswith(tuple(FIT_SUFFIXES.values()))


def write_fit_file(path: PathLike, kind: str, content: Mapping[str, Any]) -> Path:
    """Write a fit file, whole (a temporary name, then renamed).

    Parameters
    ----------
    path : str or Path
        The file to write.
    kind : str
        "fcs" or "decay".
    content : mapping
        What the fit holds; numpy arrays become lists, NaN and infinities null.

    Returns
    -------
    Path
        The file written.

    Raises
    ------
    ValueError
        For another kind.

    Examples
    --------
    >>> import tempfile
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     written = write_fit_file(Path(folder) / "a.fcs-fit.json", "fcs", {"chi2_red": float("nan")})
    ...     read_fit_file(written)
    {'fit': 'fcs', 'chi2_red': None}
    """
    if kind not in FIT_KINDS:
        raise ValueError(f"a fit file holds one of {', '.join(FIT_KINDS)}, not {kind!r}")
    out = Path(path)
    text = json.dumps(_plain({"fit": kind, **content}), ensure_ascii=False, indent=1, allow_nan=False)
    with whole_file(out) as partial:
        Path(partial).write_text(text + "\n", encoding="utf-8")
    return out


def read_fit_file(path: PathLike) -> dict[str, Any]:
    """Read a fit file.

    Parameters
    ----------
    path : str or Path
        The file.

    Returns
    -------
    dict
        Its content; "fit" says which kind.

    Raises
    ------
    ValueError
        For a file that is not a fit file.
    """
    source = Path(path)
    try:
        content = json.loads(source.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"{source}: not a fit file of tyvo fit ({error})") from None
    if not isinstance(content, dict) or content.get("fit") not in FIT_KINDS:
        raise ValueError(f"{source}: not a fit file of tyvo fit (no \"fit\" of {' or '.join(FIT_KINDS)})")
    return content
