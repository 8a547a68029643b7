"""FLIM images as OME-TIFF, which phasorpy, napari (tifffile) and Fiji (Bio-Formats) open.

The image file holds three series: "intensity" (channels, lines, pixels) summed over the frames,
"frame intensity" (frames, channels, lines, pixels) and "decay" (256 micro-time bins, channels, lines,
pixels), the micro-time axis written as OME's lifetime modulo along T (T increment: the bin width in
ns). The phasor file is the layout phasorpy's `phasor_from_ometiff` reads: "Phasor mean" (channels,
lines, pixels), "Phasor real" and "Phasor imag" (harmonics, channels, lines, pixels; calibrated when a
calibration was given), "Phasor frequency" (MHz) and "Phasor harmonic", then the raw phasors and the
apparent lifetimes τφ and τM in ns as further series. Pixel sizes, when known, are in µm.
"""
import json
from pathlib import Path
from typing import Optional, Union

import numpy as np

from ..files import same_file, whole_file, whole_files
from ._imaging import BINS, PhasorImages, ScanImage

PathLike = Union[str, Path]


def _tifffile():
    try:
        import tifffile
    except ImportError:  # pragma: no cover - an environment without it
        raise ImportError("OME-TIFF export needs tifffile (pip install tifffile)") from None
    return tifffile


def _physical(image: ScanImage) -> dict[str, object]:
    size = image.geometry.pixel_size_um
    if size is None:
        return {}
    return {"PhysicalSizeX": float(size), "PhysicalSizeXUnit": "µm",
            "PhysicalSizeY": float(size), "PhysicalSizeYUnit": "µm"}


def _description(image: ScanImage, extra: Optional[dict] = None) -> str:
    g = image.geometry
    facts = {"channels": image.channels, "frames": image.frames, "lines": g.lines, "pixels": g.pixels,
             "markers": g.markers, "laser_period_ns": image.period_ns, "frequency_mhz": image.frequency_mhz,
             "micro_time_bins": BINS, "micro_time_bin_ns": image.bin_width_ns,
             "pixel_dwell_us": image.pixel_dwell_us, "pixel_size_um": g.pixel_size_um,
             "flyback_photons": [int(v) for v in image.flyback_photons],
             "dropped_photons": [int(v) for v in image.dropped_photons],
             "source": None if image.path is None else str(image.path)}
    facts.update(extra or {})
    return json.dumps(facts)


def phasor_path_for(path: PathLike) -> Path:
    """Where the phasor file of the image at `path` goes: <stem>.phasor.ome.tif beside it."""
    path = Path(path)
    return path.with_name(path.name[:-len(".ome.tif")] + ".phasor.ome.tif") if path.name.endswith(".ome.tif") \
        else path.with_suffix(".phasor.ome.tif")


def _refuse_source(image: ScanImage, path: Path) -> None:
    if image.path is not None and same_file(path, image.path):
        raise ValueError(f"{path}: would overwrite the recording being imaged")


def write_image(image: ScanImage, path: PathLike) -> Path:
    """Writes the intensity, per-frame intensity and decay images of `image` to an OME-TIFF file.

    The file appears only once complete: a failed write leaves the file there before untouched.
    """
    path = Path(path)
    _refuse_source(image, path)
    with whole_file(path) as partial:
        _write_image(image, partial)
    return path


def write_image_files(image: ScanImage, phasors: PhasorImages, path: PathLike,
                      phasor_path: Optional[PathLike] = None) -> tuple[Path, Path]:
    """Writes the image file and its phasor file (default: `phasor_path_for(path)`) together.

    Both are written whole before either replaces a file there, so a failed write leaves the image
    and phasor file there before untouched, and never a phasor file beside an image it does not belong to.
    Returns (image path, phasor path).
    """
    path = Path(path)
    phasor_path = phasor_path_for(path) if phasor_path is None else Path(phasor_path)
    for target in (path, phasor_path):
        _refuse_source(image, target)
    if same_file(path, phasor_path):
        raise ValueError(f"{path}: the image and its phasor file would be one file")
    with whole_files(path, phasor_path) as (image_partial, phasor_partial):
        _write_image(image, image_partial)
        _write_phasors(image, phasors, phasor_partial)
    return path, phasor_path


def _write_image(image: ScanImage, path: Path) -> None:
    tifffile = _tifffile()
    physical = _physical(image)
    decay = np.ascontiguousarray(np.moveaxis(image.decay, -1, 0))  # (bins, channels, lines, pixels)
    bigtiff = image.decay.nbytes + image.frame_intensity.nbytes > 2 ** 31
    with tifffile.TiffWriter(path, bigtiff=bigtiff, ome=True) as tif:
        common = {"photometric": "minisblack", "compression": "zlib"}
        tif.write(image.intensity, metadata={"axes": "CYX", "Name": "intensity",
                                             "Description": _description(image), **physical}, **common)
        tif.write(image.frame_intensity, metadata={"axes": "TCYX", "Name": "frame intensity", **physical}, **common)
        tif.write(decay, metadata={"axes": "HCYX", "Name": "decay", "TimeIncrement": image.bin_width_ns,
                                   "TimeIncrementUnit": "ns",
                                   "TypeDescription": {"H": "micro time, 256 bins of one laser period"},
                                   **physical}, **common)


def write_phasors(image: ScanImage, phasors: PhasorImages, path: PathLike) -> Path:
    """Writes the phasor and lifetime images as float32 stacks in phasorpy's OME-TIFF phasor layout.

    The file appears only once complete: a failed write leaves the file there before untouched.
    """
    path = Path(path)
    _refuse_source(image, path)
    with whole_file(path) as partial:
        _write_phasors(image, phasors, partial)
    return path


def _write_phasors(image: ScanImage, phasors: PhasorImages, path: Path) -> None:
    tifffile = _tifffile()
    physical = _physical(image)
    mean = phasors.photons.astype(np.float32) / np.float32(BINS)  # phasorpy's mean: average counts per bin
    g, s = (phasors.g, phasors.s) if phasors.calibrated else (phasors.g_raw, phasors.s_raw)
    as_stack = lambda a: np.ascontiguousarray(np.moveaxis(a, 1, 0), dtype=np.float32)  # noqa: E731
    harmonics = np.arange(1, phasors.harmonics + 1, dtype=np.uint32)
    extra = {"calibrated": phasors.calibrated, "binning": phasors.binning, "min_photons": phasors.min_photons}
    series = [("Phasor mean", mean, "CYX"), ("Phasor real", as_stack(g), "QCYX"),
              ("Phasor imag", as_stack(s), "QCYX"),
              ("Phasor frequency", np.atleast_2d(np.float64(image.frequency_mhz)), "YX"),
              ("Phasor harmonic", np.atleast_2d(harmonics), "YX"),
              ("Phasor real raw", as_stack(phasors.g_raw), "QCYX"),
              ("Phasor imag raw", as_stack(phasors.s_raw), "QCYX"),
              ("Lifetime phase ns", as_stack(phasors.tau_phase_ns), "QCYX"),
              ("Lifetime modulation ns", as_stack(phasors.tau_modulation_ns), "QCYX")]
    with tifffile.TiffWriter(path, ome=True) as tif:
        for index, (name, data, axes) in enumerate(series):
            metadata = {"axes": axes, "Name": name}
            if axes.endswith("CYX"):
                metadata.update(physical)
            if "Q" in axes:
                metadata["TypeDescription"] = {"Q": "Phasor harmonics"}
            if index == 0:
                metadata["Dataset"] = {"Name": "Phasor", "Description": _description(image, extra)}
            tif.write(data, photometric="minisblack", metadata=metadata)


def read_image(path: PathLike) -> dict[str, np.ndarray]:
    """The arrays of an image file (`write_image`) in the toolkit's axis order, and its description."""
    tifffile = _tifffile()
    with tifffile.TiffFile(path) as tif:
        series = {s.name: s.asarray() for s in tif.series}
        description = _stored_description(tif)
    if "decay" not in series:
        raise ValueError(f"{path}: not a FLIM image file (no decay series)")
    image = _image_shape(path, description)
    frames = int(description["frames"])
    return {"intensity": series["intensity"].reshape(image),
            "frame_intensity": series["frame intensity"].reshape((frames, *image)),
            "decay": np.moveaxis(series["decay"].reshape((BINS, *image)), 0, -1), "description": description}


def read_phasors(path: PathLike) -> dict[str, np.ndarray]:
    """The arrays of a phasor file (`write_phasors`) as (channels, harmonics, lines, pixels), and its description."""
    tifffile = _tifffile()
    with tifffile.TiffFile(path) as tif:
        series = {s.name: s.asarray() for s in tif.series}
        description = _stored_description(tif)
    if "Phasor real" not in series:
        raise ValueError(f"{path}: not a phasor file (no 'Phasor real' series)")
    image = _image_shape(path, description)
    harmonics = series["Phasor harmonic"].size
    stack = lambda name: np.moveaxis(series[name].reshape((harmonics, *image)), 0, 1)  # noqa: E731
    return {"mean": series["Phasor mean"].reshape(image),
            "g": stack("Phasor real"), "s": stack("Phasor imag"),
            "g_raw": stack("Phasor real raw"), "s_raw": stack("Phasor imag raw"),
            "tau_phase_ns": stack("Lifetime phase ns"), "tau_modulation_ns": stack("Lifetime modulation ns"),
            "frequency_mhz": float(series["Phasor frequency"].item(0)), "description": description}


def _image_shape(path: PathLike, description: dict) -> tuple:
    """(channels, lines, pixels) as written: tifffile drops axes of length 1 when reading (one channel, one
    frame), so the arrays are shaped back from the facts the writer stored beside them.
    """
    try:
        return len(description["channels"]), int(description["lines"]), int(description["pixels"])
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{path}: no image description of this toolkit (channels, lines, pixels)") from None


def _stored_description(tif) -> dict:
    """The facts `write_image`/`write_phasors` put in the OME-XML (image or dataset description)."""
    import html
    import re

    for match in re.finditer(r"<Description>(.*?)</Description>", tif.ome_metadata or "", re.DOTALL):
        try:
            return json.loads(html.unescape(match.group(1)))
        except ValueError:
            continue
    return {}


def is_image_file(path: PathLike) -> bool:
    """Whether `path` is a TIFF (by its first bytes), so `tyvo plot` hands it to the image plots."""
    try:
        with open(path, "rb") as stream:
            start = stream.read(4)
    except OSError:
        return False
    return start in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
