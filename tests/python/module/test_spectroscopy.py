"""Spectroscopy replayed from recordings, compared byte for byte with the Python model: data, phasors and
time-tagger files, calibration and pointer files, printed filler times and queue items."""
import json
import math
import os
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np
import pytest

import tyvo_suite
from acquisition_items import items_until_end
from spectroscopy_reference import (
    LAYOUTS,
    Refused,
    laser_period_ns,
    layout_for,
    make_word,
    raw_phasor,
    reference_phasors,
    simulate,
    words_at,
)
from tyvo_tools.simulate import RecordingPlan, generate_words

BLOCK_WORDS = 1_048_576 // 4


@dataclass
class Run:
    data: bytes
    phasors: Optional[bytes]
    phasors_path: Optional[str]
    tagger: Optional[bytes]
    calibration: Optional[str]
    pid: Optional[str]
    printed: list
    items: list
    result: object


@pytest.fixture
def replay(isolated_home, tmp_path, replayed_words, capfd):
    """Runs one acquisition over the given words; `reference_text` becomes the reference file."""
    firmware = tmp_path / "dummy.tyvo"
    firmware.write_bytes(b"\x00")

    def run(words, channels, bin_width_micros, frequency_mhz, reference_text=None, time_tagger=True, **kwargs):
        home = replayed_words(words)
        if reference_text is not None:
            reference = tmp_path / f"reference_{home.name}.json"
            reference.write_text(reference_text, encoding="utf-8")
            kwargs["reference_file"] = str(reference)
        Path(".pid").unlink(missing_ok=True)
        capfd.readouterr()

        result = tyvo_suite.start_spectroscopy(channels, bin_width_micros, frequency_mhz, str(firmware),
                                               time_tagger=time_tagger, **kwargs)
        items = items_until_end(30.0)
        assert items[-1] == ("end",)
        printed = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Normalized time: ")]

        phasor_files = sorted((home / ".tyvo-suite" / "data").glob("spectroscopy-phasors_*.bin"))
        assert len(phasor_files) == (1 if reference_text is not None else 0)
        assert (result.time_tagger_file is not None) == bool(time_tagger)
        calibration = Path(result.data_file + ".calibration.json")
        return Run(data=Path(result.data_file).read_bytes(),
                   phasors=phasor_files[0].read_bytes() if phasor_files else None,
                   phasors_path=str(phasor_files[0]) if phasor_files else None,
                   tagger=Path(result.time_tagger_file).read_bytes() if time_tagger else None,
                   calibration=calibration.read_text(encoding="utf-8") if calibration.exists() else None,
                   pid=Path(".pid").read_text(encoding="utf-8") if Path(".pid").exists() else None,
                   printed=printed, items=items, result=result)

    return run


def assert_same_bytes(actual, expected, record_size, what):
    if actual == expected:
        return
    header = 8 + struct.unpack_from("<I", expected, 4)[0]
    first = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    record = (first - header) // record_size if first >= header else None
    shown = slice(first, first + 48)
    pytest.fail(f"{what} files differ at byte {first} (record {record}); lengths {len(actual)} vs {len(expected)}; "
                f"actual {actual[shown]!r} expected {expected[shown]!r}")


def check_against_model(replay, words, channels, bin_width_micros, frequency_mhz, acquisition_time_millis=None,
                        time_tagger=True, tau_ns=None, reference_text=None, harmonics=None, **extra):
    run = replay(words, channels, bin_width_micros, frequency_mhz, reference_text=reference_text,
                 time_tagger=time_tagger, acquisition_time_millis=acquisition_time_millis, tau_ns=tau_ns,
                 harmonics=harmonics, **extra)
    model = simulate(words, channels, bin_width_micros, frequency_mhz, acquisition_time_millis, time_tagger, tau_ns,
                     reference_text, harmonics, data_path=run.result.data_file, phasors_path=run.phasors_path)
    assert_same_bytes(run.data, model.data, 8 + 1024 * len(channels), "data")
    if reference_text is not None:
        assert_same_bytes(run.phasors, model.phasors, 32, "phasors")
    if time_tagger:
        assert_same_bytes(run.tagger, model.tagger, 17, "time-tagger")
    assert run.calibration == model.calibration
    assert run.pid == model.pid
    assert run.printed == model.printed
    assert run.items == model.items
    assert repr(run.items) == repr(model.items)  # also tells 0.0 from -0.0
    return model


# Recordings.

def stamp_count(ns, frequency_mhz):
    """The first absolute stamp count whose time is at or after `ns`."""
    return math.ceil(ns / (laser_period_ns(frequency_mhz) * 0.99609375))


def at(ns, frequency_mhz, **fields):
    return stamp_count(ns, frequency_mhz), fields


def random_words(seed, n, layout, mean_gap, photon_probability=0.2):
    """Words with growing stamps (equal ones, small and near-full-cycle gaps), every bit above the stamp at
    random, then the layout's flags redrawn: photons with `photon_probability`, markers rarely."""
    rng = np.random.default_rng(seed)
    gaps = rng.geometric(1.0 / mean_gap, n) - 1
    gaps[rng.random(n) < 0.05] = 0
    gaps[rng.random(n) < 0.002] = 8191
    stamps = np.cumsum(np.minimum(gaps, 8191)) % 8192
    words = stamps.astype(np.uint64) | (rng.integers(0, 1 << 18, n).astype(np.uint64) << 14)
    for bit in layout.channel_bits:
        if bit is not None:
            words &= ~np.uint64(1 << bit)
            words |= (rng.random(n) < photon_probability).astype(np.uint64) << np.uint64(bit)
    for bit in layout.marker_bits.values():
        words &= ~np.uint64(1 << bit)
        words |= (rng.random(n) < 0.03).astype(np.uint64) << np.uint64(bit)
    words[words == 0] = 1 << 31
    return [int(w) for w in words]


def decay_words(frequency_mhz, channels, rates_hz, duration_ms=None, word_count=None, dual=False, seed=1):
    """A measurement of single-exponential decays, so that phasors and calibrations are meaningful."""
    recording_plan = RecordingPlan(frequency_mhz=frequency_mhz, channels=tuple(channels), rates_hz=tuple(rates_hz),
                         lifetimes_ns=tuple(2.0 + i for i in range(len(channels))), duration_ms=duration_ms or 0.0,
                         word_count=word_count, dual=dual, markers_hz={"P": 2e3, "L": 300.0, "F": 40.0}, seed=seed)
    return [int(w) for w in generate_words(recording_plan)]


def reference_text(calibrations, harmonics=None):
    return json.dumps({"harmonics": len(calibrations[0]) if harmonics is None else harmonics,
                       "calibrations": calibrations, "channels": "not read"})


def histogram_sums(model):
    return [sum(sum(h[i]) for _, h in model.data_records) for i in range(len(model.data_records[0][1]))]


# Hand-built recordings; each comes with a check that the model output really shows the edge case.

S80 = LAYOUTS[(80.0, False)]
D80 = LAYOUTS[(80.0, True)]


def _fillers(model):
    assert [t for t, _ in model.data_records] == [10e3 * i for i in range(1, 10)]
    assert model.printed == ["Normalized time: 20000", "Normalized time: 30000", "Normalized time: 60000",
                             "Normalized time: 70000"]
    assert histogram_sums(model) == [4, 3]


def _ends_within_last_bin(model):
    assert [t for t, _ in model.data_records] == [300e3, 600e3, 900e3, 900e3]
    assert histogram_sums(model) == [6]  # the photons after the last word are not counted
    assert model.items[-2][1][0] >= 1e6


def _exact_times(model):
    # Stamp counts of 25 ns exactly: a word on the bin edge does not close the bin, one at the emission
    # interval emits, one at the acquisition time is the last.
    assert model.data_records[0][0] == 500e3
    assert histogram_sums(model) == [5]
    assert sum(model.data_records[0][1][0]) == 3
    assert [item[1][0] for item in model.items[:-1]] == [50e6, 75e6]


def _dual_bins(model):
    # Channel 0 reads the first coarse field, channel 1 the second (so do the markers, in the time tagger).
    assert model.dual
    first, second = (np.nonzero(np.sum([h[i] for _, h in model.data_records], axis=0))[0].tolist() for i in range(2))
    assert first == [250]
    assert second == [2]


def _no_bin_closed(model):
    assert model.data_records == []
    assert "[\n        0.0,\n        0.0\n      ]" in model.calibration


def _empty_bin_nan(model):
    assert any(math.isnan(value) for entry in model.calibrations for pair in entry for value in pair)
    assert "null" in model.calibration


HAND_CASES = {
    "fillers across empty bins": (
        words_at(S80, [at(3e3, 80.0, channels=(2,)), at(7e3, 80.0, channels=(5,)), at(12e3, 80.0, channels=(2, 5)),
                       at(47e3, 80.0, channels=(2,), markers="L"), at(51e3, 80.0, channels=(5,)),
                       at(88e3, 80.0, channels=(2,)), at(99e3, 80.0, markers="PF")]),
        {"channels": [2, 5], "bin_width_micros": 10, "frequency_mhz": 80.0}, _fillers),
    "completes at the acquisition time within a block": (
        words_at(S80, [at(ns, 80.0, channels=(4,)) for ns in (0.1e6, 0.35e6, 0.55e6, 0.65e6, 0.95e6, 1.01e6, 1.05e6,
                                                              1.2e6, 1.5e6)]),
        {"channels": [4], "bin_width_micros": 300, "frequency_mhz": 80.0, "acquisition_time_millis": 1},
        _ends_within_last_bin),
    "bin edge, emission and acquisition time met exactly": (
        words_at(LAYOUTS[(40.0, False)], [(count, {"channels": (2,)}) for count in (
            5_000, 20_000, 25_000, 2_000_000, 3_000_000, 3_000_005, 3_100_000)]),
        {"channels": [2], "bin_width_micros": 500, "frequency_mhz": 39.84375, "acquisition_time_millis": 75},
        _exact_times),
    "dual 80: channel 1 and markers read the second coarse field": (
        [make_word(D80, 5 + 256 * i, channels=(0, 1), markers="PLF"[i % 3], coarse=31, coarse_second=0)
         for i in range(1, 60)],
        {"channels": [0, 1], "bin_width_micros": 1, "frequency_mhz": 80.0}, _dual_bins),
    "calibration without a closed bin": (
        [make_word(D80, 10 * i, channels=(1,)) for i in range(1, 50)],
        {"channels": [1], "bin_width_micros": 100, "frequency_mhz": 80.0, "tau_ns": 3.0, "harmonics": 2},
        _no_bin_closed),
    "calibration of an empty last bin": (
        words_at(S80, [at(3e3 * i, 80.0, channels=(6,) if i < 20 else (0,)) for i in range(1, 25)]),
        {"channels": [0, 6], "bin_width_micros": 5, "frequency_mhz": 80.0, "tau_ns": 1.5, "acquisition_time_millis": 1},
        _empty_bin_nan),
}


@pytest.mark.parametrize(("words", "config", "check"), HAND_CASES.values(), ids=HAND_CASES.keys())
def test_hand_built_recording_matches_model(replay, words, config, check):
    check(check_against_model(replay, words, **config))


RANDOM_CASES = [
    # seed, words, frequency, channels, bin width, mean stamp gap, dual expected, other arguments
    (1, 12_000, 80.0, [0], 200, 800, True, {}),
    (2, 12_000, 80.0, [1], 50, 800, True, {}),
    (3, 12_000, 80.0, [0, 1], 1000, 1000, True, {"acquisition_time_millis": 120}),
    (4, 12_000, 40.0, [0, 1], 37, 1000, True, {}),
    (5, 12_000, 40.0, [1], 500, 600, True, {}),
    (6, 12_000, 79.0, [0, 1], 250, 2000, True, {}),
    (7, 12_000, 60.0, [0], 100, 600, True, {}),  # a tie: decoded at 40 MHz, timed at 60
    (8, 12_000, 80.0, [1, 0], 250, 2000, False, {}),
    (9, 12_000, 80.0, [0, 2], 250, 2000, False, {"write_data": False}),
    (10, 12_000, 80.0, [0, 1, 2], 400, 2500, False, {}),
    (11, 12_000, 25.0, [0, 1], 250, 500, False, {}),
    (12, 12_000, 10.0, [7, 0, 3, 3, 5], 2000, 800, False, {}),
    (13, 12_000, 40.0, [4, 6], 10_000_000, 1000, False, {"time_tagger": False, "acquisition_time_millis": 150}),
]


@pytest.mark.parametrize(("seed", "n", "frequency", "channels", "bin_width", "mean_gap", "dual", "extra"), RANDOM_CASES,
                         ids=[f"{c[2]:g}MHz-{c[3]}" for c in RANDOM_CASES])
def test_layouts_and_channel_lists_match_model(replay, seed, n, frequency, channels, bin_width, mean_gap, dual,
                                               extra):
    words = random_words(seed, n, layout_for(frequency, dual), mean_gap)
    model = check_against_model(replay, words, channels, bin_width, frequency, **extra)
    assert model.dual == dual
    assert len(model.items) > 2 * len(channels)  # several emissions


def _emission_order(model, channels, harmonics, ends_at_limit, empty_bins=False):
    """Harmonic 1 follows each histogram message; the other harmonics come once, at the end. An empty bin
    histogram gives the point (0, 0)."""
    items = model.items[:-1]
    live = [i for i, item in enumerate(items) if len(item) == 3]
    assert len(live) >= 2 * len(channels)
    for i in live:
        assert items[i + 1][:3] == (("sp_phasors",), items[i][0], (1,))
    tail = [item[1:3] for item in items[live[-1] + 2:]]
    expected = [((c,), (k,)) for c in channels for k in range(1 if not ends_at_limit else 2, harmonics + 1)]
    assert tail == expected
    points = [point for item in items if len(item) == 4 for point in item[3]]
    assert ((0.0, 0.0) in points) == empty_bins
    assert any(g != 0.0 for g, _ in points)


def _calibration_is_raw_phasor(model):
    last = model.data_records[-1][1][0]
    assert model.calibrations[0] == [raw_phasor(last, k) for k in (1, 2, 3)]


def _element_pairs(model):
    # Harmonics 1 and 2 get the pair (0, 0), so their modulation is divided by zero; 3 and 4 get (1, 2).
    values = {k: [v for _, _, h, g, s in model.phasor_records if h == k for v in (g, s)] for k in (1, 2, 3, 4)}
    assert all(any(map(math.isinf, values[k])) for k in (1, 2))
    assert all(values[k] and all(map(math.isfinite, values[k])) for k in (3, 4))


PHASOR_CASES = {
    "calibration, one harmonic": (
        lambda: decay_words(80.0, [0, 1], [2e5, 1e5], duration_ms=120, dual=True),
        {"channels": [0, 1], "bin_width_micros": 10_000, "frequency_mhz": 80.0, "tau_ns": 2.5}, None),
    "calibration, two harmonics, acquisition time": (
        lambda: decay_words(40.0, [3], [3e5], duration_ms=90),
        {"channels": [3], "bin_width_micros": 7_000, "frequency_mhz": 40.0, "tau_ns": 4.0, "harmonics": 2,
         "acquisition_time_millis": 60}, None),
    "calibration with tau 0": (
        lambda: decay_words(80.0, [2], [3e5], duration_ms=30),
        {"channels": [2], "bin_width_micros": 3_000, "frequency_mhz": 80.0, "tau_ns": 0.0, "harmonics": 3},
        _calibration_is_raw_phasor),
    "reference, two harmonics, ends at end of file": (
        lambda: decay_words(40.0, [0, 1], [4e4, 100.0], duration_ms=1_800, dual=True),
        {"channels": [0, 1], "bin_width_micros": 5_000, "frequency_mhz": 40.0, "harmonics": 2,
         "reference_text": reference_text([[[0.3, 0.9], [0.5, 0.8]], [[-0.2, 1.1], [0.1, 0.7]]])},
        lambda model: _emission_order(model, [0, 1], 2, ends_at_limit=False, empty_bins=True)),
    "reference, two harmonics, ends at the acquisition time": (
        lambda: decay_words(80.0, [2], [5e4], duration_ms=1_000),
        {"channels": [2], "bin_width_micros": 10_000, "frequency_mhz": 80.0, "harmonics": 2,
         "acquisition_time_millis": 700, "reference_text": reference_text([[[1.0, 0.5], [2.0, 0.25]]])},
        lambda model: _emission_order(model, [2], 2, ends_at_limit=True)),
    "reference and calibration together": (
        lambda: decay_words(40.0, [1], [6e4], duration_ms=700, dual=True),
        {"channels": [1], "bin_width_micros": 25_000, "frequency_mhz": 40.0, "tau_ns": 3.0,
         "reference_text": reference_text([[[0.1, 0.95]]])}, None),
    "reference elements that are not pairs of numbers": (
        lambda: decay_words(80.0, [5], [3e5], duration_ms=20),
        {"channels": [5], "bin_width_micros": 2_000, "frequency_mhz": 80.0, "harmonics": 4,
         "reference_text": reference_text([[["a", 1], [0.5], [1, 2], [1.0, 2.0, 3.0]]])}, _element_pairs),
}


@pytest.mark.parametrize(("make_words", "config", "check"), PHASOR_CASES.values(), ids=PHASOR_CASES.keys())
def test_phasors_and_calibration_match_model(replay, make_words, config, check):
    model = check_against_model(replay, make_words(), **config)
    if check:
        check(model)


def test_recording_longer_than_a_replay_block(replay):
    words = decay_words(80.0, [0, 1], [1e5, 8e4], word_count=BLOCK_WORDS + 30_000, dual=True, seed=7)
    model = check_against_model(replay, words, [0, 1], 1_000, 80.0, tau_ns=2.0,
                                reference_text=reference_text([[[0.2, 0.9]], [[0.1, 1.0]]]))
    assert len(words) > BLOCK_WORDS
    assert len(model.items) > 5


def test_calibration_serves_as_reference(replay):
    """A calibration applied to the very recording it was measured on puts the last bin on the reference
    phasor of the lifetime."""
    words = decay_words(80.0, [0, 1], [3e5, 2e5], duration_ms=40, dual=True, seed=11)
    calibration = replay(words, [0, 1], 4_000, 80.0, tau_ns=2.5, harmonics=2).calibration
    model = check_against_model(replay, words, [0, 1], 4_000, 80.0, harmonics=2, reference_text=calibration)
    last = max(t for t, *_ in model.phasor_records)
    expected = reference_phasors(2.5, laser_period_ns(80.0), 2)
    for _, _channel, k, g, s in (r for r in model.phasor_records if r[0] == last):
        phi, m = expected[k - 1]
        assert g == pytest.approx(m * math.cos(phi), abs=1e-12)
        assert s == pytest.approx(m * math.sin(phi), abs=1e-12)


# Refusals.

def files_below(home):
    """The module's files below `home` (its .tyvo-suite folder), as paths relative to it with "/"."""
    return sorted(Path(d, f).relative_to(home).as_posix() for d, _, files in os.walk(home / ".tyvo-suite")
                  for f in files)


def attempt(tmp_path, monkeypatch, capfd, channels, bin_width, frequency, **kwargs):
    config = tmp_path / "fake.txt"
    config.write_text(str(tmp_path / "missing.bin"), encoding="utf-8")
    monkeypatch.setenv("TYVO_FAKE", str(config))
    firmware = tmp_path / "dummy.tyvo"
    firmware.write_bytes(b"\x00")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        tyvo_suite.start_spectroscopy(channels, bin_width, frequency, str(firmware), time_tagger=True,
                                      write_bin=True, **kwargs)
    return str(refused.value), capfd.readouterr().out


@pytest.mark.parametrize(("channels", "bin_width", "frequency", "kwargs", "code"), [
    ([0], 0, 80.0, {}, "BIN_WIDTH_OUT_OF_RANGE"),
    ([0], 10_000_001, 80.0, {}, "BIN_WIDTH_OUT_OF_RANGE"),
    ([0], 10, 80.0, {"acquisition_time_millis": 0}, "ACQUISITION_TIME_OUT_OF_RANGE"),
    ([0], 10, 80.0, {"acquisition_time_millis": 1_800_001}, "ACQUISITION_TIME_OUT_OF_RANGE"),
    ([0, 8], 10, 80.0, {}, "CHANNEL_OUT_OF_RANGE"),
    ([0], 10, 0.0, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, -40.0, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, math.nan, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, math.inf, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, 1e-9, {}, "FREQUENCY_OUT_OF_RANGE"),  # one word would span billions of bins
    ([0], 10, 0.99, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, 1000.01, {}, "FREQUENCY_OUT_OF_RANGE"),
    ([0], 10, 80.0, {"harmonics": 0, "reference_file": "REFERENCE"}, "HARMONICS_OUT_OF_RANGE"),
    ([0], 10, 80.0, {"harmonics": 129}, "HARMONICS_OUT_OF_RANGE"),
])
def test_arguments_refused_before_any_file(isolated_home, tmp_path, monkeypatch, capfd, channels, bin_width,
                                           frequency, kwargs, code):
    if kwargs.get("reference_file") == "REFERENCE":
        kwargs["reference_file"] = str(tmp_path / "reference.json")
        Path(kwargs["reference_file"]).write_text(reference_text([[[0.1, 0.9]]], harmonics=0), encoding="utf-8")
    message, out = attempt(tmp_path, monkeypatch, capfd, channels, bin_width, frequency, **kwargs)
    assert message == f'Init("{code}")'
    assert out == f'Error creating experiment: Init("{code}")\n'
    assert files_below(isolated_home) == []
    assert os.listdir(".") == []


@pytest.mark.parametrize(("text", "harmonics", "code"), [
    (None, 1, "REFERENCE_FILE_NOT_FOUND"),
    (reference_text([[[0.1, 0.9]]] * 3, harmonics=2), 3, "REFERENCE_FILE_HARMONIC_MISMATCH"),  # checked first
    (reference_text([[[0.1, 0.9]]]), 1, "REFERENCE_FILE_CHANNEL_MISMATCH"),
    ("{\"harmonics\": 1, \"calibrations\": [[[0.1, 0.9]], ", 1, "REFERENCE_FILE_INVALID"),
    (json.dumps({"calibrations": [[[0.1, 0.9]], [[0.1, 0.9]]]}), 1, "REFERENCE_FILE_INVALID"),
    (json.dumps({"harmonics": "1", "calibrations": [[[0.1, 0.9]], [[0.1, 0.9]]]}), 1, "REFERENCE_FILE_INVALID"),
    (json.dumps({"harmonics": 1, "calibrations": {"0": 1, "1": 2}}), 1, "REFERENCE_FILE_INVALID"),
    (json.dumps({"harmonics": 1, "calibrations": [[[0.1, 0.9]], 5]}), 1, "REFERENCE_FILE_INVALID"),
    (json.dumps({"harmonics": 2, "calibrations": [[[0.1, 0.9], [0.2, 0.8]], [[0.1, 0.9]]]}), 2,
     "REFERENCE_FILE_INVALID"),
])
def test_reference_file_refused_after_files_created(replay, isolated_home, tmp_path, monkeypatch, capfd, text,
                                                    harmonics, code):
    reference = tmp_path / "reference.json"
    if text is not None:
        reference.write_text(text, encoding="utf-8")
        with pytest.raises(Refused, match=code):  # the model refuses it the same way
            simulate([], [0, 1], 10, 80.0, reference_text=text, harmonics=harmonics)
    message, out = attempt(tmp_path, monkeypatch, capfd, [0, 1], 10, 80.0, reference_file=str(reference),
                           harmonics=harmonics)
    assert message == f'Init("{code}")'
    assert out == f'Error creating experiment: Init("{code}")\n'
    # The data, phasors and time-tagger files the start had created are removed again: left behind,
    # they would be the newest of their kind.
    assert files_below(isolated_home) == []
    assert os.listdir(".") == []
    # A refused start leaves nothing behind that hinders the next one.
    check_against_model(replay, random_words(3, 500, layout_for(80.0, True), 300), [0, 1], 10, 80.0)
