"""A whole simulated intensity-tracing acquisition from a large recording.

Writes a recording of at least 2^28 words (1 GiB) with the project's
generator, warms it into the page cache, then in fresh processes:
- baseline: reads the file in the engine's 1 MiB blocks and does nothing else;
- replay: runs start_intensity_tracing in simulation mode (data file on) until End.
Prints words per second for both, their ratio, and each process's peak
resident memory.

    python3 bench/simulated_acquisition.py [--words N] [--keep PATH]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PEAK_RSS = (Path(__file__).parent / "peak_rss.py").read_text() + "\n"

BASELINE = PEAK_RSS + r"""
import json, sys, time
path = sys.argv[1]
buffer = bytearray(1 << 20)
view = memoryview(buffer)
start = time.perf_counter()
total = 0
with open(path, "rb", buffering=0) as stream:
    while True:
        n = stream.readinto(view)
        if not n:
            break
        total += n
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "bytes": total,
                  "peak_rss_mb": peak_rss_mb()}))
"""

REPLAY = PEAK_RSS + r"""
import json, os, sys, time
import tyvo_suite
recording, folder = sys.argv[1], sys.argv[2]
os.environ["HOME"] = folder
config = os.path.join(folder, "fake.txt")
with open(config, "w") as f:
    f.write(recording)
firmware = os.path.join(folder, "fw.tyvo")
with open(firmware, "wb") as f:
    f.write(b"\0\x09")
os.environ["TYVO_FAKE"] = config
rss_before = peak_rss_mb()
start = time.perf_counter()
result = tyvo_suite.start_intensity_tracing([0, 1], 1000, firmware_file=firmware, write_data=True)
messages = 0
while True:
    items = tyvo_suite.pull_from_queue()
    messages += len(items)
    if items and items[-1] == ("end",):
        break
    time.sleep(0.001)
elapsed = time.perf_counter() - start
tyvo_suite.request_stop()
print(json.dumps({"seconds": elapsed, "messages": messages, "rss_before_mb": rss_before,
                  "peak_rss_mb": peak_rss_mb(),
                  "data_bytes": os.path.getsize(result.data_file)}))
"""


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--words", type=int, default=1 << 28)
    parser.add_argument("--keep", type=Path, help="reuse or keep the recording at this path")
    args = parser.parse_args()

    from tyvo_tools.recording import RecordingSpec, write_recording

    with tempfile.TemporaryDirectory() as folder:
        recording = args.keep or Path(folder) / "recording.bin"
        if not recording.exists() or recording.stat().st_size < args.words * 4:
            recording_spec = RecordingSpec(frequency_mhz=40.0, channels=(0, 1), rates_hz=(8e6, 4e6), lifetimes_ns=(3.0, 4.0),
                                 word_count=args.words, markers_hz={"L": 1000.0}, seed=3)
            started = time.perf_counter()
            write_recording(recording, recording_spec)
            print(f"generated {recording} in {time.perf_counter() - started:.1f} s")
        words = recording.stat().st_size // 4
        run(BASELINE, str(recording))  # into the page cache
        baseline = run(BASELINE, str(recording))
        replay = run(REPLAY, str(recording), folder)

    base_rate = words / baseline["seconds"]
    replay_rate = words / replay["seconds"]
    print(f"recording: {words} words ({words * 4 / 2**30:.2f} GiB), page cache warm")
    print(f"baseline (read in 1 MiB blocks): {base_rate / 1e6:8.1f} Mwords/s, peak RSS {baseline['peak_rss_mb']:.0f} MB")
    print(f"simulated acquisition:           {replay_rate / 1e6:8.1f} Mwords/s, peak RSS {replay['peak_rss_mb']:.0f} MB "
          f"(module loaded: {replay['rss_before_mb']:.0f} MB)")
    print(f"ratio to baseline: {replay_rate / base_rate:.3f}; {replay['messages']} messages, "
          f"data file {replay['data_bytes']} bytes")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
