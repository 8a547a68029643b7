"""Whole simulated acquisitions from large recordings, beside baselines in the same run.

Writes two recordings with the project's generator (2 channels and 8 channels,
40 MHz; the 2-channel one for spectroscopy in the dual layout the module
decodes [0, 1] at 40 MHz with), warms each into the page cache, then in fresh
processes, one case after another:
- read: reads the recording in 1 MiB blocks and does nothing else;
- replay: intensity tracing or spectroscopy in simulation mode until End,
  with the data file only, or with the data file and the time-tagger file;
- read + write: reads the recording in 1 MiB blocks, then writes as many
  bytes as that replay wrote, in 1 MiB writes, to a real file beside it.
Replays alternate with their read + write baselines, best of three each, every
run starting with nothing waiting to be written back. Prints words per
second, each replay's ratio to reading alone and its time as a multiple of
read + write, and peak resident memory.

    python3 bench/simulated_acquisition.py [--words N] [--cases intensity-2-data,...]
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

READ_AND_WRITE = PEAK_RSS + r"""
import json, os, sys, time
source, target, output_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
block = bytearray(1 << 20)
view = memoryview(block)
chunk = memoryview(bytes(1 << 20))
start = time.perf_counter()
total = 0
with open(source, "rb", buffering=0) as src:
    while True:
        n = src.readinto(view)
        if not n:
            break
        total += n
if output_bytes:
    with open(target, "wb", buffering=0) as dst:
        left = output_bytes
        while left > 0:
            left -= dst.write(chunk[:min(left, len(chunk))])
elapsed = time.perf_counter() - start
if output_bytes:
    os.remove(target)
print(json.dumps({"seconds": elapsed, "bytes": total, "peak_rss_mb": peak_rss_mb()}))
"""

REPLAY = PEAK_RSS + r"""
import json, os, sys, time
from tyvo_tools.replay import ReplaySession
recording, folder, kind = sys.argv[1:4]
channels, time_tagger = int(sys.argv[4]), sys.argv[5] == "1"
os.environ["HOME"] = folder
with ReplaySession(recording, os.path.join(folder, "replay")) as session:
    rss_before = peak_rss_mb()
    start = time.perf_counter()
    if kind == "intensity":
        result = session.start_intensity_tracing(list(range(channels)), 1000, time_tagger=time_tagger)
    else:
        result = session.start_spectroscopy(list(range(channels)), 1000, 40.0, time_tagger=time_tagger)
    messages = 0
    for item in session.items(idle_s=None, poll_s=0.001):
        messages += 1
        if item == ("end",):  # timed before the stop that winds the acquisition up
            elapsed = time.perf_counter() - start
files = [path for path in (result.data_file, result.time_tagger_file) if path]
written = sum(os.path.getsize(path) for path in files)
for path in files:
    os.remove(path)
print(json.dumps({"seconds": elapsed, "messages": messages, "rss_before_mb": rss_before,
                  "peak_rss_mb": peak_rss_mb(), "written_bytes": written}))
"""

ALL_CASES = [f"{kind}-{channels}-{files}" for kind in ("intensity", "spectroscopy") for channels in (2, 8)
             for files in ("data", "data+tt")]


def run(script, *args):
    import tyvo_tools

    # The child replays with the toolkit this benchmark runs, wherever that was found.
    toolkit = str(Path(tyvo_tools.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, (toolkit, os.environ.get("PYTHONPATH")))))
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], check=True, capture_output=True,
                         text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def recording_for(folder: Path, words: int, kind: str, channels: int) -> Path:
    from tyvo_tools.simulate import RecordingPlan, write_recording

    dual = kind == "spectroscopy" and channels == 2
    path = folder / f"recording-{channels}{'-dual' if dual else ''}.bin"
    if not path.exists():
        recording_plan = RecordingPlan(frequency_mhz=40.0, channels=tuple(range(channels)),
                                       rates_hz=(12e6 / channels,) * channels, lifetimes_ns=(3.0,) * channels,
                                       word_count=words, dual=dual, markers_hz={"L": 1000.0}, seed=3)
        started = time.perf_counter()
        write_recording(path, recording_plan)
        print(f"generated {path.name}: {words} words in {time.perf_counter() - started:.1f} s", flush=True)
        run(READ_AND_WRITE, path, "", 0)  # into the page cache
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--words", type=int, default=1 << 27)
    parser.add_argument("--cases", default=",".join(ALL_CASES), help=f"comma-separated, of {', '.join(ALL_CASES)}")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each replay and its baseline; the best counts")
    parser.add_argument("--folder", type=Path, help="folder for the recordings and outputs (default: a temporary one)")
    args = parser.parse_args()
    cases = args.cases.split(",")
    unknown = set(cases) - set(ALL_CASES)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")

    with tempfile.TemporaryDirectory(dir=args.folder) as scratch:
        folder = Path(scratch)
        print(f"{'case':<26}{'Mwords/s':>10}{'read alone':>12}{'ratio':>8}{'x (read+write)':>16}"
              f"{'written MB':>12}{'peak RSS MB':>13}")
        for case in cases:
            kind, channels, files = case.split("-")
            recording = recording_for(folder, args.words, kind, int(channels))
            words = recording.stat().st_size // 4
            read = run(READ_AND_WRITE, recording, "", 0)
            # Every timed run starts with nothing waiting to be written back, and
            # replays alternate with their baselines, the best of each counting: written
            # bytes beyond the system's dirty-page limits go at the disk's pace.
            replays, baselines = [], []
            for _ in range(args.repeat):
                os.sync()
                replays.append(run(REPLAY, recording, folder, kind, channels, 1 if files == "data+tt" else 0))
                os.sync()
                baselines.append(run(READ_AND_WRITE, recording, folder / "written.bin", replays[-1]["written_bytes"]))
            replay = min(replays, key=lambda r: r["seconds"])
            both = min(baselines, key=lambda r: r["seconds"])
            rate = words / replay["seconds"]
            read_rate = words / read["seconds"]
            print(f"{case:<26}{rate / 1e6:>10.1f}{read_rate / 1e6:>12.1f}{rate / read_rate:>8.2f}"
                  f"{replay['seconds'] / both['seconds']:>16.2f}{replay['written_bytes'] / 1e6:>12.0f}"
                  f"{replay['peak_rss_mb']:>13.0f}", flush=True)
    print("ratio: replay words/s over reading alone; x (read+write): replay time over reading the recording and "
          "writing the same bytes")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
