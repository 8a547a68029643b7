"""FLIM imaging of a large scan recording beside reading the same file in the same run.

A simulated scan (256 × 256 pixels, pixel markers by default) is tiled up to the size asked for (each
copy adds its frames; the stamp roll-over at each seam is a plain wrap). Then, each in a fresh process
on the file warm in the page cache and alternating, round by round: the baseline reads the recording
through the same memory map in the same chunks and touches every word; the imaging makes the whole
scan's images with the toolkit's compiled placement ("native") and with its numpy path
(TYVO_TOOLS_NO_NATIVE=1). Printed: words per second of each, the ratio to reading, each process's peak
resident memory, and the time to the first frame.

The toolkit measured is the one `import tyvo_tools` finds (the installed wheel's, which carries the
compiled library), or with --tree this tree's tools/ (numpy only, unless a library was put beside it).

    python3 bench/flim_imaging.py [--mib 1024] [--markers pixel|line] [--rounds 2] [--tree] [--keep]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).parent
TOOLS = HERE.parent / "tools"
PEAK_RSS = (HERE / "peak_rss.py").read_text() + "\n"

READ = PEAK_RSS + r"""
import json, sys, time
import numpy as np
if sys.argv[2]:
    sys.path.insert(0, sys.argv[2])
from tyvo_tools.flim._imaging import CHUNK_WORDS
path = sys.argv[1]
words = np.memmap(path, dtype="<u4", mode="r")
start = time.perf_counter()
total = 0
for offset in range(0, len(words), CHUNK_WORDS):
    chunk = np.array(words[offset:offset + CHUNK_WORDS], dtype=np.uint32)
    total ^= int(np.bitwise_xor.reduce(chunk))
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "words": len(words), "peak_rss_mb": peak_rss_mb()}))
"""

IMAGE = PEAK_RSS + r"""
import json, sys, time
if sys.argv[2]:
    sys.path.insert(0, sys.argv[2])
from tyvo_tools.flim import _native as native
from tyvo_tools.flim import image_scan
path = sys.argv[1]
first = []
start = time.perf_counter()
image = image_scan(path, on_frame=lambda frame: first or first.append(time.perf_counter() - start))
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "words": image.words, "frames": image.frames,
                  "first_frame_s": first[0] if first else None, "photons": int(image.intensity.sum()),
                  "flyback": int(image.flyback_photons.sum()), "peak_rss_mb": peak_rss_mb(),
                  "native": native.scan_placement() is not None, "toolkit": native.__file__}))
"""


def make_recording(path: Path, mib: int, markers: str) -> dict:
    sys.path.insert(0, str(TOOLS))
    from tyvo_tools.simulate import ScanPlan, ScanRegion, scan_description, scan_words

    plan = ScanPlan(frames=2, lines=256, pixels=256, pixel_dwell_us=10.0, line_flyback_us=50.0,
                    frame_flyback_us=500.0, markers=markers,
                    regions=(ScanRegion(4.0, 4e6), ScanRegion(1.0, 8e6, center=(128, 128), radius=64)))
    words, truth = scan_words(plan)
    copies = max(1, -(-mib * (1 << 20) // words.nbytes))
    with open(path, "wb") as out:
        for _ in range(copies):
            words.tofile(out)
    description = scan_description(plan, words, truth)
    description["scan"]["frames"] = plan.frames * copies
    description["word_count"] = int(words.size) * copies
    Path(str(path) + ".json").write_text(json.dumps(description), encoding="utf-8")
    return {"copies": copies, "frames": plan.frames * copies, "words": int(words.size) * copies}


def run(script: str, path: Path, tools: str, numpy_only: bool = False) -> dict:
    env = dict(os.environ)
    env.pop("TYVO_TOOLS_NO_NATIVE", None)
    if numpy_only:
        env["TYVO_TOOLS_NO_NATIVE"] = "1"
    out = subprocess.run([sys.executable, "-c", script, str(path), tools], check=True, capture_output=True,
                         text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="recording size in MiB (default 1024)")
    parser.add_argument("--markers", choices=("pixel", "line"), default="pixel")
    parser.add_argument("--rounds", type=int, default=2, help="rounds of read, native, numpy (default 2)")
    parser.add_argument("--tree", action="store_true", help="measure this tree's tools/, not the installed toolkit")
    parser.add_argument("--keep", action="store_true", help="keep the recording (printed path)")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="tyvo-flim-bench-"))
    path = folder / "scan.bin"
    made = make_recording(path, args.mib, args.markers)
    size = path.stat().st_size
    print(f"recording: {path} {size / (1 << 20):.0f} MiB, {made['words']:,} words, {made['frames']} frames of "
          f"256 × 256 pixels, {args.markers} markers")
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    tools = str(TOOLS) if args.tree else ""
    for round_number in range(1, args.rounds + 1):
        read = run(READ, path, tools)
        read_rate = read["words"] / read["seconds"]
        print(f"round {round_number}")
        print(f"  read:    {read['seconds']:.3f} s, {read_rate / 1e6:.0f} M words/s, "
              f"peak RSS {read['peak_rss_mb']:.0f} MB")
        for name, numpy_only in (("native", False), ("numpy", True)):
            image = run(IMAGE, path, tools, numpy_only)
            if name == "native" and not image["native"]:
                print(f"  native:  not available in {Path(image['toolkit']).parent} (no compiled library)")
                continue
            image_rate = image["words"] / image["seconds"]
            print(f"  {name + ':':8} {image['seconds']:.3f} s, {image_rate / 1e6:.0f} M words/s, "
                  f"{image['seconds'] / read['seconds']:.2f} × the read time, "
                  f"peak RSS {image['peak_rss_mb']:.0f} MB, first frame after {image['first_frame_s']:.3f} s "
                  f"({image['frames']} frames, {image['photons']:,} photons in pixels, {image['flyback']:,} fly-back)")
    print(f"toolkit: {Path(image['toolkit']).parent}")
    if not args.keep:
        for file in folder.iterdir():
            file.unlink()
        folder.rmdir()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
