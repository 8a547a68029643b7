"""FLIM demonstration: a lifetime map of a simulated scan, calibrated as a lab would calibrate it.

Simulates a scan of a uniform reference dye (2.5 ns) and replays it through the module as a
spectroscopy reference acquisition, which writes its calibration file; recalibrates from all of the
reference's photons (the toolkit's whole-reference calibration); then simulates a scan of a sample,
a 1 ns disk on a 4 ns background, places every photon in its pixel by the scanner's markers, and
prints each region's calibrated lifetimes beside the true ones. The images go out as OME-TIFF, and
with --plots the intensity, the lifetime map and the phasor histogram as a PNG.
"""
import argparse
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Optional

import numpy as np

from tyvo_tools.flim import image_scan, write_image_files
from tyvo_tools.phasor import whole_reference_calibration
from tyvo_tools.replay import ReplaySession
from tyvo_tools.simulate import ScanPlan, ScanRegion, region_map, write_scan_recording

__all__ = ["BACKGROUND", "DISK", "FREQUENCY_MHZ", "REFERENCE_NS", "demonstrate", "main"]

FREQUENCY_MHZ = 80.0
REFERENCE_NS = 2.5
BACKGROUND = ScanRegion(lifetime_ns=4.0, rate_hz=3e6)
DISK = ScanRegion(lifetime_ns=1.0, rate_hz=6e6, center=(32.0, 32.0), radius=16.0)
GEOMETRY: dict[str, Any] = {"frequency_mhz": FREQUENCY_MHZ, "channels": (0,), "lines": 64, "pixels": 64,
                             "pixel_dwell_us": 10.0, "irf_delay_ns": 1.5, "irf_width_ns": 0.3}
MIN_PHOTONS = 50  # pixels with fewer photons get no lifetime


def _replay_reference(recording: Path, folder: Path) -> Path:
    """The reference scan through the module as a calibration run; returns its calibration file."""
    with ReplaySession(recording, folder) as session:
        time.sleep(1.02 - time.time() % 1.0)  # file names carry whole seconds: none is overwritten
        result = session.start_spectroscopy([0], 50_000, FREQUENCY_MHZ, tau_ns=REFERENCE_NS)
        for _ in session.items(within_s=60.0):  # the calibration file is written at the end
            pass
    return Path(f"{result.data_file}.calibration.json")


def demonstrate(out: Path, plots: Optional[Path] = None) -> dict[str, tuple[float, float]]:
    """Prints as it goes; returns each region's median (τφ, τM) in ns, by name.

    Parameters
    ----------
    out : Path
        Folder for the recordings, the replay's configuration, the calibrations and the images.
    plots : Path or None
        Folder for the lifetime map's PNG; None: no plot.

    Returns
    -------
    dict of str to (float, float)
        Per region ("background", "disk"): the median phase and modulation lifetimes, ns.
    """
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    print(f"FLIM: a {DISK.lifetime_ns:g} ns disk on a {BACKGROUND.lifetime_ns:g} ns background, "
          f"{GEOMETRY['lines']} x {GEOMETRY['pixels']} pixels at {FREQUENCY_MHZ:g} MHz, "
          f"calibrated against a {REFERENCE_NS} ns reference scan")

    reference_plan = ScanPlan(frames=2, regions=(ScanRegion(REFERENCE_NS, 6e6),), seed=31, **GEOMETRY)
    reference = out / "flim_reference.bin"
    truth = write_scan_recording(reference, reference_plan)
    print(f"  recorded {reference}: {len(truth.channel):,} photons")
    module_calibration = _replay_reference(reference, out)
    calibration = whole_reference_calibration(module_calibration, out / "flim_reference.calibration.json")
    print(f"  module's calibration: {module_calibration}\n  whole-reference calibration: {calibration}")

    sample_plan = ScanPlan(frames=4, regions=(BACKGROUND, DISK), seed=32, **GEOMETRY)
    sample = out / "flim_sample.bin"
    truth = write_scan_recording(sample, sample_plan)
    image = image_scan(sample, on_frame=lambda frame: print(f"  frame {frame.index} imaged: "
                                                             f"{int(frame.intensity.sum()):,} photons"))
    phasors = image.phasors(harmonics=1, calibration=calibration, min_photons=MIN_PHOTONS)
    print(f"  {image.frames} frames, {int(image.intensity.sum()):,} photons in pixels, "
          f"{int(image.flyback_photons.sum()):,} in fly-backs (the simulator put {truth.flyback_photons:,} there)")
    regions = region_map(sample_plan)
    tau_phase, tau_modulation = phasors.tau_phase_ns[0, 0], phasors.tau_modulation_ns[0, 0]
    print(f"    {'region':<11}{'pixels':>7}{'photons/pixel':>15}{'median tau phase':>18}{'median tau mod.':>17}"
          f"{'true':>7}")
    medians = {}
    for index, (name, region) in enumerate((("background", BACKGROUND), ("disk", DISK))):
        inside = regions == index
        medians[name] = (float(np.nanmedian(tau_phase[inside])), float(np.nanmedian(tau_modulation[inside])))
        print(f"    {name:<11}{int(inside.sum()):>7}{image.intensity[0][inside].mean():>15.0f}"
              f"{np.nanmedian(tau_phase[inside]):>16.3f}ns{np.nanmedian(tau_modulation[inside]):>15.3f}ns"
              f"{region.lifetime_ns:>5.1f}ns")
    written, phasor_file = write_image_files(image, phasors, out / "flim_sample.ome.tif")
    print(f"  images: {written}, {phasor_file}")
    print(f"Done in {time.monotonic() - started:.1f} s.")
    if plots is not None:
        from tyvo_tools.plots import flim_figure

        plots.mkdir(parents=True, exist_ok=True)
        target = plots / "flim_lifetime_map.png"
        flim_figure(phasor_file).savefig(target)
        print(f"plot: {target}")
    return medians


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the demonstration.

    Parameters
    ----------
    argv : sequence of str or None
        The command-line words; None: the process's own.

    Returns
    -------
    int
        The exit status, 0.
    """
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path("recordings"), help="folder for the recordings and images")
    parser.add_argument("--plots", type=Path, help="folder for the lifetime map's PNG")
    args = parser.parse_args(argv)
    demonstrate(args.out, args.plots)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
