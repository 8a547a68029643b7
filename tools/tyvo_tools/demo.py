"""The project's demonstration: generate a recording and show what it holds."""
import argparse
from pathlib import Path

import numpy as np

from . import decode
from .layouts import layout_for
from .recording import RecordingSpec, write_recording


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path("recordings"), help="folder for the recording")
    args = parser.parse_args(argv)

    spec = RecordingSpec(frequency_mhz=80.0, channels=(0, 1), rates_hz=(2e6, 1e6), lifetimes_ns=(2.5, 4.0),
                         irf_delay_ns=1.0, duration_ms=50.0)
    path = write_recording(args.out / "demo_80MHz.bin", spec)
    words = np.fromfile(path, dtype="<u4")
    layout = layout_for(spec.frequency_mhz, spec.dual)
    macro = decode.macro_times_ns(words, spec.period_ns)

    print(f"recording {path}: {words.size} words, {path.stat().st_size} bytes")
    print(f"laser {spec.frequency_mhz} MHz, period {spec.period_ns} ns, card time {macro[-1] / 1e6:.3f} ms")
    for channel, tau in zip(spec.channels, spec.lifetimes_ns):
        flagged = decode.channel_flags(words, layout, channel)
        micro = decode.micro_times_ns(decode.channel_bins(words[flagged], layout, channel), spec.period_ns)
        rate = flagged.sum() / (macro[-1] * 1e-9)
        # Mean arrival after the response delay estimates the lifetime of a single decay.
        print(f"channel {channel}: {flagged.sum()} photons ({rate / 1e6:.2f} Mcps), "
              f"mean delay {micro.mean() - spec.irf_delay_ns:.3f} ns (lifetime {tau} ns)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
