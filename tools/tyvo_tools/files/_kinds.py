"""Byte layouts of the files the module writes, as numpy record types.

Files with a magic: four ASCII letters, an unsigned 32-bit little-endian header
length, that many bytes of compact JSON, then packed little-endian records.
The FCS export "FCS1" instead holds a second length and JSON text after the
first, and raw recordings are bare uint32 words.
"""
from collections.abc import Sequence

import numpy as np

from ..words import INTENSITY_TAG_RECORD, SPECTROSCOPY_TAG_RECORD

SPECTROSCOPY = "spectroscopy"
PHASORS = "phasors"
SPECTROSCOPY_TIME_TAGGER = "time_tagger_spectroscopy"
INTENSITY = "intensity"
INTENSITY_TIME_TAGGER = "time_tagger_intensity"
FCS_EXPORT = "fcs_export"
FCS_CALCULATION = "fcs_calculation"
CALIBRATION = "calibration"
RAW = "raw"

KIND_OF_MAGIC: dict[bytes, str] = {
    b"SP01": SPECTROSCOPY,
    b"SPF1": PHASORS,
    b"STT1": SPECTROSCOPY_TIME_TAGGER,
    b"IT02": INTENSITY,
    b"ITT1": INTENSITY_TIME_TAGGER,
    b"FCS1": FCS_EXPORT,
}

DESCRIPTIONS = {
    SPECTROSCOPY: "spectroscopy data (SP01): per-bin photon-arrival histograms",
    PHASORS: "phasors (SPF1): calibrated phasor points per bin, channel and harmonic",
    SPECTROSCOPY_TIME_TAGGER: "spectroscopy time tagger (STT1): one record per photon and marker",
    INTENSITY: "intensity data (IT02): counts per bin and channel",
    INTENSITY_TIME_TAGGER: "intensity time tagger (ITT1): one record per photon and marker",
    FCS_EXPORT: "FCS export (FCS1): averaged correlation curves",
    FCS_CALCULATION: "stored FCS calculation (JSON): correlation curves of one run",
    CALIBRATION: "phasor calibration (JSON): offsets and factors per channel and harmonic",
    RAW: "raw recording: the card's 32-bit event words",
}

HISTOGRAM_BINS = 256

RAW_WORD = np.dtype("<u4")
PHASOR_RECORD = np.dtype([("time_ns", "<f8"), ("channel", "<u4"), ("harmonic", "<u4"), ("g", "<f8"), ("s", "<f8")])


def spectroscopy_record(channel_count: int) -> np.dtype:
    return np.dtype([("time_ns", "<f8"), ("counts", "<u4", (channel_count, HISTOGRAM_BINS))])


def intensity_record(channel_count: int) -> np.dtype:
    return np.dtype([("time_ns", "<f8"), ("counts", "<u4", (channel_count,))])


def record_type(kind: str, channels: Sequence[int]) -> np.dtype:
    """Record type of a file with a magic, whose header lists `channels`."""
    if kind == SPECTROSCOPY:
        return spectroscopy_record(len(channels))
    if kind == INTENSITY:
        return intensity_record(len(channels))
    return {PHASORS: PHASOR_RECORD, SPECTROSCOPY_TIME_TAGGER: SPECTROSCOPY_TAG_RECORD,
            INTENSITY_TIME_TAGGER: INTENSITY_TAG_RECORD}[kind]
