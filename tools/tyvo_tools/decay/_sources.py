"""Decay histograms to fit: from the module's files, and summed over pixels of a decay stack."""
from pathlib import Path
from typing import NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from .. import files
from ..files import StoredFile, open_file
from ._axis import bin_width_ns

__all__ = ["DecayHistogram", "histogram", "region_sum"]


class DecayHistogram(NamedTuple):
    """A decay histogram with its time axis.

    Attributes
    ----------
    counts : numpy.ndarray of float64
        Photons per micro-time bin.
    bin_ns : float
        The bin width, T/256 (`bin_width_ns`).
    period_ns : float
        The laser period T of the file's header: pass it to `fit` as `period_ns`.
    channel : int
        The detector channel.
    """

    counts: npt.NDArray[np.float64]
    bin_ns: float
    period_ns: float
    channel: int


def histogram(source: Union[str, Path, StoredFile], channel: int, start_ns: Optional[float] = None,
              stop_ns: Optional[float] = None) -> DecayHistogram:
    """One channel's decay from a spectroscopy data file or a spectroscopy time-tagger file.

    Histograms of the bins (or photons) with start <= time < stop are added up.

    Parameters
    ----------
    source : str, Path or StoredFile
        The file, or the file opened.
    channel : int
        The detector channel.
    start_ns, stop_ns : float, optional
        The window of card time; open on a side left out.

    Returns
    -------
    DecayHistogram
        The counts and their time axis.

    Raises
    ------
    ValueError
        The file holds no decays, or not of `channel`.
    FileFormatError
        The file is malformed or gives no usable laser period.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> import numpy as np
    >>> from tyvo_tools.files import open_file
    >>> from tyvo_tools.words import SPECTROSCOPY_TAG_RECORD
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = Path(folder) / "tags.stt"
    ...     header = b'{"channels":[0],"laser_period_ns":12.5}'
    ...     records = np.zeros(3, SPECTROSCOPY_TAG_RECORD)
    ...     _ = path.write_bytes(b"STT1" + len(header).to_bytes(4, "little") + header + records.tobytes())
    ...     decay = histogram(path, channel=0)
    >>> int(decay.counts[0]), decay.counts.size, round(decay.period_ns / decay.bin_ns)
    (3, 256, 256)
    """
    stored = source if isinstance(source, StoredFile) else open_file(source)
    curves = files.decay_curves(stored, start_ns, stop_ns)
    if channel not in curves:
        raise ValueError(f"{stored.path}: holds channels {sorted(curves)}, not channel {channel}")
    laser_period = files.known_laser_period_ns(stored, "decay times")
    return DecayHistogram(curves[channel].astype(np.float64), bin_width_ns(laser_period), float(laser_period),
                          int(channel))


def region_sum(stack: npt.ArrayLike, mask: Optional[npt.ArrayLike] = None) -> npt.NDArray[np.float64]:
    """The decay of the pixels of a decay stack (..., bins) where `mask` is True; all pixels without one.

    Parameters
    ----------
    stack : array_like
        Photons per pixel and micro-time bin, the last axis the bins (e.g. a FLIM image).
    mask : array_like of bool, optional
        Which pixels, shaped like the stack without its last axis.

    Returns
    -------
    numpy.ndarray of float64
        The summed histogram.

    Raises
    ------
    ValueError
        The mask's shape differs from the stack's pixels, or it is not boolean.

    Examples
    --------
    >>> import numpy as np
    >>> stack = np.ones((2, 3, 4))
    >>> region_sum(stack, np.array([[True, False, False], [True, True, False]])).tolist()
    [3.0, 3.0, 3.0, 3.0]
    """
    counts = np.asarray(stack, dtype=np.float64)
    if counts.ndim < 1:
        raise ValueError("a decay stack needs an axis of micro-time bins")
    pixels = counts.reshape(-1, counts.shape[-1])
    if mask is None:
        summed: npt.NDArray[np.float64] = pixels.sum(axis=0)
        return summed
    chosen = np.asarray(mask)
    if chosen.dtype != np.bool_:
        raise ValueError(f"the mask must be boolean, not {chosen.dtype}")
    if chosen.shape != counts.shape[:-1]:
        raise ValueError(f"the mask's shape {chosen.shape} differs from the stack's pixels {counts.shape[:-1]}")
    summed = pixels[chosen.ravel()].sum(axis=0)
    return summed
