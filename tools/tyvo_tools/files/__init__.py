"""The files the module writes: their kinds, readers, contents and exports.

One table of kinds (`KINDS`, a `FileKind` each: name, magic, description,
record type and what it holds) that the readers and exporters key on.
`open_file` recognises every kind; `decay_curves`, `photon_totals` and the
other content functions read what a file holds in a scientist's terms; the
exporters write CSV and Photon-HDF5, each written whole (a temporary name,
then replaced) so that nothing is ever left cut off.
"""

from ._contents import (
    bin_width_us,
    count_rates_hz,
    decay_curves,
    duration_ns,
    intensity_trace_hz,
    known_laser_period_ns,
    marker_totals,
    micro_times_ns,
    photon_totals,
    time_window,
)
from ._csv import (
    write_csv,
)
from ._kinds import (
    CALIBRATION,
    DESCRIPTIONS,
    FCS_CALCULATION,
    FCS_EXPORT,
    FCS_KINDS,
    FCS_TEXT_EXPORT,
    HISTOGRAM_BINS,
    INTENSITY,
    INTENSITY_TIME_TAGGER,
    KIND_OF_MAGIC,
    KINDS,
    PHASOR_RECORD,
    PHASORS,
    RAW,
    SPECTROSCOPY,
    SPECTROSCOPY_TIME_TAGGER,
    FileKind,
    file_kind,
    intensity_record,
    record_type,
    spectroscopy_record,
)
from ._photon_hdf5 import (
    Measurement,
    write_photon_hdf5,
)
from ._readers import (
    CalibrationWarning,
    FileFormatError,
    StoredFile,
    calibration_problem,
    describe,
    open_file,
    readable,
    recording_description,
)
from ._whole import (
    file_key,
    same_file,
    whole_file,
    whole_files,
)

__all__ = [
    "CALIBRATION",
    "DESCRIPTIONS",
    "FCS_CALCULATION",
    "FCS_EXPORT",
    "FCS_KINDS",
    "FCS_TEXT_EXPORT",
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
    "CalibrationWarning",
    "FileFormatError",
    "FileKind",
    "Measurement",
    "StoredFile",
    "bin_width_us",
    "calibration_problem",
    "count_rates_hz",
    "decay_curves",
    "describe",
    "duration_ns",
    "file_key",
    "file_kind",
    "intensity_record",
    "intensity_trace_hz",
    "known_laser_period_ns",
    "marker_totals",
    "micro_times_ns",
    "open_file",
    "photon_totals",
    "readable",
    "record_type",
    "recording_description",
    "same_file",
    "spectroscopy_record",
    "time_window",
    "whole_file",
    "whole_files",
    "write_csv",
    "write_photon_hdf5",
]
