"""Speed of fcs.correlate_photons beside baselines measured in the same run, as ratios.

10^6 photons of one channel (a telegraph-modulated Poisson stream on the grid of the card's micro-time
bin at 80 MHz, some 10 s long) correlated at ~100 multi-tau lags from 3 ns to 0.1 s:
- photons: correlate_photons on the whole stream (no segments: the curve alone), and again with
  10 segments for the standard errors (each segment correlated too: about twice the work);
- fft (the baseline): np.bincount of the same photons into 1 µs bins and an FFT auto-correlation of
  the trace (all lags at 1 µs, normalised by the overlap);
- tttrlib (PyPI, when installed): its multi-tau photon correlator on the same photons (4 lags a
  cascade from one micro-time bin up to the same longest lag; its own lag placement: a speed
  reference only).

Prints the best of a few repetitions of each, wall and CPU time, and their ratios to the baseline.
These machines are shared: only ratios travel.

    PYTHONPATH=tools python3 bench/photon_correlation_benchmark.py [--photons N] [--repeat R]
"""
import argparse
import time

import numpy as np

from tyvo_tools import fcs
from tyvo_tools.words import micro_times_ns

PERIOD_NS = 12.5
STEP_NS = float(micro_times_ns(np.ones(1), PERIOD_NS)[0])


def photons(count, seed=3, duration_s=10.0, switch_s=1e-4):
    """Arrival times in ns on the micro-time grid; the rate switches between two levels."""
    rng = np.random.default_rng(seed)
    cells = int(duration_s / switch_s) * 10
    state = np.cumsum(rng.random(cells) < 0.1) % 2
    rate = 0.3 + 0.7 * state
    cell = rng.choice(cells, size=count, p=rate / rate.sum())
    times_s = (cell + rng.random(count)) * (duration_s / cells)
    return np.sort(np.floor(times_s * 1e9 / STEP_NS)) * STEP_NS


def timed(function, repeat):
    best = (float("inf"), float("inf"), None)
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        result = function()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        if wall < best[0]:
            best = (wall, cpu, result)
    return best


def fft_correlation(times_ns, bin_ns=1000.0):
    trace = np.bincount((times_ns // bin_ns).astype(np.int64)).astype(np.float64)
    n = len(trace)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(trace, size)
    products = np.fft.irfft(spectrum * np.conj(spectrum), size)[:n]
    mean = trace.mean()
    return products / (n - np.arange(n)) / (mean * mean) - 1.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    times = photons(arguments.photons)
    unit_s = 2 ** 6 * STEP_NS * 1e-9  # ~3 ns: the first level starts there
    lags, widths = fcs.photon_lags(unit_s, 0.1, per_level=4)
    rows = {}
    rows["fft (baseline)"] = timed(lambda: fft_correlation(times), arguments.repeat)
    rows["photons"] = timed(lambda: fcs.correlate_photons(times, lags_s=lags, widths_s=widths, segments=1,
                                                          resolution_s=STEP_NS * 1e-9), arguments.repeat)
    rows["photons, 10 seg"] = timed(lambda: fcs.correlate_photons(times, lags_s=lags, widths_s=widths, segments=10,
                                                                  resolution_s=STEP_NS * 1e-9), arguments.repeat)
    try:
        import tttrlib
    except ImportError:
        tttrlib = None
    if tttrlib is not None:
        stamps = np.rint(times / STEP_NS).astype(np.uint64)
        cascades = int(np.ceil(np.log2(lags[-1] * 1e9 / STEP_NS / 4)))

        def run_tttrlib():
            correlator = tttrlib.Correlator(n_bins=4, n_casc=cascades)
            correlator.set_events(stamps, np.ones(len(stamps)), stamps, np.ones(len(stamps)))
            correlator.run()
            return np.asarray(correlator.correlation)

        rows["tttrlib"] = timed(run_tttrlib, arguments.repeat)
    print(f"{len(times)} photons over {times[-1] * 1e-9:.1f} s, {len(lags)} photon lags "
          f"({lags[0] * 1e9:.1f} ns - {lags[-1] * 1e3:.1f} ms); fft: {int(times[-1] // 1000) + 1} bins of 1 µs")
    base_wall, base_cpu, _ = rows["fft (baseline)"]
    print(f"{'method':<16}{'wall s':>10}{'cpu s':>10}{'wall ratio':>12}{'cpu ratio':>12}")
    for name, (wall, cpu, _) in rows.items():
        print(f"{name:<16}{wall:>10.3f}{cpu:>10.3f}{wall / base_wall:>12.2f}{cpu / base_cpu:>12.2f}")


if __name__ == "__main__":
    main()
