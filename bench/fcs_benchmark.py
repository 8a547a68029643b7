"""Speed of fluorescence_correlation_spectroscopy beside two baselines measured in the same run.

Two channels of 10^7 bins at bin width 1 (247 lags), pairs (0, 0), (0, 1), (1, 1):
- the module: the whole call, from reading the intensity data file (written beforehand into a
  temporary HOME's data folder) to handing the result to the background writer;
- numpy: per lag, the dot product of the shifted mean-subtracted traces, normalised as the
  definition says (the same curves, summed in BLAS's order instead of one by one);
- multipletau (PyPI): its multiple-tau correlator on the same traces (other lags, coarser at
  long lags; a speed reference only).

Prints the best of a few repetitions of each, their ratios, and the largest relative difference
between numpy's curves and the module's. These machines are shared: only ratios travel.

    PYTHONPATH=build/helper_fcs python3 bench/fcs_benchmark.py [--bins N] [--repeat R]
"""
import argparse
import glob
import json
import os
import struct
import sys
import tempfile
import time

import numpy as np

PAIRS = [(0, 0), (0, 1), (1, 1)]


def fluctuating_traces(bins, seed=7, correlation_bins=50.0, depth=0.5, rate=3.0):
    """Two channels sharing a ±1 telegraph fluctuation of the given correlation time (in bins)."""
    rng = np.random.default_rng(seed)
    switches = rng.random(bins) < 1.0 / (2.0 * correlation_bins)
    state = np.where(np.cumsum(switches) % 2 == 0, 1.0, -1.0)
    mean = rate * (1.0 + depth * state)
    return [rng.poisson(mean).astype(np.uint64) for _ in range(2)]


def write_intensity_file(data_folder, traces):
    header = json.dumps({"channels": [0, 1], "bin_width_micros": 1, "acquisition_time_millis": None,
                         "laser_period_ns": 25.0}, separators=(",", ":")).encode()
    records = np.zeros(len(traces[0]), dtype=[("time_ns", "<f8"), ("counts", "<u4", (2,))])
    records["time_ns"] = np.arange(len(traces[0]), dtype=np.float64) * 1000.0
    records["counts"] = np.stack(traces, axis=1)
    path = os.path.join(data_folder, "intensity-tracing_2024-01-01_10-00-00.bin")
    with open(path, "wb") as out:
        out.write(b"IT02" + struct.pack("<I", len(header)) + header)
        records.tofile(out)


def run_module(home, traces, bins):
    import tyvo_suite
    data = os.path.join(home, ".tyvo-suite", "data")
    write_intensity_file(data, traces)
    return timed(tyvo_suite.fluorescence_correlation_spectroscopy, PAIRS, 1, [0, 1], 1, bins // 1000, False, "")


def stored_calculations(home, count):
    """The stored calculations once all `count` are written (the module writes them in the background)."""
    data = os.path.join(home, ".tyvo-suite", "data")
    deadline = time.monotonic() + 120.0
    while time.monotonic() < deadline:
        paths = glob.glob(os.path.join(data, "fcs_calc_*.json"))
        if len(paths) == count:
            try:
                return [json.load(open(path)) for path in paths]
            except ValueError:
                pass  # one is still being written
        time.sleep(0.05)
    sys.exit("the stored calculations did not appear")


def numpy_curves(traces, lags):
    curves = []
    for first, second in PAIRS:
        a, b = traces[first], traces[second]
        n = len(b)
        mean_a = float(a.sum()) / len(a)
        mean_b = float(b.sum()) / n
        da = a.astype(np.float64) - mean_a
        db = b.astype(np.float64) - mean_b
        c = mean_b * mean_a
        curve = np.zeros(len(lags))
        for i, lag in enumerate(lags):
            if lag < n:
                curve[i] = np.dot(da[:n - lag], db[lag:]) / ((n - lag) * c)
        curves.append(curve)
    return curves


def multipletau_curves(traces):
    import multipletau
    out = []
    for first, second in PAIRS:
        a = traces[first].astype(np.float64)
        if first == second:
            out.append(multipletau.autocorrelate(a, m=16, normalize=True))
        else:
            out.append(multipletau.correlate(a, traces[second].astype(np.float64), m=16, normalize=True))
    return out


def timed(function, *args):
    started = time.perf_counter()
    function(*args)
    return time.perf_counter() - started


def best_of(repeat, run):
    """run() returns the seconds of one repetition."""
    times = [run() for _ in range(repeat)]
    return min(times), times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bins", type=int, default=10**7)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    traces = fluctuating_traces(args.bins)
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home  # read by the module at each call
        os.makedirs(os.path.join(home, ".tyvo-suite", "data"))
        module_best, module_times = best_of(args.repeat, lambda: run_module(home, traces, args.bins))
        stored = stored_calculations(home, args.repeat)[0]
        lags = stored["lag_index"]
        module_curves = {tuple(pair): np.array([np.nan if v is None else v for v in curves[0]])
                         for pair, curves in stored["g2_correlations"]}

        numpy_best, numpy_times = best_of(args.repeat, lambda: timed(numpy_curves, traces, lags))
        reference = numpy_curves(traces, lags)
        try:
            tau_best, tau_times = best_of(args.repeat, lambda: timed(multipletau_curves, traces))
        except ImportError:
            tau_best, tau_times = None, None

    worst = 0.0
    for (pair, expected) in zip(PAIRS, reference):
        got = module_curves[pair]
        nonzero = expected != 0.0
        worst = max(worst, float(np.max(np.abs(got[nonzero] - expected[nonzero]) / np.abs(expected[nonzero]))))

    print(f"{args.bins} bins, 2 channels, {len(lags)} lags, pairs {PAIRS}, best of {args.repeat}")
    print(f"  tyvo_suite.fluorescence_correlation_spectroscopy  {module_best:8.3f} s   "
          f"({', '.join(f'{t:.3f}' for t in module_times)})")
    print(f"  numpy dot product per lag                         {numpy_best:8.3f} s   "
          f"({', '.join(f'{t:.3f}' for t in numpy_times)})   module is {numpy_best / module_best:.2f}x faster")
    if tau_best is not None:
        print(f"  multipletau (m=16)                                {tau_best:8.3f} s   "
              f"({', '.join(f'{t:.3f}' for t in tau_times)})   module is {tau_best / module_best:.2f}x faster")
    else:
        print("  multipletau: not installed (pip install multipletau)")
    print(f"  largest relative difference numpy vs module: {worst:.3g}")


if __name__ == "__main__":
    main()
