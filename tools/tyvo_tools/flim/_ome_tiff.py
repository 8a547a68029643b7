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
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ..files import same_file, whole_file, whole_files
from ._imaging import BINS, PhasorImages, ScanImage

__all__ = ["is_image_file", "phasor_path_for", "read_image", "read_phasors", "write_image", "write_image_files",
           "write_phasors"]

PathLike = Union[str, Path]


def _tifffile() -> Any:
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


def _description(image: ScanImage, extra: Optional[dict[str, Any]] = None) -> str:
    g = image.geometry
    facts: dict[str, Any] = {"channels": image.channels, "frames": image.frames, "lines": g.lines, "pixels": g.pixels,
             "markers": g.markers, "laser_period_ns": image.period_ns, "frequency_mhz": image.frequency_mhz,
             "micro_time_bins": BINS, "micro_time_bin_ns": image.bin_width_ns,
             "pixel_dwell_us": image.pixel_dwell_us, "pixel_size_um": g.pixel_size_um,
             "flyback_photons": [int(v) for v in image.flyback_photons],
             "dropped_photons": [int(v) for v in image.dropped_photons],
             "source": None if image.path is None else str(image.path)}
    facts.update(extra or {})
    return json.dumps(facts)


def phasor_path_for(path: PathLike) -> Path:
    """Where the phasor file of the image at `path` goes: <stem>.phasor.ome.tif beside it.

    Parameters
    ----------
    path : str or pathlib.Path
        The image file.

    Returns
    -------
    pathlib.Path
        The phasor file's path.

    Examples
    --------
    >>> phasor_path_for("scan.ome.tif").name
    'scan.phasor.ome.tif'
    """
    image = Path(path)
    return image.with_name(image.name[:-len(".ome.tif")] + ".phasor.ome.tif") if image.name.endswith(".ome.tif") \
        else image.with_suffix(".phasor.ome.tif")


def _refuse_source(image: ScanImage, path: Path) -> None:
    if image.path is not None and same_file(path, image.path):
        raise ValueError(f"{path}: would overwrite the recording being imaged")


def write_image(image: ScanImage, path: PathLike) -> Path:
    """Writes the intensity, per-frame intensity and decay images of `image` to an OME-TIFF file.

    The file appears only once complete: a failed write leaves the file there before untouched.

    Parameters
    ----------
    image : ScanImage
        The scan's images.
    path : str or pathlib.Path
        The file to write.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    ValueError
        When `path` is the recording being imaged.
    """
    target = Path(path)
    _refuse_source(image, target)
    with whole_file(target) as partial:
        _write_image(image, partial)
    return target


def write_image_files(image: ScanImage, phasors: PhasorImages, path: PathLike,
                      phasor_path: Optional[PathLike] = None) -> tuple[Path, Path]:
    """Writes the image file and its phasor file together.

    Both are written whole before either replaces a file there, so a failed write leaves the image
    and phasor file there before untouched, and never a phasor file beside an image it does not belong to.

    Parameters
    ----------
    image : ScanImage
        The scan's images.
    phasors : PhasorImages
        Their phasors (`ScanImage.phasors`).
    path : str or pathlib.Path
        The image file.
    phasor_path : str or pathlib.Path, optional
        The phasor file; default `phasor_path_for(path)`.

    Returns
    -------
    tuple of pathlib.Path
        (image path, phasor path).

    Raises
    ------
    ValueError
        When a path is the recording being imaged, or both paths name one file.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.flim import image_scan, read_image, write_image_files
    >>> from tyvo_tools.simulate import ScanPlan, write_scan_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     _ = write_scan_recording(Path(folder) / "scan.bin", ScanPlan(frames=1, lines=8, pixels=8))
    ...     image = image_scan(Path(folder) / "scan.bin")
    ...     written = write_image_files(image, image.phasors(), Path(folder) / "scan.ome.tif")
    ...     [path.name for path in written], read_image(written[0])["decay"].shape
    (['scan.ome.tif', 'scan.phasor.ome.tif'], (1, 8, 8, 256))
    """
    image_path = Path(path)
    phasors_path = phasor_path_for(image_path) if phasor_path is None else Path(phasor_path)
    for target in (image_path, phasors_path):
        _refuse_source(image, target)
    if same_file(image_path, phasors_path):
        raise ValueError(f"{image_path}: the image and its phasor file would be one file")
    with whole_files(image_path, phasors_path) as (image_partial, phasor_partial):
        _write_image(image, image_partial)
        _write_phasors(image, phasors, phasor_partial)
    return image_path, phasors_path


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

    Parameters
    ----------
    image : ScanImage
        The scan's images (for the description and pixel size).
    phasors : PhasorImages
        Their phasors.
    path : str or pathlib.Path
        The file to write.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    ValueError
        When `path` is the recording being imaged.
    """
    target = Path(path)
    _refuse_source(image, target)
    with whole_file(target) as partial:
        _write_phasors(image, phasors, partial)
    return target


def _write_phasors(image: ScanImage, phasors: PhasorImages, path: Path) -> None:
    tifffile = _tifffile()
    physical = _physical(image)
    mean = phasors.photons.astype(np.float32) / np.float32(BINS)  # phasorpy's mean: average counts per bin
    g, s = (phasors.g, phasors.s) if phasors.calibrated else (phasors.g_raw, phasors.s_raw)
    # calibrated phasors come in pairs
    assert g is not None
    assert s is not None

    def as_stack(a: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
        return np.ascontiguousarray(np.moveaxis(a, 1, 0), dtype=np.float32)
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
            metadata: dict[str, Any] = {"axes": axes, "Name": name}
            if axes.endswith("CYX"):
                metadata.update(physical)
            if "Q" in axes:
                metadata["TypeDescription"] = {"Q": "Phasor harmonics"}
            if index == 0:
                metadata["Dataset"] = {"Name": "Phasor", "Description": _description(image, extra)}
            tif.write(data, photometric="minisblack", metadata=metadata)


def read_image(path: PathLike) -> dict[str, Any]:
    """The arrays of an image file (`write_image`) in the toolkit's axis order, and its description.

    Parameters
    ----------
    path : str or pathlib.Path
        An image file this toolkit wrote.

    Returns
    -------
    dict
        "intensity" (channels, lines, pixels), "frame_intensity" (frames, channels, lines, pixels),
        "decay" (channels, lines, pixels, 256) and "description" (the facts stored with the image).

    Raises
    ------
    ValueError
        For a TIFF that is no image file of this toolkit.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from tyvo_tools.flim import image_scan, read_image, write_image
    >>> from tyvo_tools.simulate import ScanPlan, write_scan_recording
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     _ = write_scan_recording(Path(folder) / "scan.bin", ScanPlan(frames=2, lines=4, pixels=6))
    ...     image = image_scan(Path(folder) / "scan.bin")
    ...     stored = read_image(write_image(image, Path(folder) / "scan.ome.tif"))
    >>> stored["frame_intensity"].shape, stored["description"]["frames"]
    ((2, 1, 4, 6), 2)
    >>> bool((stored["decay"] == image.decay).all())
    True
    """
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


def read_phasors(path: PathLike) -> dict[str, Any]:
    """The arrays of a phasor file (`write_phasors`), and its description.

    Parameters
    ----------
    path : str or pathlib.Path
        A phasor file this toolkit wrote.

    Returns
    -------
    dict
        "mean" (channels, lines, pixels); "g", "s", "g_raw", "s_raw", "tau_phase_ns" and
        "tau_modulation_ns" as (channels, harmonics, lines, pixels); "frequency_mhz"; "description".

    Raises
    ------
    ValueError
        For a TIFF that is no phasor file of this toolkit.
    """
    tifffile = _tifffile()
    with tifffile.TiffFile(path) as tif:
        series = {s.name: s.asarray() for s in tif.series}
        description = _stored_description(tif)
    if "Phasor real" not in series:
        raise ValueError(f"{path}: not a phasor file (no 'Phasor real' series)")
    image = _image_shape(path, description)
    harmonics = series["Phasor harmonic"].size
    def stack(name: str) -> Any:
        return np.moveaxis(series[name].reshape((harmonics, *image)), 0, 1)
    return {"mean": series["Phasor mean"].reshape(image),
            "g": stack("Phasor real"), "s": stack("Phasor imag"),
            "g_raw": stack("Phasor real raw"), "s_raw": stack("Phasor imag raw"),
            "tau_phase_ns": stack("Lifetime phase ns"), "tau_modulation_ns": stack("Lifetime modulation ns"),
            "frequency_mhz": float(series["Phasor frequency"].item(0)), "description": description}


def _image_shape(path: PathLike, description: dict[str, Any]) -> tuple[int, int, int]:
    """(channels, lines, pixels) as written.

    tifffile drops axes of length 1 when reading (one channel, one frame), so the arrays are shaped back
    from the facts the writer stored beside them.
    """
    try:
        return len(description["channels"]), int(description["lines"]), int(description["pixels"])
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{path}: no image description of this toolkit (channels, lines, pixels)") from None


def _stored_description(tif: Any) -> dict[str, Any]:
    """The facts `write_image`/`write_phasors` put in the OME-XML (image or dataset description)."""
    import html
    import re

    for match in re.finditer(r"<Description>(.*?)</Description>", tif.ome_metadata or "", re.DOTALL):
        try:
            facts: dict[str, Any] = json.loads(html.unescape(match.group(1)))
            return facts
        except ValueError:
            continue
    return {}


def is_image_file(path: PathLike) -> bool:
    """Whether `path` is a TIFF (by its first bytes), so `tyvo plot` hands it to the image plots.

    Parameters
    ----------
    path : str or pathlib.Path
        Any file.

    Returns
    -------
    bool
        True for a TIFF or BigTIFF; False for anything else or a file that cannot be read.
    """
    try:
        with open(path, "rb") as stream:
            start = stream.read(4)
    except OSError:
        return False
    return start in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
