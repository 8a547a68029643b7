"""Phasor calibrations from a whole reference acquisition, written as the module writes its own.

The module calibrates from the last bin its reference acquisition closed: when that bin is short
(the acquisition ended just after a bin boundary) its few photons decide the calibration, and
when no bin closed at all every pair is [0.0, 0.0]. The calibration file also keeps the reference's
whole-acquisition histograms ("curves"); `whole_reference_calibration` applies the module's
arithmetic to those instead, and writes a file the module takes as its `reference_file`.
"""
import decimal
import json
import math
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from .. import files
from ..files import (
    CalibrationWarning,
    FileFormatError,
    StoredFile,
    calibration_problem,
    open_file,
    same_file,
    whole_file,
)
from ._phasors import raw_phasor

__all__ = [
    "CalibrationWarning",
    "calibration_pairs",
    "calibration_problem",
    "calibration_text",
    "default_output",
    "reference_phasors",
    "whole_reference_calibration",
    "write_calibration",
]

TWO_PI = 6.283185307179586
SUFFIX = ".calibration.json"
WHOLE_TAG = ".whole-reference"
MAX_HARMONICS = 128  # the module's bound for a calibration's harmonics: 256 bins resolve no more


def reference_phasors(tau_ns: float, laser_period_ns: float, harmonics: int) -> list[tuple[float, float]]:
    """(phase φk, modulation Mk) of a single exponential of `tau_ns` for k = 1..harmonics, as the module computes.

    Parameters
    ----------
    tau_ns : float
        The lifetime in ns.
    laser_period_ns : float
        The laser period in ns.
    harmonics : int
        How many harmonics.

    Returns
    -------
    list of (float, float)
        One (phase, modulation) per harmonic.

    Examples
    --------
    >>> phase, modulation = reference_phasors(1.0, 12.5, 1)[0]
    >>> round(phase, 4), round(modulation, 4)
    (0.4658, 0.8935)
    """
    frequency_hz = 1000000000.0 / laser_period_ns
    tau_s = tau_ns * 0.000000001
    phasors = []
    for k in range(1, harmonics + 1):
        x = 1.0 / ((k * TWO_PI) * frequency_hz)
        phasors.append((math.atan2(tau_s, x), math.sqrt(1.0 / ((tau_s / x) * (tau_s / x) + 1.0))))
    return phasors


def _divide(a: float, b: float) -> float:
    """IEEE division, as in the module: ±inf or NaN where Python raises."""
    if b != 0.0:
        return a / b
    return math.nan if a == 0.0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)


def calibration_pairs(histograms: Union[Sequence[npt.ArrayLike], npt.NDArray[Any]], tau_ns: float,
                      laser_period_ns: float, harmonics: int) -> npt.NDArray[np.float64]:
    """[phase − φk, modulation / Mk] per histogram and harmonic, shaped (entries, harmonics, 2).

    Parameters
    ----------
    histograms : sequence of array_like
        One 256-bin histogram of the reference per channel entry.
    tau_ns : float
        The reference's lifetime in ns.
    laser_period_ns : float
        The laser period in ns.
    harmonics : int
        How many harmonics.

    Returns
    -------
    numpy.ndarray of float64
        The calibration pairs (phase offset, modulation factor).
    """
    references = reference_phasors(tau_ns, laser_period_ns, harmonics)
    pairs = np.empty((len(histograms), harmonics, 2))
    for j, histogram in enumerate(histograms):
        for k, (phi_k, m_k) in enumerate(references, start=1):
            phase, modulation = raw_phasor(histogram, k)
            pairs[j, k - 1] = phase - phi_k, _divide(modulation, m_k)
    return pairs


def _number(value: Union[float, np.floating[Any]]) -> str:
    """A float as the module writes JSON.

    Shortest round trip, '.0' on whole numbers, exponent form (no '+', no zero
    padding) below 1e-5 and from 1e16 on, null when not finite.
    """
    value = float(value)
    if not math.isfinite(value):
        return "null"
    if value == 0.0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    sign, digit_tuple, exponent = decimal.Decimal(repr(value)).as_tuple()
    assert isinstance(exponent, int)  # a finite value has a whole exponent
    digits = "".join(map(str, digit_tuple)).lstrip("0")
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    digits = stripped
    point = len(digits) + exponent  # value = 0.digits × 10^point
    if abs(value) < 1e-5 or abs(value) >= 1e16:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)
    elif point <= 0:
        body = "0." + "0" * -point + digits
    elif point >= len(digits):
        body = digits + "0" * (point - len(digits)) + ".0"
    else:
        body = digits[:point] + "." + digits[point:]
    return ("-" if sign else "") + body


def _indented(value: object, depth: int = 0) -> str:
    """Two spaces per level, every member and element on its own line, as the module's calibration files."""
    pad = "  " * (depth + 1)
    if isinstance(value, dict):
        members = [pad + json.dumps(key) + ": " + _indented(item, depth + 1) for key, item in value.items()]
        return "{\n" + ",\n".join(members) + "\n" + "  " * depth + "}" if members else "{}"
    if isinstance(value, (list, tuple)):
        elements = [pad + _indented(item, depth + 1) for item in value]
        return "[\n" + ",\n".join(elements) + "\n" + "  " * depth + "]" if elements else "[]"
    if value is None:
        return "null"
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return _number(value)
    return json.dumps(value, ensure_ascii=False)


def calibration_text(*, bin_width_micros: int, calibrations: Iterable[Iterable[Sequence[float]]],
                     channels: Sequence[int], curves: Iterable[Iterable[int]], harmonics: int,
                     laser_period_ns: float, tau_ns: Optional[float]) -> str:
    """The text of a calibration file, byte for byte as the module writes one.

    Parameters
    ----------
    bin_width_micros : int
        The reference acquisition's bin width in µs.
    calibrations : iterable
        Per channel entry, its (phase offset, modulation factor) pair per harmonic.
    channels : sequence of int
        The reference's channels.
    curves : iterable
        Per channel entry, its 256-bin histogram.
    harmonics : int
        How many harmonics.
    laser_period_ns : float
        The laser period in ns.
    tau_ns : float, optional
        The reference's lifetime in ns.

    Returns
    -------
    str
        The file's text.
    """
    return _indented({
        "bin_width_micros": int(bin_width_micros),
        "calibrations": [[[float(offset), float(factor)] for offset, factor in entry] for entry in calibrations],
        "channels": [int(c) for c in channels],
        "curves": [[int(count) for count in curve] for curve in curves],
        "harmonics": int(harmonics),
        "laser_period_ns": float(laser_period_ns),
        "tau_ns": None if tau_ns is None else float(tau_ns),
    })


def write_calibration(path: Union[str, Path], **content: Any) -> Path:
    """Writes `calibration_text(**content)` to `path` (UTF-8, no line break at the end); returns the path.

    The file appears only once complete: a failed write leaves the file there before untouched.

    Parameters
    ----------
    path : str or Path
        The calibration file to write.
    **content
        The keyword arguments of `calibration_text`.

    Returns
    -------
    Path
        `path`.
    """
    path = Path(path)
    text = calibration_text(**content)
    with whole_file(path) as partial, open(partial, "w", encoding="utf-8", newline="") as stream:
        stream.write(text)
    return path


def default_output(source: Union[str, Path]) -> Path:
    """The default calibration file of a reference: beside it, tagged as made from the whole reference.

    Parameters
    ----------
    source : str or Path
        The reference's calibration file or spectroscopy data file.

    Returns
    -------
    Path
        spectroscopy_X.bin.whole-reference.calibration.json for spectroscopy_X.bin or for
        spectroscopy_X.bin.calibration.json.
    """
    stem = Path(source).name
    for ending in (SUFFIX, WHOLE_TAG):
        stem = stem[:-len(ending)] if stem.endswith(ending) else stem
    return Path(source).with_name(stem + WHOLE_TAG + SUFFIX)


def _reference_of(stored: StoredFile) -> tuple[list[int], npt.NDArray[Any], Any, Any, Any, Any]:
    """(channels, curves, bin width, laser period, tau, harmonics) of a calibration or a reference's data file."""
    header = stored.header
    if stored.kind == files.CALIBRATION:
        curves = np.asarray(stored.records["curve"], dtype=np.int64)
    elif stored.kind == files.SPECTROSCOPY:
        # The data records miss the photons after the last closed bin, which the calibration's curves hold.
        curves = np.asarray(stored.histograms, dtype=np.uint64).sum(axis=0) if len(stored.records) else \
            np.zeros((len(stored.channels), files.HISTOGRAM_BINS), dtype=np.uint64)
    else:
        raise ValueError(f"{stored.path}: a calibration needs the reference's calibration file or spectroscopy "
                         f"data, not {stored.description}")
    return (stored.channels, curves, header.get("bin_width_micros"), header.get("laser_period_ns"),
            header.get("tau_ns"), header.get("harmonics"))


def whole_reference_calibration(source: Union[str, Path, StoredFile], out: Optional[Union[str, Path]] = None, *,
                                tau_ns: Optional[float] = None, harmonics: Optional[int] = None) -> Path:
    """Calibrates from all photons of a reference acquisition and writes the module's calibration file.

    The result serves as the `reference_file` of `tyvo_suite.start_spectroscopy`.

    Parameters
    ----------
    source : str, Path or StoredFile
        The reference's calibration file (its "curves" are used) or its spectroscopy data
        file (its histograms summed).
    out : str or Path, optional
        The calibration file to write; None: beside the source (see `default_output`).
    tau_ns : float, optional
        The reference's lifetime in ns; None: the source's.
    harmonics : int, optional
        How many harmonics; None: the source's.

    Returns
    -------
    Path
        The written calibration file.

    Raises
    ------
    ValueError
        The lifetime or harmonics are unknown or out of range, a channel holds no photons,
        or `out` is the source.
    FileFormatError
        The source's header lacks the laser period or the bin width.

    Examples
    --------
    A reference of 2 ns at 80 MHz, held as spectroscopy data, calibrates itself to 2 ns:

    >>> import tempfile
    >>> import numpy as np
    >>> from pathlib import Path
    >>> from tyvo_tools import files
    >>> from tyvo_tools.phasor import data_file_phasors
    >>> records = np.zeros(1, dtype=files.spectroscopy_record(1))
    >>> records["counts"][:, 0] = np.round(1e4 * np.exp(-(np.arange(256) + 0.5) * (12.5 / 256) / 2.0))
    >>> header = {"channels": [0], "laser_period_ns": 12.5, "bin_width_micros": 1000, "harmonics": 1}
    >>> reference = files.StoredFile(Path("spectroscopy_1.bin"), files.SPECTROSCOPY, header, records)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     written = whole_reference_calibration(reference, Path(folder) / "reference.calibration.json",
    ...                                           tau_ns=2.0)
    ...     calibrated = data_file_phasors(reference, written).summed_calibrated
    >>> written.name, calibrated.tau_phase_ns.round(6).tolist()
    ('reference.calibration.json', [[2.0]])
    """
    stored = source if isinstance(source, StoredFile) else open_file(source)
    channels, curves, bin_width, period, file_tau, file_harmonics = _reference_of(stored)
    tau_ns = file_tau if tau_ns is None else tau_ns
    harmonics = file_harmonics if harmonics is None else harmonics
    if tau_ns is None:
        raise ValueError(f"{stored.path}: the reference lifetime is unknown: give tau_ns")
    if not math.isfinite(tau_ns) or tau_ns < 0:
        raise ValueError(f"the reference lifetime must be a finite number of ns, 0 or more, not {tau_ns!r}")
    if harmonics is None or not 1 <= int(harmonics) <= MAX_HARMONICS:
        raise ValueError(f"harmonics must lie in 1 to {MAX_HARMONICS} (HARMONICS_OUT_OF_RANGE: 256 bins resolve "
                         f"no more), not {harmonics!r}")
    if period is None or not 0 < period < math.inf:
        raise FileFormatError(stored.path, f"the laser period {period!r} ns is not positive, so no calibration")
    if bin_width is None:
        raise FileFormatError(stored.path, "the header gives no bin width (bin_width_micros)")
    empty = [channel for channel, curve in zip(channels, curves) if not np.any(curve)]
    if empty:
        raise ValueError(f"{stored.path}: the reference holds no photons of channel(s) "
                         f"{', '.join(map(str, empty))}, so there is nothing to calibrate with")
    out = default_output(stored.path) if out is None else Path(out)
    if same_file(out, stored.path):
        raise ValueError(f"{out}: would overwrite the reference being calibrated from")
    pairs = calibration_pairs(curves, tau_ns, period, int(harmonics))
    return write_calibration(out, bin_width_micros=bin_width, calibrations=pairs, channels=channels, curves=curves,
                             harmonics=int(harmonics), laser_period_ns=period, tau_ns=tau_ns)
