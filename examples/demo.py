"""The project's demonstration: a simulated intensity-tracing acquisition.

Generates a recording of a two-channel measurement with intensity
fluctuations, replays it through the module exactly as a live acquisition runs
(simulation mode), prints the live counts as they arrive and shows where the
files went.
"""
import argparse
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Optional, cast

from tyvo_tools.replay import ReplaySession
from tyvo_tools.simulate import RecordingPlan, RecordingStats, duration_for_acquisition, write_recording

if TYPE_CHECKING:
    from tyvo_suite import IntensityTracingItem

__all__ = ["main"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Records, replays and reports; with ``--plots``, plots the intensity trace.

    Parameters
    ----------
    argv : sequence of str or None
        The command-line words; None: the process's own.

    Returns
    -------
    int
        The exit status, 0.
    """
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path("recordings"), help="folder for the recording")
    parser.add_argument("--acquisition-ms", type=int, default=1000)
    parser.add_argument("--plots", type=Path, help="folder for the intensity trace's plot")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)

    # Intensity tracing decodes with the 40 MHz layout; the recording runs a
    # little past the acquisition time so the experiment ends by itself, its last bin closed.
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(400e3, 200e3),
                                   lifetimes_ns=(3.0, 4.0), duration_ms=duration_for_acquisition(args.acquisition_ms,
                                                                                                 40.0),
                                   markers_hz={"L": 1000.0}, fcs_correlation_time_us=100.0, fcs_depth=0.5, seed=7)
    stats = RecordingStats()
    recording = write_recording(args.out / "intensity_40MHz.bin", recording_plan, stats=stats)
    print(f"recording {recording}: {stats.words} words, photons per channel {stats.photons}")

    with ReplaySession(recording, args.out) as session:
        result = session.start_intensity_tracing([0, 1], 1000, args.acquisition_ms, time_tagger=True)
        print(f"{'card time (ms)':>15} {'channel 0':>10} {'channel 1':>10}")
        for item in session.items(idle_s=None):
            if item != ("end",):
                (time_ns,), counts = cast("IntensityTracingItem", item)
                print(f"{time_ns / 1e6:>15.3f} {counts[0]:>10} {counts[1]:>10}")

    data_file, time_tagger_file = result.data_file, result.time_tagger_file
    assert data_file is not None  # both asked for
    assert time_tagger_file is not None
    for label, path in (("data file", data_file), ("time-tagger file", time_tagger_file)):
        print(f"{label}: {path} ({Path(path).stat().st_size} bytes)")
    if args.plots is not None:
        from tyvo_tools.plots import plot_file

        args.plots.mkdir(parents=True, exist_ok=True)
        print(f"plot: {plot_file(data_file, args.plots / 'intensity_trace.png')}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
