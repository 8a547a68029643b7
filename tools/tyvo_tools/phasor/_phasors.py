"""Phasors of spectroscopy data files, computed offline: raw and calibrated, per bin and summed.

The arithmetic is the module's own: for harmonic k the 256 micro-time bins are weighed with
cos and sin of 2πki/256, the sums run over the bins in order with one accumulator, and a
calibration pair (phase offset, modulation factor) turns a raw point (phase, modulation) into
the calibrated one (modulation / factor, phase − offset). So the calibrated points of a data
file equal those the module wrote to its phasors file with the same calibration, and a bin
without photons gives NaN here where the module writes (0, 0).

Apparent lifetimes at angular frequency ω = 2π f k: τφ = s / (g ω) from the phase and
τM = sqrt(1 / (g² + s²) − 1) / ω from the modulation; both equal τ for a single exponential.
"""
import math
import warnings
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from functools import cache
from pathlib import Path
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from .. import files
from ..files import CalibrationWarning, StoredFile, open_file
from . import _lifetimes

PI = 3.141592653589793
BINS = files.HISTOGRAM_BINS
Source = Union[str, Path, StoredFile]
# A calibration file (its path or opened) or its (entries, harmonics, 2) pairs.
Calibration = Union[str, Path, StoredFile, npt.ArrayLike]
Floats = npt.NDArray[np.float64]


@cache
def trig_tables(harmonic: int) -> tuple[Floats, Floats]:
    """Sin and cos of 2πki/256 per bin, with the module's angle expression and the C library's functions.

    Parameters
    ----------
    harmonic : int
        The harmonic k.

    Returns
    -------
    sines, cosines : numpy.ndarray of float64
        One value per micro-time bin i.
    """
    angles = [(i + i) * PI * float(harmonic) * 0.00390625 for i in range(BINS)]
    return np.array([math.sin(a) for a in angles]), np.array([math.cos(a) for a in angles])


def raw_phasor(histogram: Iterable[float], harmonic: int) -> tuple[float, float]:
    """(phase, modulation) of one 256-bin histogram, exactly as the module computes them; NaN when empty."""
    sines, cosines = trig_tables(harmonic)
    counts = [float(h) for h in histogram]
    total = s_sum = g_sum = 0.0
    for i, h in enumerate(counts):
        total += h
        s_sum += float(sines[i]) * h
        g_sum += float(cosines[i]) * h
    if total == 0.0:
        return math.nan, math.nan
    s, g = s_sum / total, g_sum / total
    return math.atan2(s, g), math.sqrt(g * g + s * s)


def phasor_coordinates(histograms: npt.ArrayLike, harmonics: int) -> tuple[Floats, Floats]:
    """(g, s) of histograms shaped (..., 256), as arrays shaped (..., harmonics); NaN for empty histograms.

    Parameters
    ----------
    histograms : array_like
        Photon counts, the last axis the 256 micro-time bins.
    harmonics : int
        Harmonics 1 to `harmonics` are computed.

    Returns
    -------
    g, s : numpy.ndarray of float64
        The phasor coordinates.

    Raises
    ------
    ValueError
        The last axis is not 256 bins long.

    Examples
    --------
    >>> g, s = phasor_coordinates([[1.0] + [0.0] * 255], harmonics=2)  # all photons in bin 0
    >>> g.tolist(), s.tolist()
    ([[1.0, 1.0]], [[0.0, 0.0]])
    """
    counts = np.asarray(histograms, dtype=np.float64)
    if counts.shape[-1:] != (BINS,):
        raise ValueError(f"histograms must end in {BINS} micro-time bins, not shape {counts.shape}")
    # Bins first, so numpy adds them one after another like the module, not pairwise.
    by_bin = np.moveaxis(counts, -1, 0).reshape(BINS, -1)
    total = np.add.reduce(by_bin, axis=0)
    g = np.empty((by_bin.shape[1], harmonics))
    s = np.empty_like(g)
    with np.errstate(invalid="ignore", divide="ignore"):
        for k in range(1, harmonics + 1):
            sines, cosines = trig_tables(k)
            s[:, k - 1] = np.add.reduce(sines[:, None] * by_bin, axis=0) / total
            g[:, k - 1] = np.add.reduce(cosines[:, None] * by_bin, axis=0) / total
    shape = (*counts.shape[:-1], harmonics)
    return g.reshape(shape), s.reshape(shape)


def calibrate(g: npt.ArrayLike, s: npt.ArrayLike, calibrations: npt.ArrayLike) -> tuple[Floats, Floats]:
    """Calibrated (g, s) of raw points, turned and scaled by calibration pairs.

    Parameters
    ----------
    g, s : array_like
        Raw points shaped (..., entries, harmonics).
    calibrations : array_like
        (phase offset, modulation factor) pairs shaped (entries, harmonics, 2).

    Returns
    -------
    g, s : numpy.ndarray of float64
        The calibrated points: modulation / factor at phase − offset.
    """
    g_, s_ = np.asarray(g, dtype=np.float64), np.asarray(s, dtype=np.float64)
    pairs = np.asarray(calibrations, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        phase = np.arctan2(s_, g_) - pairs[..., 0]
        modulation = np.sqrt(g_ * g_ + s_ * s_) / pairs[..., 1]
        return modulation * np.cos(phase), modulation * np.sin(phase)


@dataclass
class Phasors:
    """Points (g, s) shaped (..., entries, harmonics) and what they say about lifetimes.

    Parameters
    ----------
    g, s : numpy.ndarray of float64
        The points; the last axis runs over harmonics 1, 2, ...
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    """

    g: Floats
    s: Floats
    frequency_mhz: float

    @property
    def _harmonics(self) -> npt.NDArray[np.int64]:
        return np.arange(1, self.g.shape[-1] + 1)

    @property
    def tau_phase_ns(self) -> Floats:
        """Apparent phase lifetime τφ = s / (g ω) in ns."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return _lifetimes.phase_lifetime_ns(self.g, self.s, self.frequency_mhz, self._harmonics)

    @property
    def tau_modulation_ns(self) -> Floats:
        """Apparent modulation lifetime τM = sqrt(1 / (g² + s²) − 1) / ω in ns; NaN for a modulation above 1."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return _lifetimes.modulation_lifetime_ns(self.g, self.s, self.frequency_mhz, self._harmonics)


@dataclass
class DataFilePhasors:
    """Phasors of a spectroscopy data file: each bin's (bins, entries, harmonics), summed (entries, harmonics).

    "Summed" is the phasor of the histograms added over the bins, i.e. every photon weighs the same.
    The calibrated ones are None without a calibration.

    Parameters
    ----------
    path : Path
        The data file.
    channels : list of int
        Its channels, in the order of the entries.
    harmonics : int
        How many harmonics.
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    times_ns : numpy.ndarray of float64
        The time of each bin kept.
    photons : numpy.ndarray of uint64
        Photons per bin and entry, (bins, entries).
    summed_photons : numpy.ndarray of uint64
        Photons per entry, (entries,).
    bins_raw, summed_raw : Phasors
        The raw phasors, per bin and summed.
    bins_calibrated, summed_calibrated : Phasors, optional
        The calibrated phasors, per bin and summed.
    calibrations : numpy.ndarray of float64, optional
        The calibration pairs used, (entries, harmonics, 2).
    """

    path: Path
    channels: list[int]
    harmonics: int
    frequency_mhz: float
    times_ns: Floats
    photons: npt.NDArray[np.uint64]        # (bins, entries)
    summed_photons: npt.NDArray[np.uint64]  # (entries,)
    bins_raw: Phasors
    summed_raw: Phasors
    bins_calibrated: Optional[Phasors] = None
    summed_calibrated: Optional[Phasors] = None
    calibrations: Optional[Floats] = None  # (entries, harmonics, 2) as used


class CalibrationChannelsWarning(CalibrationWarning):
    """A calibration taken on other channels than the data it is applied to (by position, as the module does)."""


def opened_calibration(reference: Optional[Calibration]) -> Optional[Calibration]:
    """A calibration file opened (a path becomes its StoredFile); an opened one or pairs as they are.

    Parameters
    ----------
    reference : str, Path, StoredFile or array_like, optional
        The calibration.

    Returns
    -------
    StoredFile or array_like or None
        `reference`, opened when it was a path.
    """
    if isinstance(reference, (str, Path)):
        return open_file(reference, kind=files.CALIBRATION)
    return reference


def warn_other_channels(reference: Optional[Calibration], channels: Sequence[int], data: str,
                        stacklevel: int = 3) -> None:
    """Warn when a calibration was taken on other channels than the data it is applied to.

    Entry i of a calibration calibrates the data's channel entry i whatever its channel,
    which a reference taken on other detectors does not calibrate. Bare pairs name no channels.

    Parameters
    ----------
    reference : StoredFile, path or array_like
        The calibration; only an opened calibration file names its channels.
    channels : sequence of int
        The channels of the data the calibration is applied to.
    data : str
        What the data is, for the message.
    stacklevel : int
        Passed on to `warnings.warn`.

    Warns
    -----
    CalibrationChannelsWarning
        The calibration file's "channels" differ from `channels`.
    """
    if not isinstance(reference, StoredFile) or reference.kind != files.CALIBRATION:
        return
    taken = [int(c) for c in reference.channels]
    applied = [int(c) for c in channels]
    if taken != applied:
        warnings.warn(f"{reference.path}: the calibration was taken on channels {taken}, but {data} holds channels "
                      f"{applied}: its entries are applied by position all the same", CalibrationChannelsWarning,
                      stacklevel=stacklevel)


def stored_calibration_pairs(reference: Calibration) -> Floats:
    """The (entries, harmonics, 2) pairs of a calibration file, an opened one, or the pairs themselves.

    Parameters
    ----------
    reference : str, Path, StoredFile or array_like
        The calibration.

    Returns
    -------
    numpy.ndarray of float64
        The pairs (phase offset, modulation factor).

    Raises
    ------
    ValueError
        The file is no calibration, or the pairs are not shaped (entries, harmonics, 2).
    """
    if isinstance(reference, (str, Path)):
        reference = open_file(reference, kind=files.CALIBRATION)
    if isinstance(reference, StoredFile):
        if reference.kind != files.CALIBRATION:
            raise ValueError(f"{reference.path}: is {reference.description}, not a calibration")
        return np.asarray(reference.records["calibration"], dtype=np.float64)
    pairs = np.asarray(reference, dtype=np.float64)
    if pairs.ndim != 3 or pairs.shape[-1] != 2:
        raise ValueError(f"calibration pairs must be shaped (entries, harmonics, 2), not {pairs.shape}")
    return pairs


def data_file_phasors(source: Source, reference: Optional[Calibration] = None, *, harmonics: Optional[int] = None,
                      start_ns: Optional[float] = None, stop_ns: Optional[float] = None) -> DataFilePhasors:
    """Raw and (with `reference`, a calibration file or pairs) calibrated phasors of a spectroscopy data file.

    Bins with start <= time < stop are kept. As in the module, the calibration must hold one
    entry per channel entry and the harmonics computed.

    Parameters
    ----------
    source : str, Path or StoredFile
        The spectroscopy data file.
    reference : str, Path, StoredFile or array_like, optional
        A calibration file, opened or not, or calibration pairs (entries, harmonics, 2).
    harmonics : int, optional
        How many harmonics; None: the calibration's, else the file header's.
    start_ns, stop_ns : float, optional
        The time window of the bins kept; None: from the start, to the end.

    Returns
    -------
    DataFilePhasors
        Raw (and with `reference`, calibrated) phasors per bin and summed.

    Raises
    ------
    ValueError
        The file is no spectroscopy data, or the calibration does not fit it.

    Warns
    -----
    CalibrationChannelsWarning
        The calibration was taken on other channels than the data's.

    Examples
    --------
    A 2 ns decay at 80 MHz, two bins of one channel:

    >>> import numpy as np
    >>> from pathlib import Path
    >>> from tyvo_tools import files
    >>> records = np.zeros(2, dtype=files.spectroscopy_record(1))
    >>> records["time_ns"] = [1e6, 2e6]
    >>> records["counts"][:, 0] = np.round(1e4 * np.exp(-(np.arange(256) + 0.5) * (12.5 / 256) / 2.0))
    >>> header = {"channels": [0], "laser_period_ns": 12.5, "bin_width_micros": 1000, "harmonics": 1}
    >>> stored = files.StoredFile(Path("spectroscopy_1.bin"), files.SPECTROSCOPY, header, records)
    >>> phasors = data_file_phasors(stored)
    >>> phasors.summed_photons.tolist(), phasors.summed_raw.tau_phase_ns.round(2).tolist()
    ([817622], [[1.95]])
    """
    stored = source if isinstance(source, StoredFile) else open_file(source)
    if stored.kind != files.SPECTROSCOPY:
        raise ValueError(f"{stored.path}: phasors are computed from spectroscopy data, not {stored.description}")
    reference = opened_calibration(reference)
    pairs = None if reference is None else stored_calibration_pairs(reference)
    if pairs is not None:
        warn_other_channels(reference, stored.channels, str(stored.path))
    if harmonics is None:
        harmonics = pairs.shape[1] if pairs is not None else int(stored.header.get("harmonics") or 1)
    if harmonics < 1:
        raise ValueError(f"harmonics must be 1 or more, not {harmonics}")
    entries = len(stored.channels)
    if pairs is not None:
        if pairs.shape[1] != harmonics:
            raise ValueError(f"the calibration holds {pairs.shape[1]} harmonic(s), not {harmonics}")
        if pairs.shape[0] != entries:
            raise ValueError(f"the calibration holds {pairs.shape[0]} channel entries, {stored.path.name} "
                             f"{entries}")
    frequency_mhz = 1000.0 / files.known_laser_period_ns(stored, "lifetimes")
    selected = files.time_window(stored.times_ns, start_ns, stop_ns)
    histograms = np.asarray(stored.histograms[selected], dtype=np.uint64) if selected.any() else \
        np.zeros((0, entries, BINS), dtype=np.uint64)
    summed = histograms.sum(axis=0)
    result = DataFilePhasors(stored.path, stored.channels, harmonics, frequency_mhz,
                             np.asarray(stored.times_ns[selected], dtype=np.float64),
                             histograms.sum(axis=2), summed.sum(axis=1),
                             Phasors(*phasor_coordinates(histograms, harmonics), frequency_mhz),
                             Phasors(*phasor_coordinates(summed, harmonics), frequency_mhz))
    if pairs is not None:
        result.calibrations = pairs
        result.bins_calibrated = Phasors(*calibrate(result.bins_raw.g, result.bins_raw.s, pairs), frequency_mhz)
        result.summed_calibrated = Phasors(*calibrate(result.summed_raw.g, result.summed_raw.s, pairs),
                                           frequency_mhz)
    return result
