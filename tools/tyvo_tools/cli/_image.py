"""`tyvo image`: FLIM images of a scan, placed by its markers, as OME-TIFF."""
import argparse
import sys
import warnings
from pathlib import Path

import numpy as np

from ..files import CalibrationWarning
from ._common import _OUTPUT_HELP, _each_file, _file_options, _fraction_callback, _open, _output_paths, _progress_bar

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


def image(args: argparse.Namespace) -> int:
    from ..flim import ScanImager, ScanWarning, phasor_path_for, write_image_files

    outputs = dict(zip(args.files, _output_paths(args, ".ome.tif", lambda output: (phasor_path_for(output),),
                                                 reads=[args.calibration] if args.calibration else [])))

    def make(path: Path) -> None:
        stored = _open(args)
        with _progress_bar(f"imaging {path.name}") as bar, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ScanWarning)
            imager = ScanImager(stored, channels=args.channels, frequency_mhz=args.frequency_mhz,
                                intensity=args.intensity or None, markers=args.markers, lines=args.lines,
                                pixels=args.pixels, pixel_dwell_us=args.pixel_dwell_us,
                                pixel_size_um=args.pixel_size_um, progress=_fraction_callback(bar))
            for _ in imager.frames():
                pass
        result = imager.result
        assert result is not None  # every frame taken
        with warnings.catch_warnings(record=True) as calibration_warnings:
            warnings.simplefilter("always", CalibrationWarning)
            phasors = result.phasors(harmonics=args.harmonics, calibration=args.calibration, binning=args.binning,
                                     min_photons=args.min_photons)
        for warning in calibration_warnings:
            print(f"tyvo image: warning: {warning.message}", file=sys.stderr)
        # Both written whole, then renamed together: never an old phasor file beside a new image.
        written, phasor_path = write_image_files(result, phasors, outputs[path])
        g = result.geometry
        assert g.lines is not None  # a finished image knows its geometry
        assert g.pixels is not None
        inside = result.intensity.sum(axis=(1, 2))
        print(written)
        print(f"  phasors: {phasor_path}")
        print(f"  {result.frames} frames of {g.lines} lines × {g.pixels} pixels ({g.markers} markers, dwell "
              f"{result.pixel_dwell_us:.4g} µs), {result.words:,} words")
        for index, channel in enumerate(result.channels):
            per_pixel = inside[index] / max(result.frames * g.lines * g.pixels, 1)
            lifetimes = phasors.tau_phase_ns[index, 0]
            shown = np.isfinite(lifetimes)
            median = f", median τφ {np.median(lifetimes[shown]):.3f} ns" if shown.any() else ""
            print(f"  channel {channel}: {int(inside[index]):,} photons in pixels ({per_pixel:.1f} per pixel per "
                  f"frame), {int(result.flyback_photons[index]):,} fly-back, "
                  f"{int(result.dropped_photons[index]):,} in an unfinished frame{median}"
                  f"{'' if phasors.calibrated else ' (uncalibrated)'}")
        for note in result.notes:
            print(f"  note: {note}")
        for warning in caught:
            if not issubclass(warning.category, ScanWarning):
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)

    return _each_file(args, make)


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo image` and its options."""
    command = commands.add_parser(
        "image", help="FLIM images of a scan: intensity, decays, phasors and lifetimes as OME-TIFF",
        description="Put every photon of a scan's raw recording or time-tagger file in its frame, line and pixel "
                    "by the scan's markers (F, L and P), and write the intensity and decay images (<output>) and "
                    "the phasor and lifetime images (<output stem>.phasor.ome.tif) as OME-TIFF.")
    _file_options(command)
    command.add_argument("-o", "--output", help=f"image: {_OUTPUT_HELP} (.ome.tif)")
    scan = command.add_argument_group("the scan (default: the recording's description, else measured from "
                                      "the first frame's markers)")
    scan.add_argument("--markers", choices=("pixel", "line"),
                      help="pixel: a P marker opens each pixel; line: F and L only, a line's pixels being equal "
                           "slices of its dwell")
    scan.add_argument("--lines", type=int, help="lines per frame")
    scan.add_argument("--pixels", type=int, help="pixels per line")
    scan.add_argument("--pixel-dwell-us", type=float, help="time per pixel in µs")
    scan.add_argument("--pixel-size-um", type=float, help="pixel size in µm, written to the OME-TIFF")
    phasor = command.add_argument_group("phasors and lifetimes")
    phasor.add_argument("--harmonics", type=int, default=1, help="phasor harmonics (default 1)")
    phasor.add_argument("--calibration", type=Path,
                        help="calibration file (the module's, or `tyvo calibrate`'s) for calibrated phasors")
    phasor.add_argument("--binning", type=int, default=0,
                        help="sum each pixel's decay with its neighbours up to this many pixels away (default 0)")
    phasor.add_argument("--min-photons", type=int, default=1,
                        help="pixels with fewer photons get no phasor or lifetime (default 1)")
    command.set_defaults(run=image)
