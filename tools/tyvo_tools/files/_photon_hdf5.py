"""Photon-HDF5 (version 0.5) files from time-tagger files and raw recordings, written with h5py.

The photon stream keeps the card's integers: timestamps count time stamps
(255/256 of a laser period each) and nanotimes count micro-time bins (1/256 of
a time stamp), so every time of the source is exactly recoverable. A
time-tagger file stores float times; they are turned back into integers and
recomputed with the module's formulas, and a file whose times do not come
back bit for bit is refused rather than converted approximately.

- Markers P, L, F are not photons: they go to /user/tyvo/markers.
- A channel listed k times in the header is stored k times per photon by the
  module. Each photon of such a channel is its k consecutive records among
  that channel's records (whatever other records lie between them), so every
  k-th record of the channel is kept, after checking its k copies agree. This
  needs no word boundaries, which equal time stamps of successive words hide.
- Arrays are appended chunk by chunk to resizable, chunked, gzip-compressed
  datasets, so a file of any size converts in bounded memory. gzip (with the
  shuffle filter) is what every HDF5 reader decodes; lzf is not built into
  PyTables and other readers.

Each node carries the format's own description as its TITLE attribute, as
fixed-length bytes, the way the reference tools write it; strings are scalar
fixed-length byte strings and booleans uint8.

What the photons mean is the caller's to say (`Measurement`): "generic" with
optional spectral, polarization and split channel groups, "smFRET" (one
pulsed laser, donor and acceptor detectors) or "smFRET-nsALEX" (two pulsed
lasers interleaved, each exciting in its own range of nanotime bins). The
us-ALEX types need alternating CW lasers, which this card does not time.
"""
import json
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path
from typing import Any, Callable, Optional, Union, cast

import numpy as np
import numpy.typing as npt

from ..words import (
    MARKER_LETTERS,
    STAMP_TO_PERIOD,
    PhotonCounts,
    PhotonDecoder,
    iter_words,
    micro_times_ns,
    recording_decoder,
    stamp_times_ns,
)
from . import _kinds
from ._readers import FileFormatError, StoredFile, open_file
from ._whole import same_file, whole_file

__all__ = ["Measurement", "PhotonHdf5", "read_photon_hdf5", "write_photon_hdf5"]

FORMAT_NAME = "Photon-HDF5"
FORMAT_VERSION = "0.5"
FORMAT_URL = "http://photon-hdf5.org/"
SOFTWARE = "tyvo_tools"
DISTRIBUTION = "tyvo-suite"

MEASUREMENT_TYPES = ("generic", "smFRET", "smFRET-nsALEX")
CHUNK_RECORDS = 1 << 18  # records (or words) per step: some 30 MB of temporaries
HDF5_CHUNK = 1 << 16     # elements per HDF5 chunk
COMPRESSION: dict[str, Any] = {"compression": "gzip", "compression_opts": 4, "shuffle": True}

# Bins of a time stamp, and the largest bin count a time-tagger float time is trusted to resolve:
# micro + macro loses under 2 ulps, which stays below half a bin while the count is below 2^50.
BINS = _kinds.HISTOGRAM_BINS
MAX_TOTAL_BINS = 1 << 49
MAX_STAMPS = 1 << 50

# Descriptions the format mandates for the nodes written here, to the byte.
TITLES: dict[str, str] = {
    "/": "A file format for photon-counting detector based single-molecule spectroscopy experiments.",
    "/acquisition_duration": "Measurement duration in seconds.",
    "/description": "A user-defined comment describing the data file.",
    "/format_name": "Name of the file format.",
    "/format_version": "Version for the Photon-HDF5 format.",
    "/photon_data": "Group containing arrays of photon-data.",
    "/photon_data/timestamps":
        "Array of photon timestamps. Units specified in timestamps_units (defined in timestamps_specs/).",
    "/photon_data/detectors": "Array of pixel IDs for each timestamp.",
    "/photon_data/nanotimes":
        "TCSPC photon arrival time (nanotimes). Units and other specifications are in nanotimes_specs group.",
    "/photon_data/timestamps_specs": "Specifications for timestamps.",
    "/photon_data/timestamps_specs/timestamps_unit": "Value of 1-unit timestamp-increment in seconds.",
    "/photon_data/nanotimes_specs": "Group for nanotime-specific data.",
    "/photon_data/nanotimes_specs/tcspc_unit": "Value of 1-unit nanotime-increment in seconds (TCSPC bin size).",
    "/photon_data/nanotimes_specs/tcspc_num_bins": "Number of TCSPC bins.",
    "/photon_data/nanotimes_specs/tcspc_range": "TCSPC full-scale range in seconds.",
    "/photon_data/measurement_specs":
        "Metadata necessary for interpretation of the particular type of measurement.",
    "/photon_data/measurement_specs/measurement_type": "Name of the measurement the data represents.",
    "/photon_data/measurement_specs/laser_repetition_rate":
        "Repetition rate of the pulsed excitation laser (in Hertz).",
    "/photon_data/measurement_specs/detectors_specs": "Mapping between the pixel IDs and the detection channels.",
    "/photon_data/measurement_specs/alex_excitation_period1":
        "Values pair (start-stop range, in timestamps units) identifying photons in the excitation period of "
        "wavelength 1 (the shortest).",
    "/photon_data/measurement_specs/alex_excitation_period2":
        "Values pair (start-stop range, in timestamps units) identifying photons in the excitation period of "
        "wavelength 2.",
    "/setup": "Information about the experimental setup.",
    "/setup/num_pixels": "Total number of detector pixels.",
    "/setup/num_spots": "Number of excitation (or detection) \"spots\" in the sample.",
    "/setup/num_spectral_ch": "Number of distinct spectral bands which are acquired.",
    "/setup/num_polarization_ch": "Number of distinct polarization states which are acquired.",
    "/setup/num_split_ch": "Number of distinct detection channels detecting the same spectral band and polarization. "
                           "This value is > 1 when using a non-polarizing beam splitter.",
    "/setup/modulated_excitation":
        "True (i.e. 1) if there is any form of excitation modulation of excitation wavelength (as in us-ALEX or "
        "PAX) or polarization. This field is also True for pulse-interleaved excitation (PIE) or ns-ALEX "
        "measurements.",
    "/setup/excitation_alternated": "New in version 0.5. Indicates whether each excitation source is alternated "
                                    "(True, or 1) or not alternated (False, or 0).",
    "/setup/lifetime": "True (i.e. 1) if the measurement includes a nanotimes array of photon arrival times with "
                       "respect to a laser pulse (as in TCSPC measurements).",
    "/setup/excitation_cw": "For each excitation source, this field indicates whether excitation is continuous "
                            "wave (CW), True (i.e. 1), or pulsed, False (i.e. 0).",
    "/setup/laser_repetition_rates": "Repetition rates in Hz for each laser. CW lasers have a value of 0.",
    "/setup/detectors": "Metadata relative to each detector's pixel. Each field is an array with size equal to "
                        "the number of the detectors.",
    "/setup/detectors/id": "Detector IDs as they appear on /photon_data/detectors.",
    "/setup/detectors/label": "Labels (strings) describing each detector.",
    "/setup/detectors/counts": "Total number of counts detected by each detector.",
    "/identity": "Information about the Photon-HDF5 data file.",
    "/identity/filename":
        "Original file name of the current Photon-HDF5 file (i.e. file name at creation time).",
    "/identity/filename_full": "Original file name (with full path) of the current Photon-HDF5 file (i.e. full "
                               "file name at creation time).",
    "/identity/creation_time": "Creation time of the current Photon-HDF5 file.",
    "/identity/software": "Name of the software used to create the current Photon-HDF5 file.",
    "/identity/software_version": "Version of the software used to create current the Photon-HDF5 file.",
    "/identity/format_name": "Name of the file format.",
    "/identity/format_version": "Version for the Photon-HDF5 format.",
    "/identity/format_url": "Official URL for the Photon-HDF5 format.",
    "/provenance": "Information about the original data file.",
    "/provenance/filename": "File name of the original data file before conversion to Photon-HDF5.",
    "/provenance/filename_full":
        "File name (with full path) of the original data file before conversion to Photon-HDF5.",
    "/provenance/modification_time": "Time of last modification of the original data file.",
    # Our own nodes: the format leaves /user free.
    "/user": "Fields outside the Photon-HDF5 format.",
    "/user/tyvo": "What tyvo_suite recorded beyond the photons.",
    "/user/tyvo/source_kind": "Kind of the converted file, as tyvo_tools names it.",
    "/user/tyvo/source_header": "Header of the converted file (JSON); for a raw recording, its decoding parameters.",
    "/user/tyvo/channels": "Channel list of the acquisition, in order, a channel listed twice kept twice.",
    "/user/tyvo/laser_period_ns": "Laser period in ns from which the module computes its float times.",
    "/user/tyvo/markers": "Marker events P, L, F: not photons, so kept out of photon_data.",
    "/user/tyvo/markers/timestamps": "Marker time stamps, in the unit of photon_data/timestamps.",
    "/user/tyvo/markers/nanotimes": "Marker micro-time bins, in the unit of photon_data/nanotimes.",
    "/user/tyvo/markers/codes": "Marker codes: 80 P, 76 L, 70 F.",
}

# Node attributes PyTables writes and reads back: without FLAVOR "python" a PyTables reader gets a 0-d array
# where it expects a scalar or bytes, and without CLASS it guesses the node's type.
_GROUP = {"CLASS": "GROUP", "VERSION": "1.0"}
_SCALAR = {"CLASS": "ARRAY", "VERSION": "2.4", "FLAVOR": "python"}
_ARRAY = {"CLASS": "ARRAY", "VERSION": "2.4", "FLAVOR": "numpy"}
_EXTENDABLE = {"CLASS": "EARRAY", "VERSION": "1.1"}


Progress = Callable[[float], None]
Source = Union[str, Path, StoredFile]

Group = tuple[int, ...]
# The format's ordinals, its own spelling included: its validator compares descriptions to the byte.
_ORDINALS = {1: "first", 2: "second", 3: "thrid", 4: "fourth", 5: "fifth", 6: "sixth", 7: "seventh", 8: "eighth"}
_GROUP_TITLES = {"spectral": "Pixel IDs for the {} spectral channel{}.",
                 "polarization": "Pixel IDs for the {} polarization channel.",
                 "split": "Pixel IDs for the {} channel split through a non-polarizing beam splitter."}


@dataclass(frozen=True)
class Measurement:
    """What the photons of a file mean, for Photon-HDF5 readers: the type and the detector groups.

    Parameters
    ----------
    type : str
        "generic", "smFRET" or "smFRET-nsALEX".
    spectral : tuple of tuple of int
        The detectors (channels) of each spectral band; smFRET: donor, then acceptor.
    polarization, split : tuple of tuple of int
        The detectors of each polarization, and of each beam-splitter output.
    excitation_bins : tuple of (int, int)
        smFRET-nsALEX only: per laser, the (start, stop) nanotime bins in which its pulse excites,
        the donor laser's first.

    Examples
    --------
    >>> Measurement.fret(donor=[0], acceptor=[1])
    Measurement(type='smFRET', spectral=((0,), (1,)), polarization=(), split=(), excitation_bins=())
    """

    type: str = "generic"
    spectral: tuple[Group, ...] = ()
    polarization: tuple[Group, ...] = ()
    split: tuple[Group, ...] = ()
    excitation_bins: tuple[tuple[int, int], ...] = ()

    @classmethod
    def fret(cls, donor: Sequence[int], acceptor: Sequence[int], alternated: bool = False,
             excitation_bins: Sequence[tuple[int, int]] = ()) -> "Measurement":
        """An smFRET measurement: donor and acceptor detectors, one laser or two interleaved (`alternated`)."""
        return cls("smFRET-nsALEX" if alternated else "smFRET", (tuple(donor), tuple(acceptor)),
                   excitation_bins=tuple(cast("tuple[int, int]", tuple(bins)) for bins in excitation_bins))

    @property
    def groups(self) -> dict[str, tuple[Group, ...]]:
        """The detector groups by feature: "spectral", "polarization", "split"."""
        return {"spectral": self.spectral, "polarization": self.polarization, "split": self.split}

    @property
    def alternated(self) -> bool:
        """Whether two lasers excite in turn (smFRET-nsALEX)."""
        return self.type == "smFRET-nsALEX"

    def check(self, detectors: Sequence[int]) -> None:
        """Refuses a measurement the photons of `detectors` cannot carry, naming what is wrong."""
        if self.type not in MEASUREMENT_TYPES:
            hint = (" (us-ALEX alternates CW lasers; the card times photons against a pulsed one)"
                    if self.type.startswith("smFRET-usALEX") else "")
            raise ValueError(f"measurement type {self.type!r} is not one of {', '.join(MEASUREMENT_TYPES)}{hint}")
        if self.type != "generic":
            if len(self.spectral) != 2 or not all(self.spectral):
                raise ValueError(f"{self.type} needs the donor and the acceptor detectors")
            if self.polarization or self.split:
                raise ValueError(f"{self.type} has one polarization and no split channels; use the generic type")
        for feature, groups in self.groups.items():
            listed = [detector for group in groups for detector in group]
            if any(not group for group in groups):
                raise ValueError(f"an empty {feature} channel")
            if len(groups) == 1:
                raise ValueError(f"one {feature} channel is no grouping: give two or more, or none")
            if len(set(listed)) != len(listed):
                raise ValueError(f"{feature} channels {list(map(list, groups))} share a detector")
            missing = sorted(set(listed) - set(detectors))
            if missing:
                raise ValueError(f"{feature} channels name detector(s) {missing}, not channels of the acquisition "
                                 f"{sorted(detectors)}")
        if self.alternated:
            if len(self.excitation_bins) not in (0, 2):
                raise ValueError("smFRET-nsALEX takes the donor and the acceptor laser's excitation bins, or neither")
            for start, stop in self.excitation_bins:
                if not 0 <= start < BINS or not 0 < stop <= BINS:
                    raise ValueError(f"excitation bins {start}-{stop} lie outside the 0-{BINS} bins of a period")
        elif self.excitation_bins:
            raise ValueError(f"excitation bins are for smFRET-nsALEX, not {self.type}")

    def title(self, feature: str, number: int) -> str:
        """The format's description of group `number` (from 1) of `feature`."""
        fret_role = (f" (i.e. {('donor', 'acceptor')[number - 1]} in a 2-color smFRET measurement)"
                     if feature == "spectral" and number <= 2 else "")
        ordinal = _ORDINALS.get(number, str(number))
        return _GROUP_TITLES[feature].format(*((ordinal, fret_role) if feature == "spectral" else (ordinal,)))


@dataclass
class PhotonSource:
    """A file opened for conversion: what the photon stream needs besides the records."""

    stored: StoredFile
    channels: list[int]  # as the acquisition listed them, duplicates kept
    period_ns: float
    header_text: str
    intensity: bool
    frequency_mhz: Optional[float] = None  # raw recordings: what their decoder is set up with

    @property
    def path(self) -> Path:
        return self.stored.path

    @property
    def stamp_ns(self) -> float:
        return self.period_ns * STAMP_TO_PERIOD

    @property
    def bin_ns(self) -> float:
        return float(micro_times_ns(np.ones(1), self.period_ns)[0])

    def chunks(self, chunk_records: int = CHUNK_RECORDS) -> Iterator[tuple[PhotonCounts, float]]:
        """The records as integers, chunk by chunk, each with the fraction of the file read so far."""
        records = self.stored.records
        total = max(len(records), 1)
        if self.stored.file_kind.holds == _kinds.WORDS:
            decoder = PhotonDecoder(self.channels, self.frequency_mhz, self.intensity)
            done = 0
            for chunk in iter_words(records, chunk_records):
                done += len(chunk)
                yield decoder.decode_counts(chunk), done / total
            return
        for start in range(0, len(records), chunk_records):
            part = records[start:start + chunk_records]
            yield self._integers(part, start), min(start + chunk_records, len(records)) / total

    def _integers(self, part: npt.NDArray[Any], first: int) -> PhotonCounts:
        codes = np.asarray(part["code"])
        if not self.intensity:  # STT1: micro and macro times
            micro, macro = np.asarray(part["micro_ns"]), np.asarray(part["macro_ns"])
            stamps, on_grid = _whole_units(macro, self.stamp_ns, MAX_STAMPS)
            bins, bins_on_grid = _whole_units(micro, self.bin_ns, BINS)
            on_grid &= bins_on_grid
            on_grid &= _same_floats(macro, stamp_times_ns(stamps, self.period_ns))
            on_grid &= _same_floats(micro, micro_times_ns(bins, self.period_ns))
            what = "micro and macro times are"
        else:
            times = np.asarray(part["time_ns"])
            total_bins, on_grid = _whole_units(times, self.bin_ns, MAX_TOTAL_BINS)
            stamps, bins = total_bins >> 8, total_bins & (BINS - 1)
            recomputed = micro_times_ns(bins, self.period_ns) + stamp_times_ns(stamps, self.period_ns)
            on_grid &= _same_floats(times, recomputed)
            what = "time is"
        if not on_grid.all():
            index = int(np.argmin(on_grid))
            raise FileFormatError(self.path, f"record {first + index} ({part[index]}): its {what} not what the "
                                             f"module computes from whole time stamps and bins of a "
                                             f"{self.period_ns!r} ns period; refusing an inexact conversion")
        return PhotonCounts(codes, bins.astype(np.uint8), stamps)


def _whole_units(values: npt.NDArray[np.float64], unit: float,
                 limit: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.bool_]]:
    """Nearest whole numbers of `unit` in `values`, and where they lie in [0, limit)."""
    with np.errstate(invalid="ignore", over="ignore"):
        counts = np.rint(values / unit)
        valid = (counts >= 0) & (counts < limit)  # also False for NaN
    whole: npt.NDArray[np.int64] = np.where(valid, counts, 0).astype(np.int64)
    return whole, valid


def _same_floats(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Bit for bit, so -0.0 is not 0.0 and a NaN matches nothing but itself."""
    same: npt.NDArray[np.bool_] = np.ascontiguousarray(a, dtype=np.float64).view(np.uint64) == \
        np.ascontiguousarray(b, dtype=np.float64).view(np.uint64)
    return same


def open_source(source: Source, channels: Optional[Sequence[int]] = None, frequency_mhz: Optional[float] = None,
                intensity: Optional[bool] = None) -> PhotonSource:
    """A time-tagger file (STT1, ITT1) or a raw recording, ready for conversion.

    `channels`, `frequency_mhz` and `intensity` describe a raw recording; when
    left out they come from its description file (`<recording>.json`).
    A time-tagger file carries its own and takes none of them.
    """
    stored = source if isinstance(source, StoredFile) else open_file(source)
    path = stored.path
    holds = stored.file_kind.holds
    if holds == _kinds.WORDS:
        return _raw_source(stored, channels, frequency_mhz, intensity)
    if holds != _kinds.TAGS:
        raise FileFormatError(path, f"is {stored.description}; photons come from a time-tagger file or a raw "
                                    f"recording")
    if channels is not None or frequency_mhz is not None or intensity is not None:
        raise ValueError(f"{path}: a time-tagger file carries its own channels and period; channels, frequency_mhz "
                         f"and intensity are for raw recordings")
    period = stored.header.get("laser_period_ns")
    if not isinstance(period, (int, float)) or isinstance(period, bool) or not 0 < period < float("inf"):
        raise FileFormatError(path, f"laser period {period!r} is unknown (a frequency of 0?), so its times have "
                                    f"no time stamps and bins")
    return PhotonSource(stored, stored.channels, float(period), _header_text(stored), stored.file_kind.intensity)


def _header_text(stored: StoredFile) -> str:
    """The header exactly as the file holds it (magic, length, JSON)."""
    with open(stored.path, "rb") as stream:
        stream.seek(4)
        length = int.from_bytes(stream.read(4), "little")
        return stream.read(length).decode("utf-8")


def _raw_source(stored: StoredFile, channels: Optional[Sequence[int]], frequency_mhz: Optional[float],
                intensity: Optional[bool]) -> PhotonSource:
    path = stored.path
    decoder = recording_decoder(path, stored.header, channels, frequency_mhz, intensity)
    if not 0 < decoder.period_ns < float("inf"):
        raise ValueError(f"{path}: a laser period of {decoder.period_ns!r} ns gives no time stamps and bins")
    parameters = dict(stored.header, channels=decoder.channels, intensity=decoder.intensity)
    if not decoder.intensity:
        parameters["frequency_mhz"] = decoder.frequency_mhz
    return PhotonSource(stored, decoder.channels, decoder.period_ns, json.dumps(parameters), decoder.intensity,
                        decoder.frequency_mhz)


class _PhotonStream:
    """Splits records into photons and markers, drops duplicate copies and checks the order, across chunks."""

    def __init__(self, source: PhotonSource):
        self.source = source
        self.copies = {channel: source.channels.count(channel) for channel in source.channels}
        self.seen = dict.fromkeys(self.copies, 0)            # records of the channel so far
        self.last = dict.fromkeys(self.copies, (-1, -1))      # its last record: stamp, bin
        self.records = 0
        self.last_stamp = 0
        self.last_bin = 0

    def split(self, counts: PhotonCounts) -> tuple[PhotonCounts, PhotonCounts]:
        codes, bins, stamps = counts
        self._check_order(stamps)
        is_marker = np.isin(codes, list(MARKER_LETTERS))
        keep = ~is_marker
        for channel, copies in self.copies.items():
            at = np.flatnonzero(codes == channel)
            keep[at] = self._first_copies(channel, copies, at, bins[at], stamps[at])
        unknown = keep & ~np.isin(codes, list(self.copies))
        if unknown.any():
            index = int(np.argmax(unknown))
            raise FileFormatError(self.source.path, f"record {self.records + index} has code {codes[index]}, "
                                                    f"neither a channel of {self.source.channels} nor a marker")
        if len(stamps):
            self.last_stamp, self.last_bin = int(stamps[-1]), int(bins[-1])
        self.records += len(codes)
        return PhotonCounts(codes[keep], bins[keep], stamps[keep]), \
            PhotonCounts(codes[is_marker], bins[is_marker], stamps[is_marker])

    def _check_order(self, stamps: np.ndarray) -> None:
        if not len(stamps):
            return
        backwards = np.flatnonzero(np.diff(stamps, prepend=self.last_stamp) < 0)
        if backwards.size:
            index = int(backwards[0])
            raise FileFormatError(self.source.path, f"times go backwards at record {self.records + index}: "
                                                    f"time stamp {stamps[index]} after "
                                                    f"{stamps[index - 1] if index else self.last_stamp}")

    def _first_copies(self, channel: int, copies: int, at: np.ndarray, bins: np.ndarray,
                      stamps: np.ndarray) -> np.ndarray:
        """Which of the channel's records start a photon; the copies after the first must repeat it."""
        ordinal = self.seen[channel] + np.arange(at.size)
        first: npt.NDArray[np.bool_] = ordinal % copies == 0
        if copies > 1 and at.size:
            previous_stamps = np.concatenate(([self.last[channel][0]], stamps[:-1]))
            previous_bins = np.concatenate(([self.last[channel][1]], bins[:-1]))
            differs = ~first & ((stamps != previous_stamps) | (bins != previous_bins))
            if differs.any():
                index = int(at[np.argmax(differs)])
                raise FileFormatError(self.source.path, f"channel {channel} is listed {copies} times, so each of "
                                                        f"its photons has {copies} identical records, but record "
                                                        f"{self.records + index} differs from the copy before it")
        if at.size:
            self.last[channel] = (int(stamps[-1]), int(bins[-1]))
        self.seen[channel] += at.size
        return first

    @property
    def last_time_ns(self) -> float:
        """Time of the last record, computed as the module does (micro + macro)."""
        period = self.source.period_ns
        micro = micro_times_ns(np.array([self.last_bin]), period)[0]
        return float(micro + stamp_times_ns(np.array([self.last_stamp]), period)[0])


class _Appender:
    """Resizable chunked datasets of one group, appended to together."""

    def __init__(self, group: Any, fields: dict[str, str]) -> None:
        self.datasets: dict[str, Any] = {}
        for name, dtype in fields.items():
            self.datasets[name] = group.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype,
                                                       chunks=(HDF5_CHUNK,), **COMPRESSION)
            _title(self.datasets[name], _EXTENDABLE)
            self.datasets[name].attrs["EXTDIM"] = np.int32(0)
        self.size = 0

    def append(self, **columns: npt.NDArray[Any]) -> None:
        count = len(next(iter(columns.values())))
        if not count:
            return
        for name, values in columns.items():
            dataset = self.datasets[name]
            dataset.resize((self.size + count,))
            dataset[self.size:] = values
        self.size += count


def _title(node: Any, attributes: dict[str, str]) -> None:
    node.attrs["TITLE"] = np.bytes_(TITLES[node.name].encode("utf-8"))
    for name, value in attributes.items():
        node.attrs[name] = np.bytes_(value.encode())


def _field(group: Any, name: str, value: Any) -> None:
    """A titled node: str as a fixed-length byte string, bool as uint8, numbers as 0-d, sequences as arrays."""
    if isinstance(value, str):
        data = np.bytes_(value.encode("utf-8"))
    elif isinstance(value, bool):
        data = np.uint8(value)
    elif isinstance(value, int):
        data = np.int64(value)
    elif isinstance(value, float):
        data = np.float64(value)
    else:
        data = np.asarray(value)
    _title(group.create_dataset(name, data=data), _SCALAR if data.ndim == 0 or data.dtype.kind == "S" else _ARRAY)


def _group(parent: Any, name: str, fields: Optional[dict[str, Any]] = None) -> Any:
    group = parent.create_group(name)
    _title(group, _GROUP)
    for key, value in (fields or {}).items():
        _field(group, key, value)
    return group


def _local_time(seconds: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def _software_version() -> str:
    try:
        return version(DISTRIBUTION)
    except PackageNotFoundError:  # run from a source tree
        return "unknown"


def write_photon_hdf5(source: Source, out_path: Union[str, Path], *, channels: Optional[Sequence[int]] = None,
                      frequency_mhz: Optional[float] = None, intensity: Optional[bool] = None,
                      description: Optional[str] = None, progress: Optional[Progress] = None,
                      chunk_records: int = CHUNK_RECORDS, measurement: Optional[Measurement] = None) -> Path:
    """Write the photons of a time-tagger file or raw recording to a Photon-HDF5 file at `out_path`.

    The file appears only once complete: it is written beside its name and
    renamed at the end, so a refused source leaves nothing behind.

    Parameters
    ----------
    source : str, pathlib.Path or StoredFile
        A time-tagger file (STT1, ITT1) or a raw recording.
    out_path : str or pathlib.Path
        The Photon-HDF5 file to write.
    channels, frequency_mhz, intensity : optional
        What a raw recording holds, when its description (`<recording>.json`) does not say;
        a time-tagger file carries its own and takes none of them.
    description : str, optional
        The file's /description (default: what was converted).
    progress : callable, optional
        Called with the fraction of the source read after each chunk.
    chunk_records : int, optional
        Records (or words) converted at a time.
    measurement : Measurement, optional
        What the photons mean (default: generic, one spectral band).

    Returns
    -------
    pathlib.Path
        The absolute `out_path`.

    Raises
    ------
    FileFormatError
        For a source of another kind, or one whose times are not those of whole stamps and bins.
    ValueError
        For a measurement the photons cannot carry, missing recording settings, or `out_path`
        naming the source.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> import h5py
    >>> from tyvo_tools.simulate import RecordingPlan, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "run.bin", RecordingPlan(20.0, channels=[0], duration_ms=0.1))
    ...     out = write_photon_hdf5(path, Path(folder) / "run.h5", channels=[0], frequency_mhz=20.0)
    ...     with h5py.File(out, "r") as h5:
    ...         print(h5["photon_data/measurement_specs/measurement_type"][()].decode(),
    ...               h5["photon_data/nanotimes"].dtype, len(h5["photon_data/timestamps"]) > 0)
    generic uint16 True
    """
    photon_source = open_source(source, channels, frequency_mhz, intensity)
    measurement = measurement or Measurement()
    try:
        measurement.check(photon_source.channels)
    except ValueError as error:
        raise ValueError(f"{photon_source.path}: {error}") from None
    out_path = Path(out_path).absolute()
    if same_file(out_path, photon_source.path):
        raise ValueError(f"{out_path}: would overwrite the file being converted")
    import h5py  # imported here: the readers need no HDF5

    with whole_file(out_path) as partial, h5py.File(partial, "w") as h5:
        _write(h5, photon_source, out_path, description, progress, chunk_records, measurement)
    return out_path


def _write(h5: Any, source: PhotonSource, out_path: Path, description: Optional[str], progress: Optional[Progress],
           chunk_records: int, measurement: Measurement) -> None:
    _title(h5, dict(_GROUP, PYTABLES_FORMAT_VERSION="2.1"))
    for name, value in (("format_name", FORMAT_NAME), ("format_version", FORMAT_VERSION), ("format_url", FORMAT_URL)):
        h5.attrs[name] = np.bytes_(value.encode())
    photon_data = _group(h5, "photon_data")
    photons = _Appender(photon_data, {"timestamps": "<i8", "detectors": "u1", "nanotimes": "<u2"})
    user = _group(_group(h5, "user"), "tyvo", {
        "source_kind": source.stored.kind, "source_header": source.header_text,
        "channels": np.asarray(source.channels, dtype=np.int64), "laser_period_ns": source.period_ns})
    markers = _Appender(_group(user, "markers"), {"timestamps": "<i8", "nanotimes": "<u2", "codes": "u1"})

    stream = _PhotonStream(source)
    detectors = sorted(set(source.channels))
    counts = np.zeros(256, dtype=np.int64)
    for chunk, done in source.chunks(chunk_records):
        found, marked = stream.split(chunk)
        photons.append(timestamps=found.stamps, detectors=found.codes, nanotimes=found.bins)
        markers.append(timestamps=marked.stamps, nanotimes=marked.bins, codes=marked.codes)
        counts += np.bincount(found.codes, minlength=256)
        if progress is not None:
            progress(done)

    rate_hz = 1e9 / source.period_ns
    _group(photon_data, "timestamps_specs", {"timestamps_unit": source.stamp_ns * 1e-9})
    _group(photon_data, "nanotimes_specs", {"tcspc_unit": source.bin_ns * 1e-9, "tcspc_num_bins": BINS,
                                            "tcspc_range": BINS * source.bin_ns * 1e-9})
    specs = _group(photon_data, "measurement_specs", {"measurement_type": measurement.type,
                                                      "laser_repetition_rate": rate_hz})
    for number, bins in enumerate(measurement.excitation_bins, start=1):
        _field(specs, f"alex_excitation_period{number}", np.asarray(bins, dtype=np.int64))
    detectors_specs = _group(specs, "detectors_specs")
    for feature, groups in measurement.groups.items():
        for number, group in enumerate(groups, start=1):
            name = f"{feature}_ch{number}"
            dataset = detectors_specs.create_dataset(name, data=np.asarray(group, dtype=np.uint8))
            dataset.attrs["TITLE"] = np.bytes_(measurement.title(feature, number).encode())
            for key, value in _ARRAY.items():
                dataset.attrs[key] = np.bytes_(value.encode())
    # ns-ALEX: two pulsed lasers interleaved within each period of the one sync the card sees.
    lasers = 2 if measurement.alternated else 1
    setup = _group(h5, "setup", {
        "num_pixels": len(detectors), "num_spots": 1, "num_spectral_ch": max(1, len(measurement.spectral)),
        "num_polarization_ch": max(1, len(measurement.polarization)), "num_split_ch": max(1, len(measurement.split)),
        "modulated_excitation": measurement.alternated, "lifetime": True,
        "excitation_alternated": np.full(lasers, measurement.alternated, dtype=np.uint8),
        "excitation_cw": np.zeros(lasers, dtype=np.uint8), "laser_repetition_rates": np.full(lasers, rate_hz)})
    _group(setup, "detectors", {"id": np.array(detectors, dtype=np.uint8),
                                "label": np.array([f"channel {c}".encode() for c in detectors], dtype=np.bytes_),
                                "counts": counts[detectors]})
    _group(h5, "identity", {
        "filename": out_path.name, "filename_full": str(out_path), "creation_time": _local_time(time.time()),
        "software": SOFTWARE, "software_version": _software_version(), "format_name": FORMAT_NAME,
        "format_version": FORMAT_VERSION, "format_url": FORMAT_URL})
    source_path = source.path.absolute()
    _group(h5, "provenance", {"filename": source_path.name, "filename_full": str(source_path),
                              "modification_time": _local_time(source_path.stat().st_mtime)})
    _field(h5, "format_name", FORMAT_NAME)
    _field(h5, "format_version", FORMAT_VERSION)
    _field(h5, "acquisition_duration", (stream.last_time_ns if stream.records else 0.0) * 1e-9)
    _field(h5, "description", description if description is not None else
           f"Photons of {source_path.name} ({source.stored.description}), markers under /user/tyvo/markers.")


@dataclass(frozen=True)
class PhotonHdf5:
    """The photon stream of a Photon-HDF5 file, as the file holds it.

    Parameters
    ----------
    timestamps : numpy.ndarray of int64
        Arrival times in units of `timestamps_unit_s`.
    detectors : numpy.ndarray
        The detector (channel) of each photon.
    nanotimes : numpy.ndarray or None
        Micro-time bins (units of `nanotime_unit_s`), None for a file without lifetime.
    timestamps_unit_s, nanotime_unit_s : float
        The units; `nanotime_unit_s` is NaN without nanotimes.
    laser_period_ns : float or None
        The laser period, from the repetition rate; None when the file gives none.
    path : pathlib.Path
        The file.
    """

    timestamps: npt.NDArray[np.int64]
    detectors: npt.NDArray[Any]
    nanotimes: Optional[npt.NDArray[Any]]
    timestamps_unit_s: float
    nanotime_unit_s: float
    laser_period_ns: Optional[float]
    path: Path

    @property
    def times_ns(self) -> npt.NDArray[np.float64]:
        """Arrival times in ns: time stamp plus nanotime."""
        times: npt.NDArray[np.float64] = self.timestamps.astype(np.float64) * (self.timestamps_unit_s * 1e9)
        if self.nanotimes is not None:
            times = times + self.nanotimes.astype(np.float64) * (self.nanotime_unit_s * 1e9)
        return times


def read_photon_hdf5(path: Union[str, Path]) -> PhotonHdf5:
    """Read the photon stream of a Photon-HDF5 file (any writer's, single spot).

    Parameters
    ----------
    path : str or pathlib.Path
        The file.

    Returns
    -------
    PhotonHdf5
        Timestamps, detectors, nanotimes and their units.

    Raises
    ------
    FileFormatError
        For a file that is no Photon-HDF5 file of one spot, or whose arrays or units are malformed.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.simulate import RecordingPlan, write_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = write_recording(Path(folder) / "run.bin", RecordingPlan(20.0, channels=[0], duration_ms=0.1))
    ...     out = write_photon_hdf5(path, Path(folder) / "run.h5", channels=[0], frequency_mhz=20.0)
    ...     photons = read_photon_hdf5(out)
    >>> photons.laser_period_ns, photons.timestamps_unit_s == 256 * photons.nanotime_unit_s
    (50.0, True)
    """
    import h5py

    path = Path(path)
    try:
        h5 = h5py.File(path, "r")
    except OSError as error:
        raise FileFormatError(path, f"is not an HDF5 file ({error})") from None
    with h5:
        if "photon_data" not in h5:
            spots = sorted(name for name in h5 if name.startswith("photon_data"))
            raise FileFormatError(path, "has no /photon_data" + (f" (spots {spots}: read one)" if spots else
                                                                 ": not a Photon-HDF5 file"))
        data = h5["photon_data"]

        def number(name: str) -> Optional[float]:
            if name not in data:
                return None
            value = np.asarray(data[name][()])
            if value.ndim or value.dtype.kind not in "iuf":
                raise FileFormatError(path, f"/photon_data/{name} is {value!r}, not a number")
            return float(value)

        if "timestamps" not in data:
            raise FileFormatError(path, "has no /photon_data/timestamps")
        timestamps = np.asarray(data["timestamps"][()])
        count = len(timestamps)
        detectors = np.asarray(data["detectors"][()]) if "detectors" in data else np.zeros(count, dtype=np.uint8)
        nanotimes = np.asarray(data["nanotimes"][()]) if "nanotimes" in data else None
        stamp_unit = number("timestamps_specs/timestamps_unit")
        bin_unit = number("nanotimes_specs/tcspc_unit")
        rate = number("measurement_specs/laser_repetition_rate")
    if timestamps.ndim != 1 or timestamps.dtype.kind not in "iu":
        raise FileFormatError(path, f"/photon_data/timestamps hold {timestamps.dtype} {timestamps.shape}, "
                                    f"not one integer array")
    if len(detectors) != count or (nanotimes is not None and len(nanotimes) != count):
        raise FileFormatError(path, f"{count} timestamps, {len(detectors)} detectors and "
                                    f"{'-' if nanotimes is None else len(nanotimes)} nanotimes: lengths differ")
    if stamp_unit is None or not 0 < stamp_unit < float("inf"):
        raise FileFormatError(path, f"timestamps_unit {stamp_unit!r} is no time unit")
    if nanotimes is not None and (bin_unit is None or not 0 < bin_unit < float("inf")):
        raise FileFormatError(path, f"tcspc_unit {bin_unit!r} is no time unit, but the file has nanotimes")
    period = 1e9 / rate if rate is not None and 0 < rate < float("inf") else None
    return PhotonHdf5(timestamps.astype(np.int64), detectors, nanotimes, stamp_unit,
                      float("nan") if nanotimes is None or bin_unit is None else bin_unit, period, path)
