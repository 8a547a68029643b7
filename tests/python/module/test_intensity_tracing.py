"""Intensity tracing replayed from recordings, compared byte for byte with the Python model."""
import math
import os
import struct
from pathlib import Path

import numpy as np
import pytest

import tyvo_suite
from acquisition_items import items_until_end
from intensity_reference import (
    CHANNEL_BITS,
    COARSE_SHIFT,
    MARKER_BITS,
    MacroTime,
    counts_to_ns,
    make_word,
    ns_to_count,
    simulate,
    words_at,
)

ALL_CHANNELS = list(range(8))


@pytest.fixture
def replay(isolated_home, tmp_path, replayed_words):
    """Runs one acquisition over the given words and returns (data bytes, time-tagger bytes, items, result)."""
    firmware = tmp_path / "dummy.tyvo"
    firmware.write_bytes(b"\x00")

    def run(words, channels, bin_width_micros, acquisition_time_millis=None, write_data=True, time_tagger=True,
            **extra):
        replayed_words(words)
        result = tyvo_suite.start_intensity_tracing(
            channels, bin_width_micros, acquisition_time_millis, firmware_file=str(firmware),
            time_tagger=time_tagger, write_data=write_data, **extra)
        items = items_until_end(30.0)
        assert items[-1] == ("end",)
        assert (result.data_file is not None) == write_data
        assert (result.time_tagger_file is not None) == time_tagger
        data = Path(result.data_file).read_bytes() if write_data else None
        tagger = Path(result.time_tagger_file).read_bytes() if time_tagger else None
        return data, tagger, items, result

    return run


def assert_same_bytes(actual, expected, record_size):
    if actual == expected:
        return
    header = 8 + struct.unpack_from("<I", expected, 4)[0]
    first = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    record = (first - header) // record_size if first >= header else None
    shown = slice(first, first + 2 * record_size)
    pytest.fail(f"files differ at byte {first} (record {record}); lengths {len(actual)} vs {len(expected)}; "
                f"actual {actual[shown]!r} expected {expected[shown]!r}")


def check_against_model(replay, words, channels, bin_width_micros, acquisition_time_millis=None, write_data=True,
                        time_tagger=True, **extra):
    data, tagger, items, _ = replay(words, channels, bin_width_micros, acquisition_time_millis, write_data,
                                    time_tagger, **extra)
    model = simulate(words, channels, bin_width_micros, acquisition_time_millis, write_data, time_tagger)
    if write_data:
        assert_same_bytes(data, model[0], 8 + 4 * len(channels))
    if time_tagger:
        assert_same_bytes(tagger, model[1], 9)
    assert items == model[2]
    return model


def data_records(data, n_channels):
    header = 8 + struct.unpack_from("<I", data, 4)[0]
    fmt = struct.Struct("<d" + "I" * n_channels)
    return [(r[0], r[1:]) for r in fmt.iter_unpack(data[header:])]


def tagger_records(tagger):
    header = 8 + struct.unpack_from("<I", tagger, 4)[0]
    return list(struct.iter_unpack("<Bd", tagger[header:]))


def at(ns, channels=(), markers=""):
    return (ns_to_count(ns), channels, markers)


# Hand-built recordings; each comes with a check that the model output really shows the edge case,
# so a model that drifted from the definitions cannot hide it.

def _gap_fillers(model):
    records = data_records(model[0], 2)
    assert records == [(50e3, (0, 0)), (100e3, (2, 1)), (150e3, (0, 0)), (200e3, (0, 0)), (250e3, (0, 0)),
                       (300e3, (0, 1))]


def _repeated_time_at_end(model):
    records = data_records(model[0], 1)
    assert [t for t, _ in records] == [300e3, 600e3, 900e3, 900e3]
    assert sum(c[0] for _, c in records) == 6  # the photons after the last word are not counted
    assert model[2][-2][0][0] == math.floor(counts_to_ns(ns_to_count(1.01e6)))


def _exact_acquisition_time(model):
    assert model[2][-2][0][0] == 51e6
    assert data_records(model[0], 2)[-2:] == [(50e6, (1, 1)), (51e6, (1, 1))]
    assert [code for code, _ in tagger_records(model[1])[-2:]] == [0, 80]


def _duplicates(model):
    records = data_records(model[0], 3)
    assert [sum(c[i] for _, c in records) for i in range(3)] == [6, 6, 3]
    assert [code for code, _ in tagger_records(model[1])].count(1) == 6
    assert sum(item[1][1] for item in model[2][:-1]) == 6


def _marker_order(model):
    codes = [code for code, _ in tagger_records(model[1])]
    assert codes[:5] == [2, 0, 80, 76, 70]
    assert len({t for _, t in tagger_records(model[1])[:5]}) == 1


def _message_per_word(model):
    assert len(model[2]) == 1 + 40
    assert all(counts == (0,) * 8 for (_, counts) in model[2][:-1])


def _wraps(model):
    counts = [8190, 8191, 8192, 8193, 8197, 8197, 8292, 16434, 16434, 24576]
    assert [item[0][0] for item in model[2][:-1]] == [float(math.floor(counts_to_ns(c))) for c in counts]


def _bin_width_one(model):
    times = [t for t, _ in data_records(model[0], 1)]
    assert times == [1000.0 * (i + 1) for i in range(len(times))]
    assert len(times) > 1000


def _single_wide_bin(model):
    assert data_records(model[0], 2) == [(0.0, (10, 10))]


def _no_record_without_end(model):
    assert data_records(model[0], 1) == []


def _burst_words():
    # Two channels at a time every 20 µs, each photon word followed by a marker word with the same stamp.
    events = []
    for i in range(50):
        count = ns_to_count(20e3 * i)
        events += [(count, ALL_CHANNELS[i % 8:i % 8 + 2], ""), (count, (), "PF"[i % 2])]
    return words_at(events)


HAND_CASES = {
    "fillers across gaps": (
        words_at([(100, (0,), ""), (1000, (1,), ""), (5020, (0,), ""), (13020, (1,), "")]),
        {"channels": [0, 1], "bin_width_micros": 50}, _gap_fillers),
    "end within the last bin repeats its time": (
        words_at([at(0.1e6, (0,)), at(0.35e6, (0,)), at(0.55e6, (0,)), at(0.65e6, (0,)), at(0.8e6), at(0.95e6, (0,)),
                  at(1.01e6, (0,)), at(1.05e6, (0,)), at(1.2e6, (0,)), at(1.5e6, (0,))]),
        {"channels": [0], "bin_width_micros": 300, "acquisition_time_millis": 1}, _repeated_time_at_end),
    # 2,048,000 counts are 51 ms exactly: the word that meets the acquisition time is the last one.
    "acquisition time met exactly": (
        words_at([at(0.5e6 * i, ((0,), (3,))[i % 2]) for i in range(1, 102)]
                 + [(2_048_000, (0,), "P"), (2_048_000, (3,), ""), (2_048_100, (0, 3), "")]),
        {"channels": [0, 3], "bin_width_micros": 1000, "acquisition_time_millis": 51}, _exact_acquisition_time),
    "duplicate channels count twice": (
        words_at([(10, (1, 3), ""), (60, (1,), "L"), (110, (0, 3), ""), (160, (1, 3), ""), at(1e6)]),
        {"channels": [1, 1, 3], "bin_width_micros": 1, "acquisition_time_millis": 1}, _duplicates),
    "channel order and markers": (
        words_at([(7, (0, 2), "PLF"), (9, (2,), "P"), (11, (0,), "L"), (13, (), "F"), (15, (1, 3), "PL"),
                  (20, (0, 1, 2, 3, 4, 5, 6, 7), "LF")]),
        {"channels": [2, 0], "bin_width_micros": 1}, _marker_order),
    "no channels: a message per word": (
        words_at([(3 * i, (i % 8,), "PLF"[i % 3] if i % 4 == 0 else "") for i in range(40)]),
        {"channels": [], "bin_width_micros": 2}, _message_per_word),
    "stamp wraps and equal stamps": (
        [make_word(8190, (0,)), make_word(8191, (1,)), make_word(0), make_word(1, (0,), "P"),
         make_word(5, (1,)), make_word(5, (0,)), make_word(100, (), "F"), make_word(50, (0,)),
         make_word(50, (0, 1)), make_word(0, (1,))],
        {"channels": [], "bin_width_micros": 5}, _wraps),
    "bin width 1": (
        words_at([(ns_to_count(1.7e6 * i / 97), (i % 2,), "") for i in range(1, 98)]),
        {"channels": [1], "bin_width_micros": 1}, _bin_width_one),
    "widest bin ends at the acquisition time": (
        words_at([at(100e3 * i, (0, 5)) for i in range(1, 15)]),
        {"channels": [0, 5], "bin_width_micros": 10_000_000, "acquisition_time_millis": 1}, _single_wide_bin),
    "widest bin never closes without an acquisition time": (
        words_at([at(100e3 * i, (0,)) for i in range(1, 15)]),
        {"channels": [0], "bin_width_micros": 10_000_000}, _no_record_without_end),
    "dense bursts, all channels": (
        _burst_words(), {"channels": ALL_CHANNELS, "bin_width_micros": 7}, None),
}


@pytest.mark.parametrize(("words", "config", "check"), HAND_CASES.values(), ids=HAND_CASES.keys())
def test_hand_built_recording_matches_model(replay, words, config, check):
    model = check_against_model(replay, words, **config)
    if check:
        check(model)


def random_words(seed, n, mean_gap, photon_probability, chaotic=False):
    """Words with growing stamps (equal ones, small and near-full-cycle gaps), random flags on all
    eight channels, markers, coarse fields and the unused top bits."""
    rng = np.random.default_rng(seed)
    gaps = rng.geometric(1.0 / mean_gap, n) - 1
    gaps[rng.random(n) < 0.05] = 0
    gaps[rng.random(n) < 0.002] = 8191
    stamps = rng.integers(0, 8192, n) if chaotic else np.cumsum(np.minimum(gaps, 8191)) % 8192
    words = stamps.astype(np.uint64) | (rng.integers(0, 16, n).astype(np.uint64) << COARSE_SHIFT)
    for bit in CHANNEL_BITS:
        words |= (rng.random(n) < photon_probability).astype(np.uint64) << bit
    for _, bit, _ in MARKER_BITS:
        words |= (rng.random(n) < 0.01).astype(np.uint64) << bit
    words |= rng.integers(0, 16, n).astype(np.uint64) << 28
    words[words == 0] = 1 << 28
    return [int(w) for w in words]


BLOCK_WORDS = 1_048_576 // 4

RANDOM_CASES = [
    # seed, words, mean gap, channels, bin width, acquisition time, data, time tagger, other arguments
    (1, 20_000, 400, [0], 10, None, True, True, {}),
    (2, 20_000, 300, [3, 1], 1, 5, True, False, {}),
    (3, 20_000, 1500, ALL_CHANNELS, 37, None, False, True, {}),
    (4, 20_000, 600, [7, 2, 2, 5], 250, 40, True, True, {}),
    (5, 20_000, 1500, [4, 5, 6], 13, None, True, True, {"output_frequency_ms": 1}),
    (6, 20_000, None, [6, 0], 1000, None, True, True, {}),
    # Longer than one replay block; the acquisition time falls in the second block.
    (7, BLOCK_WORDS + 40_000, 40, ALL_CHANNELS, 100, 370, True, True, {}),
    (8, BLOCK_WORDS + 40_000, 40, [1, 6], 1000, None, True, True, {}),
]


@pytest.mark.parametrize(("seed", "n", "mean_gap", "channels", "bin_width", "acquisition", "write_data",
                          "time_tagger", "extra"),
                         RANDOM_CASES, ids=[f"seed{c[0]}" for c in RANDOM_CASES])
def test_random_recording_matches_model(replay, seed, n, mean_gap, channels, bin_width, acquisition, write_data,
                                        time_tagger, extra):
    words = random_words(seed, n, mean_gap or 1, 0.1, chaotic=mean_gap is None)
    model = check_against_model(replay, words, channels, bin_width, acquisition, write_data, time_tagger, **extra)
    # The recordings must be long enough for periodic messages, or to reach the acquisition time;
    # the long one must reach it only in its second block.
    if acquisition is None:
        assert len(model[2]) > 3
    else:
        first_block_end = max(map(MacroTime(), words[:BLOCK_WORDS]))
        assert model[2][-2][0][0] >= acquisition * 1e6 > (first_block_end if n > BLOCK_WORDS else 0)


def files_below(home):
    """The module's files below `home` (its .tyvo-suite folder)."""
    return [os.path.join(d, f) for d, _, files in os.walk(home / ".tyvo-suite") for f in files]


@pytest.mark.parametrize(("channels", "bin_width", "acquisition", "refusal"), [
    ([0], 0, None, "BIN_WIDTH_OUT_OF_RANGE"),
    ([0], 10_000_001, None, "BIN_WIDTH_OUT_OF_RANGE"),
    ([0], 10, 0, "ACQUISITION_TIME_OUT_OF_RANGE"),
    ([0], 10, 1_800_001, "ACQUISITION_TIME_OUT_OF_RANGE"),
    ([0, 8], 10, None, "CHANNEL_OUT_OF_RANGE"),
    ([0], 1, None, None),
    ([0], 10_000_000, None, None),
    ([0], 10, 1, None),
    ([0], 10, 1_800_000, None),
])
def test_argument_limits(replay, isolated_home, tmp_path, monkeypatch, capfd, channels, bin_width, acquisition,
                         refusal):
    if refusal is None:
        check_against_model(replay, words_at([at(30e3 * i, (0,)) for i in range(1, 60)]), channels, bin_width,
                            acquisition)
        return
    config = tmp_path / "fake.txt"
    config.write_text(str(tmp_path / "missing.bin"), encoding="utf-8")
    monkeypatch.setenv("TYVO_FAKE", str(config))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        tyvo_suite.start_intensity_tracing(channels, bin_width, acquisition, str(tmp_path / "dummy.tyvo"),
                                           time_tagger=True, write_bin=True, write_data=True)
    assert str(refused.value) == f'Init("{refusal}")'
    assert capfd.readouterr().out == f'Error creating experiment: Init("{refusal}")\n'
    assert files_below(isolated_home) == []
    assert os.listdir(".") == []
