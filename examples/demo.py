"""The project's demonstration: a simulated intensity-tracing acquisition.

Generates a recording of a two-channel measurement with intensity
fluctuations, replays it through the module exactly as a live acquisition runs
(simulation mode), prints the live counts as they arrive and shows where the
files went.
"""
import argparse
import time
from pathlib import Path

import tyvo_suite
from tyvo_tools.simulate import RecordingPlan, RecordingStats, duration_for_acquisition, write_recording


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path("recordings"), help="folder for the recording")
    parser.add_argument("--acquisition-ms", type=int, default=1000)
    parser.add_argument("--plots", type=Path, help="folder for the intensity trace's plot")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)

    # Intensity tracing decodes with the 40 MHz layout; the recording runs a
    # little past the acquisition time so the experiment ends by itself, its last bin closed.
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(400e3, 200e3), lifetimes_ns=(3.0, 4.0),
                         duration_ms=duration_for_acquisition(args.acquisition_ms, 40.0), markers_hz={"L": 1000.0},
                         fcs_correlation_time_us=100.0, fcs_depth=0.5, seed=7)
    stats = RecordingStats()
    recording = write_recording(args.out / "intensity_40MHz.bin", recording_plan, stats=stats)
    print(f"recording {recording}: {stats.words} words, photons per channel {stats.photons}")

    config = args.out / "fake_config.txt"
    config.write_text(str(recording.resolve()), encoding="utf-8")
    firmware = args.out / "simulation_firmware.tyvo"  # read by no one in simulation mode
    firmware.write_bytes(b"\0\x09")
    tyvo_suite.set_fake(str(config.resolve()))

    result = tyvo_suite.start_intensity_tracing([0, 1], 1000, args.acquisition_ms, firmware_file=str(firmware),
                                                write_data=True, time_tagger=True)
    print(f"{'card time (ms)':>15} {'channel 0':>10} {'channel 1':>10}")
    ended = False
    while not ended:
        for item in tyvo_suite.pull_from_queue():
            if item == ("end",):
                ended = True
                continue
            (time_ns,), counts = item
            print(f"{time_ns / 1e6:>15.3f} {counts[0]:>10} {counts[1]:>10}")
        time.sleep(0.01)
    tyvo_suite.request_stop()

    for label, path in (("data file", result.data_file), ("time-tagger file", result.time_tagger_file)):
        print(f"{label}: {path} ({Path(path).stat().st_size} bytes)")
    if args.plots is not None:
        from tyvo_tools.plots import plot_file

        args.plots.mkdir(parents=True, exist_ok=True)
        print(f"plot: {plot_file(result.data_file, args.plots / 'intensity_trace.png')}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
