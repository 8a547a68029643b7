"""fcs.correlate of binned counts beside the field's usual ways of computing the same curves, in one run.

Two comparisons, alternating round by round, each timed in CPU time (time.process_time, all threads of
the process) beside wall time:

* multi-tau (m = 16, 10 segments for the standard errors) on 10^8 Poisson bins against
  multipletau.autocorrelate of the same trace as float64 (no standard errors);
* the module's lag set (247 lags at 1 µs bins, 10 segments) on 10^7 bins against a numpy FFT correlation
  of the same trace (rfft / irfft of the mean-subtracted trace, zero-padded to a power of two), read at
  the same lags.

Then the peak resident memory of fcs.correlate alone, each case in a fresh process: the growth of VmHWM
over the process's peak after making the trace, per bin (the int64 trace itself takes 8 B per bin).
Printed: seconds, the ratios (baseline / toolkit), memory per bin and the largest |ΔG| against the
baselines.

The toolkit measured is the one `import tyvo_tools` finds (the installed wheel's, which carries the
compiled library), or with --tree this tree's tools/ (numpy only, unless a library was put beside it).

    python3 bench/fcs_toolkit_benchmark.py [--rounds 2] [--multi-tau-bins 100000000] [--module-bins 10000000]
                                           [--tree]
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).parent
TOOLS = HERE.parent / "tools"
PEAK_RSS = (HERE / "peak_rss.py").read_text() + "\n"

MEMORY = PEAK_RSS + r"""
import json, sys
import numpy as np
if sys.argv[3]:
    sys.path.insert(0, sys.argv[3])
from tyvo_tools.fcs import correlate
bins = int(sys.argv[2])
trace = np.random.default_rng(1).poisson(2.0, bins)
before = peak_rss_mb()
if sys.argv[1] == "module":
    correlate(trace, bin_s=1e-6, lags="module")
else:
    correlate(trace, bin_s=1e-6, m=16)
print(json.dumps({"before_mb": before, "peak_mb": peak_rss_mb()}))
"""


def timed(call: Callable[[], Any]) -> tuple[float, float, Any]:
    cpu, wall = time.process_time(), time.perf_counter()
    result = call()
    return time.process_time() - cpu, time.perf_counter() - wall, result


def fft_correlation(trace: "np.ndarray[Any, Any]", lags: "np.ndarray[Any, Any]") -> "np.ndarray[Any, Any]":
    """G at the lags from the full linear correlation of the mean-subtracted trace, by FFT."""
    n = len(trace)
    mean = float(trace.mean())
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(trace - mean, size)
    products = np.fft.irfft(spectrum * spectrum.conj(), size)[:n]
    reached = lags < n
    g = np.full(len(lags), np.nan)
    g[reached] = products[lags[reached]] / ((n - lags[reached]) * mean * mean)
    return g


def report(name: str, toolkit: list[tuple[float, float]], baseline: list[tuple[float, float]]) -> None:
    best_toolkit = [min(t[i] for t in toolkit) for i in (0, 1)]
    best_baseline = [min(t[i] for t in baseline) for i in (0, 1)]
    ratios = [best_baseline[i] / best_toolkit[i] for i in (0, 1)]
    print(f"{name:<52}{best_toolkit[0]:>9.3f}{best_toolkit[1]:>9.3f}{best_baseline[0]:>10.3f}"
          f"{best_baseline[1]:>10.3f}{ratios[0]:>9.1f}{ratios[1]:>9.1f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--multi-tau-bins", type=int, default=100_000_000)
    parser.add_argument("--module-bins", type=int, default=10_000_000)
    parser.add_argument("--tree", action="store_true", help="measure this tree's tools/ (numpy only)")
    args = parser.parse_args()
    if args.tree:
        sys.path.insert(0, str(TOOLS))
    import multipletau

    from tyvo_tools.fcs import _native, correlate, module_lag_bins

    library = _native.lag_sums_library()
    print(f"toolkit: {Path(_native.__file__).parent}; compiled lag sums: "
          f"{'none' if library is None else library.path.name}"
          f"{', AVX2' if library is not None and library.usable(_native.AVX2) else ''}")
    rng = np.random.default_rng(1)
    long_trace = rng.poisson(2.0, args.multi_tau_bins)
    module_trace = long_trace[:args.module_bins]
    lags = module_lag_bins(1)
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in ("mt", "mtb", "mod", "fft")}
    worst = {"multi-tau vs multipletau": 0.0, "module lags vs FFT": 0.0}
    for _ in range(args.rounds):
        cpu, wall, curve = timed(lambda: correlate(long_trace, bin_s=1e-6, m=16))
        times["mt"].append((cpu, wall))
        # multipletau takes the counts as they are and makes its own float64 copy (0.8 GB at 10^8 bins).
        cpu, wall, expected = timed(
            lambda: multipletau.autocorrelate(long_trace, m=16, normalize=True, dtype=np.float64))
        times["mtb"].append((cpu, wall))
        worst["multi-tau vs multipletau"] = float(np.max(np.abs(curve.g - expected[:, 1])))
        cpu, wall, curve = timed(lambda: correlate(module_trace, bin_s=1e-6, lags="module"))
        times["mod"].append((cpu, wall))
        cpu, wall, fft_g = timed(lambda: fft_correlation(module_trace, lags))
        times["fft"].append((cpu, wall))
        worst["module lags vs FFT"] = float(np.nanmax(np.abs(curve.g - fft_g)))

    print(f"\n{'best of ' + str(args.rounds) + ' rounds, seconds':<52}{'cpu':>9}{'wall':>9}{'base cpu':>10}"
          f"{'base wall':>10}{'x cpu':>9}{'x wall':>9}")
    report(f"multi-tau, {args.multi_tau_bins:.0e} bins / multipletau", times["mt"], times["mtb"])
    report(f"module lags, {args.module_bins:.0e} bins / numpy FFT", times["mod"], times["fft"])
    for name, value in worst.items():
        print(f"max |ΔG| {name}: {value:.2e}")

    tools = str(TOOLS) if args.tree else ""
    env = dict(os.environ)
    for case, bins in (("multi-tau", args.multi_tau_bins), ("module", args.module_bins)):
        output = subprocess.run([sys.executable, "-c", MEMORY, case, str(bins), tools], check=True,
                                capture_output=True, text=True, env=env).stdout
        peak = json.loads(output)
        grown = (peak["peak_mb"] - peak["before_mb"]) * 2 ** 20 / bins
        print(f"peak memory of fcs.correlate, {case}, {bins:.0e} bins: {grown:.2f} B per bin over the "
              f"int64 trace ({peak['peak_mb'] * 2 ** 20 / bins:.2f} B per bin with it and the interpreter)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
