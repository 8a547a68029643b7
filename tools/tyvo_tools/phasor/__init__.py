"""Phasors of decay histograms, their calibration against a reference, and apparent lifetimes."""

from ._calibration import (
    MAX_HARMONICS,
    calibration_pairs,
    calibration_text,
    default_output,
    reference_phasors,
    whole_reference_calibration,
    write_calibration,
)
from ._lifetimes import (
    angular_frequency_per_ns,
    modulation_lifetime_ns,
    phase_lifetime_ns,
)
from ._phasors import (
    CalibrationChannelsWarning,
    DataFilePhasors,
    Phasors,
    calibrate,
    data_file_phasors,
    opened_calibration,
    phasor_coordinates,
    stored_calibration_pairs,
    trig_tables,
    warn_other_channels,
)

__all__ = [
    "MAX_HARMONICS",
    "CalibrationChannelsWarning",
    "DataFilePhasors",
    "Phasors",
    "angular_frequency_per_ns",
    "calibrate",
    "calibration_pairs",
    "calibration_text",
    "data_file_phasors",
    "default_output",
    "modulation_lifetime_ns",
    "opened_calibration",
    "phase_lifetime_ns",
    "phasor_coordinates",
    "reference_phasors",
    "stored_calibration_pairs",
    "trig_tables",
    "warn_other_channels",
    "whole_reference_calibration",
    "write_calibration",
]
