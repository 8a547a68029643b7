"""FLIM imaging of a large scan recording beside reading the same file in the same run.

A simulated scan (256 × 256 pixels, pixel markers by default) is tiled up to the size asked for (each
copy adds its frames; the stamp roll-over at each seam is a plain wrap). Then, each in a fresh process
on the file warm in the page cache: the baseline reads the recording through the same memory map in
the same chunks and touches every word; the imaging makes the whole scan's images. Printed: words per
second of both, their ratio, each process's peak resident memory, and the time to the first frame.

    python3 bench/flim_imaging.py [--mib 1024] [--markers pixel|line] [--keep]
"""
import argparse
import json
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
sys.path.insert(0, sys.argv[2])
from tyvo_tools.imaging import CHUNK_WORDS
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
sys.path.insert(0, sys.argv[2])
from tyvo_tools.imaging import image_scan
path = sys.argv[1]
first = []
start = time.perf_counter()
image = image_scan(path, on_frame=lambda frame: first or first.append(time.perf_counter() - start))
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "words": image.words, "frames": image.frames,
                  "first_frame_s": first[0] if first else None, "photons": int(image.intensity.sum()),
                  "flyback": int(image.flyback_photons.sum()), "peak_rss_mb": peak_rss_mb()}))
"""


def make_recording(path: Path, mib: int, markers: str) -> dict:
    sys.path.insert(0, str(TOOLS))
    from tyvo_tools.scan_simulation import ScanRegion, ScanSpec, scan_description, scan_words

    spec = ScanSpec(frames=2, lines=256, pixels=256, pixel_dwell_us=10.0, line_flyback_us=50.0,
                    frame_flyback_us=500.0, markers=markers,
                    regions=(ScanRegion(4.0, 4e6), ScanRegion(1.0, 8e6, center=(128, 128), radius=64)))
    words, truth = scan_words(spec)
    copies = max(1, -(-mib * (1 << 20) // words.nbytes))
    with open(path, "wb") as out:
        for _ in range(copies):
            words.tofile(out)
    description = scan_description(spec, words, truth)
    description["scan"]["frames"] = spec.frames * copies
    description["word_count"] = int(words.size) * copies
    Path(str(path) + ".json").write_text(json.dumps(description), encoding="utf-8")
    return {"copies": copies, "frames": spec.frames * copies, "words": int(words.size) * copies}


def run(script: str, path: Path) -> dict:
    out = subprocess.run([sys.executable, "-c", script, str(path), str(TOOLS)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="recording size in MiB (default 1024)")
    parser.add_argument("--markers", choices=("pixel", "line"), default="pixel")
    parser.add_argument("--keep", action="store_true", help="keep the recording (printed path)")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="tyvo-flim-bench-"))
    path = folder / "scan.bin"
    made = make_recording(path, args.mib, args.markers)
    size = path.stat().st_size
    print(f"recording: {path} {size / (1 << 20):.0f} MiB, {made['words']:,} words, {made['frames']} frames of "
          f"256 × 256 pixels, {args.markers} markers")
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
    read = run(READ, path)
    image = run(IMAGE, path)
    read_rate = read["words"] / read["seconds"]
    image_rate = image["words"] / image["seconds"]
    print(f"read:    {read['seconds']:.3f} s, {read_rate / 1e6:.0f} M words/s, peak RSS {read['peak_rss_mb']:.0f} MB")
    print(f"imaging: {image['seconds']:.3f} s, {image_rate / 1e6:.0f} M words/s, peak RSS {image['peak_rss_mb']:.0f} MB"
          f" ({image['frames']} frames, {image['photons']:,} photons in pixels, {image['flyback']:,} fly-back)")
    print(f"ratio imaging / read time: {image['seconds'] / read['seconds']:.2f}")
    print(f"first frame after {image['first_frame_s']:.3f} s of {image['seconds']:.3f} s")
    if not args.keep:
        for file in folder.iterdir():
            file.unlink()
        folder.rmdir()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
