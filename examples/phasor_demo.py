"""Phasor lifetime demonstration: calibrate with a reference dye, then measure a sample.

Generates recordings of a reference of known lifetime (2.5 ns) and of a single-exponential sample (4 ns)
seen through the same instrument (same response delay and width), replays them through the module in
simulation mode at 80 MHz (one harmonic) and at 40 MHz (two harmonics), and prints, per frequency and
harmonic, the sample's calibrated phasor (g, s) with its phase and modulation lifetimes beside the true one.
The acquisitions' files go to the module's data folder in your HOME, as for a real measurement; the module
also leaves its ".pid" pointer to the last calibration in the working directory.
"""
import argparse
import json
import time
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple, Optional

from tyvo_tools.phasor import angular_frequency_per_ns, modulation_lifetime_ns, phase_lifetime_ns
from tyvo_tools.replay import ReplaySession
from tyvo_tools.simulate import RecordingPlan, RecordingStats, duration_for_acquisition, write_recording

if TYPE_CHECKING:
    from tyvo_suite import QueueItem, SpectroscopyResult

__all__ = ["ACQUISITION_MS", "REFERENCE_NS", "SAMPLE_NS", "Row", "demonstrate", "main", "plot_sample", "run"]

REFERENCE_NS = 2.5
SAMPLE_NS = 4.0
IRF_DELAY_NS = 1.5
IRF_FWHM_NS = 0.3
RATE_HZ = 5e6
ACQUISITION_MS = 800
REFERENCE_BIN_US = 400_000  # the calibration keeps the last closed bin: make it hold 2 million photons
SAMPLE_BIN_US = 200_000     # one calibrated point per 200 ms bin


class Row(NamedTuple):
    """The sample's pooled phasor at one frequency and harmonic, with its lifetimes."""

    frequency_mhz: float
    harmonic: int
    points: int
    g: float
    s: float
    phase_lifetime_ns: float
    modulation_lifetime_ns: float
    data_file: str  # the sample's spectroscopy data file


def _record(out: Path, name: str, frequency_mhz: float, lifetime_ns: float, seed: int) -> Path:
    recording_plan = RecordingPlan(frequency_mhz=frequency_mhz, channels=(0,), rates_hz=(RATE_HZ,),
                                   lifetimes_ns=(lifetime_ns,), irf_delay_ns=IRF_DELAY_NS, irf_fwhm_ns=IRF_FWHM_NS,
                                   # the last bin closes:
                                   duration_ms=duration_for_acquisition(ACQUISITION_MS, frequency_mhz),
                                   dual=True,  # channel 0 alone at 80 or 40 MHz is decoded with the dual layout
                                   seed=seed)
    stats = RecordingStats()
    path = write_recording(out / name, recording_plan, stats=stats)
    print(f"  recorded {path}: {stats.photons[0]:,} photons, {lifetime_ns} ns")
    return path


def _acquire(session: ReplaySession, recording: Path, frequency_mhz: float, bin_width_us: int, harmonics: int,
             tau_ns: Optional[float] = None, reference_file: Optional[str] = None,
             ) -> tuple["SpectroscopyResult", list["QueueItem"]]:
    """One simulated acquisition to its end; returns the result and the queue items."""
    # Data file names carry whole seconds: start in a new second so no earlier file is overwritten.
    time.sleep(1.02 - time.time() % 1.0)
    session.replay(recording)
    result = session.start_spectroscopy([0], bin_width_us, frequency_mhz, acquisition_ms=ACQUISITION_MS,
                                        harmonics=harmonics, tau_ns=tau_ns, reference_file=reference_file)
    return result, list(session.items(within_s=60.0))


def run(out: Path, frequency_mhz: float, harmonics: int, session: ReplaySession) -> list[Row]:
    """Calibrates against the reference, then measures the sample, at one frequency; returns the sample's rows.

    Parameters
    ----------
    out : Path
        Folder for the recordings.
    frequency_mhz : float
        Laser frequency.
    harmonics : int
        Phasor harmonics.
    session : ReplaySession
        The replay session the acquisitions run in.

    Returns
    -------
    list of Row
        One row per harmonic.
    """
    print(f"\n{frequency_mhz:g} MHz, {harmonics} harmonic(s)")
    tag = f"{frequency_mhz:g}MHz"
    reference = _record(out, f"reference_{tag}.bin", frequency_mhz, REFERENCE_NS, seed=21)
    sample = _record(out, f"sample_{tag}.bin", frequency_mhz, SAMPLE_NS, seed=22)

    result, _ = _acquire(session, reference, frequency_mhz, REFERENCE_BIN_US, harmonics, tau_ns=REFERENCE_NS)
    calibration_file = f"{result.data_file}.calibration.json"
    calibration = json.loads(Path(calibration_file).read_text(encoding="utf-8"))
    print(f"  calibration file: {calibration_file}")
    for k, (phase_offset, modulation_factor) in enumerate(calibration["calibrations"][0], start=1):
        omega = angular_frequency_per_ns(frequency_mhz, k)
        print(f"    harmonic {k}: phase offset {phase_offset:.4f} rad ({phase_offset / omega:.3f} ns of delay; "
              f"instrument {IRF_DELAY_NS} ns), modulation factor {modulation_factor:.4f}")

    result, items = _acquire(session, sample, frequency_mhz, SAMPLE_BIN_US, harmonics,
                             reference_file=calibration_file)
    data_file = result.data_file
    print(f"  sample data file: {data_file}")
    points: dict[int, list[tuple[float, float]]] = {}
    for item in items:
        if item[0] == ("sp_phasors",):
            (harmonic,), phasor_points = item[2], item[3]
            points.setdefault(harmonic, []).extend(phasor_points)
    print(f"    {'harmonic':>8} {'points':>6} {'g':>7} {'s':>7} {'tau phase':>10} {'tau mod.':>9} {'true':>6}"
          f" {'off semicircle':>14}")
    rows = []
    for k in sorted(points):
        # The bins hold equal photon counts on average, so the plain mean is the pooled phasor.
        g = sum(p[0] for p in points[k]) / len(points[k])
        s = sum(p[1] for p in points[k]) / len(points[k])
        row = Row(frequency_mhz, k, len(points[k]), g, s, float(phase_lifetime_ns(g, s, frequency_mhz, k)),
                  float(modulation_lifetime_ns(g, s, frequency_mhz, k)), data_file)
        print(f"    {k:>8} {row.points:>6} {g:>7.4f} {s:>7.4f} {row.phase_lifetime_ns:>8.3f}ns"
              f" {row.modulation_lifetime_ns:>7.3f}ns {SAMPLE_NS:>4.1f}ns {(g - 0.5) ** 2 + s * s - 0.25:>+14.1e}")
        rows.append(row)
    return rows


def demonstrate(out: Path) -> list[Row]:
    """Both frequencies, printed as they complete; returns the sample's rows.

    Parameters
    ----------
    out : Path
        Folder for the recordings and the replay's configuration.

    Returns
    -------
    list of Row
        The sample's rows: 80 MHz (one harmonic), then 40 MHz (two).
    """
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    print(f"Reference {REFERENCE_NS} ns, sample {SAMPLE_NS} ns; instrument response {IRF_DELAY_NS} ns delay, "
          f"{IRF_FWHM_NS} ns FWHM; {RATE_HZ / 1e6:g} million photons/s for {ACQUISITION_MS} ms")
    with ReplaySession(None, out) as session:  # each acquisition names its recording
        rows = run(out, 80.0, 1, session) + run(out, 40.0, 2, session)
    print(f"\nA single exponential's calibrated phasor lies on the universal semicircle (g - 1/2)^2 + s^2 = 1/4, "
          f"with equal phase and modulation lifetimes at every harmonic. Done in {time.monotonic() - started:.1f} s.")
    return rows


def plot_sample(rows: list[Row], folder: Path) -> list[Path]:
    """The last sample's decay histogram and its calibrated phasors, as images in `folder`.

    Parameters
    ----------
    rows : list of Row
        What `demonstrate` returned.
    folder : Path
        Where the images go.

    Returns
    -------
    list of Path
        The decay image and the phasor image.
    """
    from tyvo_tools.files import open_file
    from tyvo_tools.plots import plot_file

    folder.mkdir(parents=True, exist_ok=True)
    data_file = rows[-1].data_file
    phasors_file = open_file(data_file).header["phasors_file"]
    return [plot_file(data_file, folder / "sample_decay.png"), plot_file(phasors_file, folder / "sample_phasors.png")]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the demonstration; with ``--plots``, plots the last sample.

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
    parser.add_argument("--out", type=Path, default=Path("recordings"), help="folder for the recordings")
    parser.add_argument("--plots", type=Path, help="folder for the sample's decay and phasor plots")
    args = parser.parse_args(argv)
    rows = demonstrate(args.out)
    if args.plots is not None:
        for image in plot_sample(rows, args.plots):
            print(f"plot: {image}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
