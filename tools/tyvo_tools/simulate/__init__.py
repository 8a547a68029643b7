"""Synthetic recordings of the card's words that stand in for the card.

Decays, intensity traces with correlations, detection pulses, and FLIM scans
with their markers; every plan takes its laser timing from one `LaserTiming`.
"""

from ._decays import DecayTruth, SimulatedDecay, simulate_decay
from ._diffusion import (
    DiffusionPhotons,
    DiffusionPlan,
    DiffusionTrace,
    DiffusionTruth,
    diffusion_counts,
    diffusion_photons,
)
from ._recording import (
    ACQUISITIONS,
    DEFAULT_ACQUISITION_MS,
    DETECTION_SIGNAL_BITS,
    DETECTIONS,
    IDLE_EVERY_COUNTS,
    Chunk,
    DetectionPlan,
    RecordingPlan,
    RecordingStats,
    detection_words,
    duration_for_acquisition,
    fcs_expected_g,
    generate_words,
    iter_chunks,
    write_description,
    write_recording,
)
from ._scan import (
    ScanPlan,
    ScanRegion,
    ScanTruth,
    region_map,
    scan_description,
    scan_words,
    write_scan_recording,
)
from ._timing import LaserTiming

__all__ = [
    "ACQUISITIONS",
    "DEFAULT_ACQUISITION_MS",
    "DETECTIONS",
    "DETECTION_SIGNAL_BITS",
    "IDLE_EVERY_COUNTS",
    "Chunk",
    "DecayTruth",
    "DetectionPlan",
    "DiffusionPhotons",
    "DiffusionPlan",
    "DiffusionTrace",
    "DiffusionTruth",
    "LaserTiming",
    "RecordingPlan",
    "RecordingStats",
    "ScanPlan",
    "ScanRegion",
    "ScanTruth",
    "SimulatedDecay",
    "detection_words",
    "diffusion_counts",
    "diffusion_photons",
    "duration_for_acquisition",
    "fcs_expected_g",
    "generate_words",
    "iter_chunks",
    "region_map",
    "scan_description",
    "scan_words",
    "simulate_decay",
    "write_description",
    "write_recording",
    "write_scan_recording",
]
