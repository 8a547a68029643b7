"""Time-tagger conversion of a large recording beside a baseline in the same run.

The baseline reads the same input in the converter's 1 MiB blocks and writes
the same number of output bytes in 1 MiB writes, doing nothing else; dd does
the same reading and writing as an independent check of that baseline; the
conversion then runs through the module. Both run in fresh processes on a
recording warm in the page cache, and each process's peak resident memory is
printed too (constant memory: it must not grow with the recording).

    python3 bench/time_tagger_conversion.py [--words N] [--kind intensity|spectroscopy]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PEAK_RSS = (Path(__file__).parent / "peak_rss.py").read_text() + "\n"

BASELINE = PEAK_RSS + r"""
import json, os, sys, time
source, target, output_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
block = bytearray(1 << 20)
view = memoryview(block)
chunk = memoryview(bytes(1 << 20))
start = time.perf_counter()
with open(source, "rb", buffering=0) as src, open(target, "wb", buffering=0) as dst:
    left = output_bytes
    while src.readinto(view):
        pass
    while left > 0:
        left -= dst.write(chunk[:min(left, len(chunk))])
elapsed = time.perf_counter() - start
os.remove(target)
print(json.dumps({"seconds": elapsed, "peak_rss_mb": peak_rss_mb()}))
"""

CONVERT = PEAK_RSS + r"""
import json, os, sys, time
os.environ["HOME"] = sys.argv[1]
kind = sys.argv[2]
import tyvo_suite
start = time.perf_counter()
if kind == "intensity":
    tyvo_suite.intensity_time_tagger([0, 1], 1000)
else:
    tyvo_suite.spectroscopy_time_tagger([0, 1], 1000, 80.0)
elapsed = time.perf_counter() - start
data = os.path.join(sys.argv[1], ".tyvo-suite", "data")
(output,) = [os.path.join(data, name) for name in os.listdir(data)]
size = os.path.getsize(output)
os.remove(output)
print(json.dumps({"seconds": elapsed, "output_bytes": size, "peak_rss_mb": peak_rss_mb()}))
"""


def dd_read_and_write(source: Path, target: Path, output_bytes: int) -> float:
    """The same reading and writing done by dd, independent of Python's file objects."""
    blocks = -(-output_bytes // (1 << 20))
    start = time.perf_counter()
    subprocess.run(["dd", f"if={source}", "of=/dev/null", "bs=1M"], check=True, capture_output=True)
    subprocess.run(["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={blocks}"], check=True,
                   capture_output=True)
    elapsed = time.perf_counter() - start
    target.unlink()
    return elapsed


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--words", type=int, default=1 << 28)
    parser.add_argument("--kind", choices=("intensity", "spectroscopy"), default="intensity")
    args = parser.parse_args()

    from tyvo_tools.simulate import RecordingPlan, write_recording

    with tempfile.TemporaryDirectory() as home:
        bin_folder = Path(home) / ".tyvo-suite" / "bin"
        bin_folder.mkdir(parents=True)
        frequency, dual = (40.0, False) if args.kind == "intensity" else (80.0, True)
        recording = bin_folder / f"{args.kind}-recording.bin"
        recording_plan = RecordingPlan(frequency_mhz=frequency, channels=(0, 1), rates_hz=(8e6, 4e6),
                                       lifetimes_ns=(3.0, 4.0), word_count=args.words, dual=dual,
                                       markers_hz={"L": 1000.0}, seed=3)
        started = time.perf_counter()
        write_recording(recording, recording_plan)
        print(f"generated {args.words} words in {time.perf_counter() - started:.1f} s")
        words = recording.stat().st_size // 4

        run(CONVERT, home, args.kind)  # warms the page cache and learns the output size
        # Alternating runs, best of three each: the machine is shared.
        conversions, baselines, dd_times = [], [], []
        # Every timed run starts with nothing waiting to be written back.
        for _ in range(3):
            os.sync()
            conversions.append(run(CONVERT, home, args.kind))
            os.sync()
            baselines.append(run(BASELINE, recording, Path(home) / "baseline.out", conversions[-1]["output_bytes"]))
            os.sync()
            dd_times.append(dd_read_and_write(recording, Path(home) / "dd.out", conversions[-1]["output_bytes"]))
        converted = min(conversions, key=lambda r: r["seconds"])
        baseline = min(baselines, key=lambda r: r["seconds"])
        dd_seconds = min(dd_times)

    ratio = converted["seconds"] / baseline["seconds"]
    print(f"{args.kind} conversion of {words} words ({words * 4 / 2**30:.2f} GiB) into "
          f"{converted['output_bytes'] / 2**30:.2f} GiB of records")
    print(f"baseline (read input, write as many bytes): {baseline['seconds']:.2f} s, "
          f"peak RSS {baseline['peak_rss_mb']:.0f} MB")
    print(f"conversion:                                  {converted['seconds']:.2f} s, "
          f"peak RSS {converted['peak_rss_mb']:.0f} MB, {words / converted['seconds'] / 1e6:.0f} Mwords/s")
    print(f"dd reading the input, then writing as many bytes: {dd_seconds:.2f} s")
    print(f"cost ratio conversion / baseline: {ratio:.2f}; conversion / dd: {converted['seconds'] / dd_seconds:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
