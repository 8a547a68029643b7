"""The kinds of file the module writes, in one table.

The table says what each kind is called, how it is recognised, how its records
are laid out and what it holds. Readers and exporters key on it, so a new kind
is one more row.

Files with a magic: four ASCII letters, an unsigned 32-bit little-endian header
length, that many bytes of compact JSON, then packed little-endian records.
The FCS export "FCS1" instead holds a second length and JSON text after the
first, and raw recordings are bare uint32 words.
"""
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

from ..words import INTENSITY_TAG_RECORD, MICRO_BINS, SPECTROSCOPY_TAG_RECORD

__all__ = [
    "CALIBRATION",
    "COUNTS",
    "DESCRIPTIONS",
    "FCS_CALCULATION",
    "FCS_EXPORT",
    "FCS_KINDS",
    "FCS_TEXT_EXPORT",
    "HISTOGRAMS",
    "HISTOGRAM_BINS",
    "INTENSITY",
    "INTENSITY_TIME_TAGGER",
    "KINDS",
    "KIND_OF_MAGIC",
    "PHASORS",
    "PHASOR_RECORD",
    "RAW",
    "SPECTROSCOPY",
    "SPECTROSCOPY_TIME_TAGGER",
    "TAGS",
    "FileKind",
    "file_kind",
    "intensity_record",
    "record_type",
    "spectroscopy_record",
]

HISTOGRAM_BINS = MICRO_BINS

RAW_WORD = np.dtype("<u4")
PHASOR_RECORD = np.dtype([("time_ns", "<f8"), ("channel", "<u4"), ("harmonic", "<u4"), ("g", "<f8"), ("s", "<f8")])


def spectroscopy_record(channel_count: int) -> np.dtype[np.void]:
    """The record of a spectroscopy data file (SP01): a bin's time and a decay histogram per channel entry.

    Parameters
    ----------
    channel_count : int
        Entries of the header's channel list.

    Returns
    -------
    numpy.dtype
        Fields "time_ns" and "counts" (channel_count × 256 uint32).
    """
    return np.dtype([("time_ns", "<f8"), ("counts", "<u4", (channel_count, HISTOGRAM_BINS))])


def intensity_record(channel_count: int) -> np.dtype[np.void]:
    """The record of an intensity data file (IT02): a bin's time and a count per channel entry.

    Parameters
    ----------
    channel_count : int
        Entries of the header's channel list.

    Returns
    -------
    numpy.dtype
        Fields "time_ns" and "counts" (channel_count uint32).
    """
    return np.dtype([("time_ns", "<f8"), ("counts", "<u4", (channel_count,))])


# What a kind holds.
HISTOGRAMS = "histograms"      # decay histograms per bin and channel
COUNTS = "counts"              # counts per bin and channel
PHASORS_HELD = "phasors"       # phasor points per bin, channel and harmonic
TAGS = "tags"                  # one record per photon and marker
CORRELATIONS = "correlations"  # FCS correlation curves
CALIBRATIONS = "calibrations"  # phasor calibration pairs and reference curves
WORDS = "words"                # the card's raw event words

# How a kind is stored, which says how it is opened.
MAGIC_RECORDS = "magic_records"  # magic, header, packed records
MAGIC_CURVES = "magic_curves"    # magic, header, correlation curves as JSON
JSON = "json"                    # a JSON document, told apart by its keys
TEXT = "text"                    # a tab-separated table
BARE_WORDS = "bare_words"        # uint32 words, no header


@dataclass(frozen=True)
class FileKind:
    """One kind of file: its name, how it is recognised and stored, and what it holds.

    Parameters
    ----------
    name : str
        The kind's name, the `StoredFile.kind` of its files.
    description : str
        What the kind is, in a line.
    holds : str
        What its records hold: "histograms", "counts", "phasors", "tags", "correlations",
        "calibrations" or "words".
    form : str
        How it is stored: "magic_records", "magic_curves", "json", "text" or "bare_words".
    magic : bytes, optional
        The four letters it starts with.
    record : callable, optional
        Its record type for a header listing that many channel entries.
    times : tuple of str
        The fields whose sum is a record's time (`StoredFile.times_ns`).
    window : str, optional
        The field a time window (start_ns <= time < stop_ns) selects records by.
    decays : bool
        Whether it holds decay curves: micro times of photons.
    intensity : bool
        Whether it comes of intensity tracing (its times at 25 ns a period).
    json_keys : tuple of str
        JSON kinds: the keys that tell the kind apart.
    averaged : bool
        Correlation kinds: whether each pair's first curve is the average of the stored runs.
    curves_note : str, optional
        Correlation kinds: what the CSV says of its curves; "{runs}" is the header's run count.
    """

    name: str
    description: str
    holds: str
    form: str
    magic: Optional[bytes] = None
    record: Optional[Callable[[int], "np.dtype[Any]"]] = None
    times: tuple[str, ...] = ()
    window: Optional[str] = None
    decays: bool = False
    intensity: bool = False
    json_keys: tuple[str, ...] = ()
    averaged: bool = False
    curves_note: Optional[str] = None


SPECTROSCOPY = "spectroscopy"
PHASORS = "phasors"
SPECTROSCOPY_TIME_TAGGER = "time_tagger_spectroscopy"
INTENSITY = "intensity"
INTENSITY_TIME_TAGGER = "time_tagger_intensity"
FCS_EXPORT = "fcs_export"
FCS_CALCULATION = "fcs_calculation"
CALIBRATION = "calibration"
RAW = "raw"
# The module's FCS text export (fcs_<time>.txt): the averaged curves as a tab-separated table.
FCS_TEXT_EXPORT = "fcs_text_export"

_TIME = ("time_ns",)

# In this order: a message lists the magics as the table does.
_TABLE = (
    FileKind(SPECTROSCOPY, "spectroscopy data (SP01): per-bin photon-arrival histograms", HISTOGRAMS,
             MAGIC_RECORDS, b"SP01", spectroscopy_record, _TIME, "time_ns", decays=True),
    FileKind(PHASORS, "phasors (SPF1): calibrated phasor points per bin, channel and harmonic", PHASORS_HELD,
             MAGIC_RECORDS, b"SPF1", lambda channels: PHASOR_RECORD, _TIME, "time_ns"),
    FileKind(SPECTROSCOPY_TIME_TAGGER, "spectroscopy time tagger (STT1): one record per photon and marker", TAGS,
             MAGIC_RECORDS, b"STT1", lambda channels: SPECTROSCOPY_TAG_RECORD, times=("micro_ns", "macro_ns"),
             window="macro_ns", decays=True),
    FileKind(INTENSITY, "intensity data (IT02): counts per bin and channel", COUNTS,
             MAGIC_RECORDS, b"IT02", intensity_record, _TIME, "time_ns", intensity=True),
    FileKind(INTENSITY_TIME_TAGGER, "intensity time tagger (ITT1): one record per photon and marker", TAGS,
             MAGIC_RECORDS, b"ITT1", lambda channels: INTENSITY_TAG_RECORD, _TIME, "time_ns",
             intensity=True),
    FileKind(FCS_EXPORT, "FCS export (FCS1): averaged correlation curves", CORRELATIONS, MAGIC_CURVES, b"FCS1",
             averaged=True, curves_note="G_A_B: average over {runs} stored run(s); G_A_B_run1, G_A_B_run2, ...: "
                                        "each run, newest first"),
    FileKind(FCS_CALCULATION, "stored FCS calculation (JSON): correlation curves of one run", CORRELATIONS, JSON,
             json_keys=("g2_correlations", "lag_index")),
    FileKind(CALIBRATION, "phasor calibration (JSON): offsets and factors per channel and harmonic", CALIBRATIONS,
             JSON, json_keys=("calibrations",)),
    FileKind(RAW, "raw recording: the card's 32-bit event words", WORDS, BARE_WORDS,
             record=lambda channels: RAW_WORD),
    FileKind(FCS_TEXT_EXPORT, "FCS text export (fcs_*.txt): averaged correlation curves, tab-separated",
             CORRELATIONS, TEXT, averaged=True,
             curves_note="G_A_B: the average over the stored runs (the text export holds nothing else)"),
)

KINDS: dict[str, FileKind] = {kind.name: kind for kind in _TABLE}
KIND_OF_MAGIC: dict[bytes, str] = {kind.magic: kind.name for kind in _TABLE if kind.magic is not None}
DESCRIPTIONS: dict[str, str] = {kind.name: kind.description for kind in _TABLE}
FCS_KINDS: tuple[str, ...] = tuple(kind.name for kind in _TABLE if kind.holds == CORRELATIONS)


def file_kind(name: str) -> FileKind:
    """The kind of file called `name`.

    Parameters
    ----------
    name : str
        A kind's name, e.g. `SPECTROSCOPY`.

    Returns
    -------
    FileKind
        Its row of the table.

    Raises
    ------
    ValueError
        For a name of no kind.

    Examples
    --------
    >>> kind = file_kind(SPECTROSCOPY)
    >>> kind.magic, kind.holds
    (b'SP01', 'histograms')
    """
    try:
        return KINDS[name]
    except KeyError:
        raise ValueError(f"{name!r} is no kind of file (kinds: {', '.join(KINDS)})") from None


def record_type(kind: str, channels: Sequence[int]) -> np.dtype[Any]:
    """Record type of a file with a magic, whose header lists `channels`.

    Parameters
    ----------
    kind : str
        The file's kind.
    channels : sequence of int
        The header's channel list.

    Returns
    -------
    numpy.dtype
        The record type.

    Raises
    ------
    KeyError
        For a kind without fixed records.

    Examples
    --------
    >>> record_type(INTENSITY, [0, 2]).itemsize
    16
    """
    record = KINDS[kind].record if kind in KINDS else None
    if record is None:
        raise KeyError(kind)
    return record(len(channels))
