"""FLIM images from scanned recordings.

Every photon is placed in its pixel by the scanner's markers; the results are decay stacks, intensity
and phasor images, and OME-TIFF files.
"""

from ._imaging import (
    FrameImage,
    PhasorImages,
    ScanError,
    ScanGeometry,
    ScanImage,
    ScanImager,
    ScanWarning,
    Source,
    assign_photons,
    image_scan,
    iter_frames,
    phasor_images,
    spatial_binning,
)
from ._ome_tiff import (
    is_image_file,
    phasor_path_for,
    read_image,
    read_phasors,
    write_image,
    write_image_files,
    write_phasors,
)

__all__ = [
    "FrameImage",
    "PhasorImages",
    "ScanError",
    "ScanGeometry",
    "ScanImage",
    "ScanImager",
    "ScanWarning",
    "Source",
    "assign_photons",
    "image_scan",
    "is_image_file",
    "iter_frames",
    "phasor_images",
    "phasor_path_for",
    "read_image",
    "read_phasors",
    "spatial_binning",
    "write_image",
    "write_image_files",
    "write_phasors",
]
