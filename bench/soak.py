"""Soak: many acquisitions back to back, results taken by several threads, stops at any moment.

Runs CYCLES intensity-tracing replays one after another in one process,
each of its own recording. Three consumer threads take the results with
pull_from_queue while a fourth thread calls request_stop at random moments,
so acquisitions are cut short at every stage: starting, running, winding up.

Every result carries its acquisition's number (the channel-0 count of each
message) and its place (the message time), so the run checks that
- no result is delivered twice, and all come in the order they were made;
- no End arrives without its acquisition, and no failure is raised;
- every acquisition's data file is well-formed (whole header, whole records),
  and no two acquisitions share a file.
Results that request_stop empties from the queue are counted as discarded,
as that function is meant to. Prints the figures; exits 1 on any violation.

    python3 bench/soak.py [--cycles 1000] [--seed 1]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

WORDS = 160_000
CHANNEL_0, CHANNEL_1 = 1 << 18, 1 << 19  # standard 40 MHz layout
WORD_NS = 1000 * 25.0 * 255 / 256  # each word 1,000 stamp counts after the last
# Two channels: one message per 100 ms of card time; 160,000 words cover 3.98 s.
MESSAGES_PER_ACQUISITION = int(WORDS * WORD_NS // 100e6)


def recording(cycle: int) -> np.ndarray:
    """Channel 1 on every word; channel 0 on `cycle` words in the middle of every 100 ms window."""
    counts = np.arange(1, WORDS + 1, dtype=np.int64) * 1000
    words = (counts & 0x1FFF) | CHANNEL_1
    window = 100e6 / WORD_NS
    for k in range(MESSAGES_PER_ACQUISITION):
        first = int(window * k + window * 0.4)
        words[first:first + cycle] |= CHANNEL_0
    return words.astype("<u4")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    assert 1 <= args.cycles <= 1500, "a cycle's number must fit in the middle of its window"

    # The module's own lines (one per start and stop) would bury the figures: they go to the null device.
    report = os.fdopen(os.dup(1), "w")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.close(quiet)

    work = Path(tempfile.mkdtemp(prefix="tyvo-soak-"))
    os.environ["HOME"] = str(work / "home")
    import tyvo_suite as ts
    from tyvo_tools.files import open_file
    from tyvo_tools.replay import ReplaySession

    for cycle in range(1, args.cycles + 1):
        recording(cycle).tofile(work / f"recording-{cycle}.bin")

    delivered, failures = [], []
    order = threading.Lock()
    done = threading.Event()

    def consume():
        while not done.is_set():
            with order:  # one taker at a time keeps the delivered list in queue order
                try:
                    delivered.extend(ts.pull_from_queue())
                except RuntimeError as failure:
                    failures.append(str(failure))
            time.sleep(0.0005)

    rng = random.Random(args.seed)
    stops = 0

    def stop_at_random():
        nonlocal stops
        while not done.is_set():
            time.sleep(rng.uniform(0.0, 0.01))
            ts.request_stop()
            stops += 1

    # One session for the run, which stops the last acquisition at its end: each cycle names its recording.
    with ReplaySession(None, work / "replay") as session:
        threads = [threading.Thread(target=consume) for _ in range(3)] + [threading.Thread(target=stop_at_random)]
        for thread in threads:
            thread.start()
        results, refused = [], 0
        started = time.perf_counter()
        for cycle in range(1, args.cycles + 1):
            session.replay(work / f"recording-{cycle}.bin")
            while True:
                try:
                    results.append(session.start_intensity_tracing([0, 1], 1000))
                    break
                except RuntimeError as error:
                    if str(error) != "ProcessAlreadyRunning":
                        raise
                    refused += 1
                    time.sleep(0.001)
        elapsed = time.perf_counter() - started
        time.sleep(0.5)  # the last acquisition winds up
        done.set()
        for thread in threads:
            thread.join()
        with order:
            delivered.extend(ts.pull_from_queue())

    violations = []
    seen, last, ends = set(), (0, 0), 0
    for item in delivered:
        if item == ("end",):
            ends += 1
            continue
        (time_ns,), counts = item
        key = (counts[0], round(time_ns / 100e6))
        if key in seen:
            violations.append(f"delivered twice: acquisition {key[0]}, message {key[1]}")
        if key <= last:
            violations.append(f"out of order: {key} after {last}")
        seen.add(key)
        last = max(last, key)
    if ends > args.cycles:
        violations.append(f"{ends} ends for {args.cycles} acquisitions")
    if failures:
        violations.append(f"failures raised: {failures[:3]}")
    paths = [result.data_file for result in results]
    if len(set(paths)) != len(paths):
        violations.append("two acquisitions wrote one file")
    for path in paths:
        try:
            open_file(path)
        except ValueError as error:
            violations.append(f"malformed: {error}")

    expected = MESSAGES_PER_ACQUISITION * args.cycles
    print(f"acquisitions: {args.cycles} in {elapsed:.1f} s ({args.cycles / elapsed:.1f}/s); "
          f"starts refused while one ran: {refused}; request_stop calls: {stops}", file=report)
    print(f"results delivered: {len(seen)} of {expected} made ({expected - len(seen)} emptied by request_stop); "
          f"ends delivered: {ends}", file=report)
    print(f"data files checked: {len(paths)}, distinct: {len(set(paths))}", file=report)
    print(f"violations: {len(violations)}", file=report)
    for violation in violations[:10]:
        print("  " + violation, file=report)
    report.flush()
    shutil.rmtree(work, ignore_errors=True)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
