"""Speed of tyvo_tools.decay.fit beside two baselines measured in the same run.

Fits of 256-bin decays at 80 MHz (10^6 photons, lifetimes 0.5, 2 and 6 ns, 0.3 ns response):
3-component reconvolution with a measured response and with a Gaussian one, 1- and 3-component
tail fits; baselines: one scipy least_squares call on a straight line through 256 points, and one
np.convolve of two 256-bin arrays. Each is timed over many calls (wall time and process CPU time,
best of a few repetitions) and reported per call and as a ratio to the least_squares baseline.
These machines are shared: only ratios travel.

    PYTHONPATH=tools python3 bench/decay_fit_benchmark.py [--repeat R] [--fits N]
"""
import argparse
import time

import numpy as np
from scipy import optimize

from tyvo_tools import decay
from tyvo_tools.simulate import simulate_decay

PERIOD_NS = 12.5


def timed(call, count, repeat):
    """Best wall and CPU seconds per call over `repeat` runs of `count` calls."""
    best_wall = best_cpu = float("inf")
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(count):
            call()
        best_wall = min(best_wall, (time.perf_counter() - wall) / count)
        best_cpu = min(best_cpu, (time.process_time() - cpu) / count)
    return best_wall, best_cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--fits", type=int, default=20, help="calls per repetition")
    args = parser.parse_args()

    options = {"period_ns": PERIOD_NS, "irf_delay_ns": 1.5, "irf_fwhm_ns": 0.3, "background": 5.0}
    sample = simulate_decay([0.5, 2.0, 6.0], [0.4, 0.3, 0.3], photons=1_000_000, seed=1, **options)
    scatter = simulate_decay([0.0], photons=1_000_000, seed=2, **options).counts
    bin_ns, period_ns = sample.truth.bin_ns, sample.truth.period_ns

    x = np.linspace(0.0, 1.0, 256)
    line = 2.0 * x + 1.0 + np.random.default_rng(3).normal(0.0, 0.01, 256)
    a, b = sample.counts.astype(np.float64), scatter.astype(np.float64)
    cases = {
        "baseline: least_squares, line": lambda: optimize.least_squares(lambda p: p[0] * x + p[1] - line, [1.0, 0.0]),
        "baseline: np.convolve 256x256": lambda: np.convolve(a, b),
        "3 exp, measured response": lambda: decay.fit(sample.counts, bin_ns, components=3, irf=scatter,
                                                      period_ns=period_ns),
        "3 exp, Gaussian response": lambda: decay.fit(sample.counts, bin_ns, components=3, irf="gaussian",
                                                      period_ns=period_ns),
        "3 exp, tail": lambda: decay.fit(sample.counts, bin_ns, components=3, period_ns=period_ns),
        "1 exp, tail": lambda: decay.fit(sample.counts, bin_ns, components=1, period_ns=period_ns),
    }
    for case in cases.values():  # warm up imports and caches
        case()
    results = {}
    for name, case in cases.items():
        count = args.fits * (50 if name.startswith("baseline: np") else 1)
        results[name] = timed(case, count, args.repeat)
    base_wall, base_cpu = results["baseline: least_squares, line"]
    print(f"{'case':<34}{'wall ms':>10}{'cpu ms':>10}{'wall ratio':>12}{'cpu ratio':>11}")
    for name, (wall, cpu) in results.items():
        print(f"{name:<34}{wall * 1e3:>10.3f}{cpu * 1e3:>10.3f}{wall / base_wall:>12.1f}{cpu / base_cpu:>11.1f}")
    fitted = decay.fit(sample.counts, bin_ns, components=3, irf=scatter, period_ns=period_ns)
    print(f"3 exp, measured response: {fitted}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
