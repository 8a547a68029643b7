"""Runs a benchmark program and prints words per second beside its baseline (the first benchmark)."""
import json
import subprocess
import sys
import tempfile
from pathlib import Path


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/cpp/bench/decode_benchmark"
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        # The report goes to a file: the program's own output may interleave with it.
        subprocess.run([binary, f"--benchmark_out={report.name}", "--benchmark_out_format=json",
                        "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        output = Path(report.name).read_text()
    rates = {b["run_name"]: b["items_per_second"] for b in json.loads(output)["benchmarks"]
             if b.get("aggregate_name") == "median"}
    baseline = next(iter(rates.values()))
    print(f"{'benchmark':<28}{'Mwords/s (median of 5)':>24}{'ratio to baseline':>20}")
    for name, rate in rates.items():
        if rate < 1e6:  # items that are not words, such as closed bins: their cost each
            print(f"{name:<28}{1e6 / rate:>20.2f} us each")
        else:
            print(f"{name:<28}{rate / 1e6:>24.1f}{rate / baseline:>20.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
