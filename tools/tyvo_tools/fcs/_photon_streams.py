"""One channel's photons from a time-tagger file or a Photon-HDF5 file, with the card's time resolution."""
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from ..files import (
    INTENSITY_TIME_TAGGER,
    SPECTROSCOPY_TIME_TAGGER,
    FileFormatError,
    StoredFile,
    open_file,
    read_photon_hdf5,
)
from ..words import MARKER_LETTERS, micro_times_ns

__all__ = ["PhotonStream", "photon_stream"]

PhotonSource = Union[str, Path, StoredFile]
_HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"


@dataclass(frozen=True)
class PhotonStream:
    """The photons of one channel: arrival times, micro-time bins and the time resolution.

    Parameters
    ----------
    times_ns : numpy.ndarray
        Arrival times in ns, ascending.
    micro_bins : numpy.ndarray or None
        Each photon's micro-time bin (0-255 for the card), None when the source has none.
    resolution_ns : float
        The smallest time step of the arrival times (the card's micro-time bin).
    laser_period_ns : float or None
        The laser period, when the source gives one.
    label : str
        Which channel of which file.
    """

    times_ns: npt.NDArray[np.float64]
    micro_bins: Optional[npt.NDArray[np.int64]]
    resolution_ns: float
    laser_period_ns: Optional[float] = None
    label: str = ""


def photon_stream(source: PhotonSource, channel: Optional[int] = None) -> PhotonStream:
    """The photons of one channel of a time-tagger file (STT1, ITT1) or a Photon-HDF5 file.

    A channel the acquisition listed k times has k records per photon in a
    time-tagger file; every k-th of them is kept. Markers are no photons.
    Photons come in time order (files order them by time stamp only).

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        The file.
    channel : int, optional
        The channel (detector); may be left out when the file has one.

    Returns
    -------
    PhotonStream
        Times, micro-time bins and the resolution (the micro-time bin of the file's laser period).

    Raises
    ------
    FileFormatError
        For a file of another kind or without a laser period and time units.
    ValueError
        For a channel the file does not have, or none given where it has several.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.files import write_photon_hdf5
    >>> from tyvo_tools.simulate import RecordingPlan, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "run.bin", RecordingPlan(20.0, channels=[0], duration_ms=0.1))
    ...     stream = photon_stream(write_photon_hdf5(path, Path(folder) / "run.h5", channels=[0],
    ...                                              frequency_mhz=20.0))
    >>> round(stream.resolution_ns, 6), bool(np.all(np.diff(stream.times_ns) >= 0))
    (0.19455, True)
    """
    if not isinstance(source, StoredFile):
        path = Path(source)
        try:
            with open(path, "rb") as stream:
                is_hdf5 = stream.read(8) == _HDF5_MAGIC
        except OSError as error:
            raise FileFormatError(path, f"cannot be read ({error.strerror})") from None
        if is_hdf5:
            return _hdf5_stream(path, channel)
        source = open_file(path)
    return _tagger_stream(source, channel)


def _chosen(channel: Optional[int], channels: list[int], path: Path) -> int:
    if channel is None:
        if len(set(channels)) != 1:
            raise ValueError(f"{path}: holds channels {sorted(set(channels))}; say which to correlate")
        return channels[0]
    if channel not in channels:
        raise ValueError(f"{path}: has no channel {channel} (it has {sorted(set(channels))})")
    return channel


def _tagger_stream(stored: StoredFile, channel: Optional[int]) -> PhotonStream:
    path = stored.path
    if stored.kind not in (SPECTROSCOPY_TIME_TAGGER, INTENSITY_TIME_TAGGER):
        raise FileFormatError(path, f"is {stored.description}; photons come from a time-tagger or Photon-HDF5 file")
    period = stored.laser_period_ns
    if not isinstance(period, (int, float)) or isinstance(period, bool) or not 0 < period < float("inf"):
        raise FileFormatError(path, f"laser period {period!r} is unknown, so its times have no resolution")
    photon_channels = [c for c in stored.channels if c not in MARKER_LETTERS]
    chosen = _chosen(channel, photon_channels, path)
    at = np.flatnonzero(np.asarray(stored.records["code"]) == chosen)
    at = at[::stored.channels.count(chosen)]  # a channel listed k times has k records per photon
    records = stored.records[at]
    resolution = float(micro_times_ns(np.ones(1), float(period))[0])
    times = np.asarray(records["time_ns"] if stored.kind == INTENSITY_TIME_TAGGER else
                       records["macro_ns"] + records["micro_ns"], dtype=np.float64)
    bins = None
    if stored.kind == SPECTROSCOPY_TIME_TAGGER:
        bins = np.rint(np.asarray(records["micro_ns"], dtype=np.float64) / resolution).astype(np.int64)
    return _ascending(PhotonStream(times, bins, resolution, float(period), f"ch {chosen} of {path.name}"))


def _hdf5_stream(path: Path, channel: Optional[int]) -> PhotonStream:
    photons = read_photon_hdf5(path)
    chosen = _chosen(channel, sorted(set(photons.detectors.tolist())) or [0], path)
    mine = photons.detectors == chosen
    unit_s = photons.nanotime_unit_s if photons.nanotimes is not None else photons.timestamps_unit_s
    resolution_ns = unit_s * 1e9
    if photons.laser_period_ns is not None:  # the card's bin, exactly as the module computes it
        card_bin_ns = float(micro_times_ns(np.ones(1), photons.laser_period_ns)[0])
        if abs(resolution_ns - card_bin_ns) <= 1e-9 * card_bin_ns:
            resolution_ns = card_bin_ns
    bins = None if photons.nanotimes is None else photons.nanotimes[mine].astype(np.int64)
    return _ascending(PhotonStream(photons.times_ns[mine], bins, resolution_ns, photons.laser_period_ns,
                                   f"ch {chosen} of {path.name}"))


def _ascending(stream: PhotonStream) -> PhotonStream:
    """The stream in time order: photons of one time stamp are stored in any order of their micro times."""
    if not np.any(np.diff(stream.times_ns) < 0):
        return stream
    order = np.argsort(stream.times_ns, kind="stable")
    bins = None if stream.micro_bins is None else stream.micro_bins[order]
    return replace(stream, times_ns=stream.times_ns[order], micro_bins=bins)
