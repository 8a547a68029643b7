"""Synthetic recordings, read back with the numpy decoder."""
import dataclasses
import math
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools import words as card_words
from tyvo_tools.simulate import (
    DEFAULT_ACQUISITION_MS,
    IDLE_EVERY_COUNTS,
    RecordingPlan,
    duration_for_acquisition,
    fcs_expected_g,
    generate_words,
    iter_chunks,
)
from tyvo_tools.simulate._recording import main
from tyvo_tools.words import layout_for

LAYOUTS = [(80.0, False), (40.0, False), (20.0, False), (10.0, False), (80.0, True), (40.0, True)]


def collect(recording_plan: RecordingPlan) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
    chunks = list(iter_chunks(recording_plan))
    return np.concatenate([c.words for c in chunks]), np.concatenate([c.counts for c in chunks])


def duration_ms(recording_plan: RecordingPlan) -> float:
    assert recording_plan.duration_ms is not None  # set by the plan when not given
    return recording_plan.duration_ms


def bin_width_ns(recording_plan: RecordingPlan) -> float:
    return recording_plan.period_ns / 256.0  # 256 bins span the period


@pytest.mark.parametrize(("frequency_mhz", "dual", "channel"), [
    (80.0, False, 0), (80.0, False, 7), (40.0, False, 4), (20.0, False, 3), (10.0, False, 5),
    (80.0, True, 0), (80.0, True, 1), (40.0, True, 0), (40.0, True, 1)])
def test_photon_words_carry_bin_and_flag(frequency_mhz: float, dual: bool, channel: int) -> None:
    layout = layout_for(frequency_mhz, dual)
    rng = np.random.default_rng(5)
    counts = np.concatenate(([0, 8191, 8192, 255], rng.integers(0, 1 << 34, 4000)))
    bins = np.concatenate(([0, 255, 255, 0], rng.integers(0, 256, 4000)))
    words, moved = card_words.photon_words(counts, bins, layout, channel)

    np.testing.assert_array_equal(card_words.channel_bins(words, layout, channel), bins)
    assert np.all((moved >= counts) & (moved - counts < layout.step))
    np.testing.assert_array_equal(words & 0x1FFF, moved & 0x1FFF)
    for other in range(8):
        assert card_words.channel_flags(words, layout, other).all() == (other == channel)
    for letter in "PLF":
        assert not card_words.marker_flags(words, layout, letter).any()


@pytest.mark.parametrize(("frequency_mhz", "dual"), LAYOUTS)
def test_marker_words_hold_only_their_marker(frequency_mhz: float, dual: bool) -> None:
    layout = layout_for(frequency_mhz, dual)
    counts = np.arange(0, 3 * 8192, 7)
    for letter in "PLF":
        words = card_words.marker_words(counts, letter, layout)
        for other in "PLF":
            assert card_words.marker_flags(words, layout, other).all() == (other == letter)
        assert not any(card_words.channel_flags(words, layout, c).any() for c in range(8))
        # Markers read the second bin in the dual layouts; either way it sits at the start of the period.
        assert card_words.micro_bins(words, layout, second=dual).max() < layout.step


@pytest.mark.parametrize("count", [0, 8192, 3 * 8192])
def test_idle_word_at_stamp_zero_is_refused(count: int) -> None:
    with pytest.raises(ValueError, match="stamp 0"):
        card_words.idle_words(np.array([5, count]))


STREAMS = {
    # Dense enough that photons moved past a block's end meet the next block's first photons.
    "80 MHz, dense, markers, FCS": RecordingPlan(frequency_mhz=80.0, channels=(0, 5), rates_hz=(2e7, 1e7),
                                                 lifetimes_ns=(2.0, 4.0), markers_hz={"P": 2e5, "L": 1e3, "F": 50},
                                                 fcs_correlation_time_us=20.0, duration_ms=30.0),
    "dual 80": RecordingPlan(frequency_mhz=80.0, dual=True, channels=(1, 0), rates_hz=(3e6, 3e6),
                             lifetimes_ns=(1.0, 3.0), duration_ms=20.0),
    "10 MHz, sparse": RecordingPlan(frequency_mhz=10.0, channels=(2,), rates_hz=(2e3,), lifetimes_ns=(2.0,),
                                    duration_ms=250.0),
    "idle only": RecordingPlan(frequency_mhz=20.0, channels=(1,), rates_hz=(0.0,), lifetimes_ns=(1.0,),
                               duration_ms=60.0),
}


@pytest.mark.parametrize("frequency_mhz", [80.0, 10.0, 0.1])
@pytest.mark.parametrize("acquisition_ms", [None, 40.0])
def test_a_recording_holds_words_past_the_acquisition_it_is_made_for(frequency_mhz: float,
                                                                     acquisition_ms: Optional[float]) -> None:
    # The module closes a bin, and ends an acquisition by its time, only on a word stamped later: such a word
    # must come before the recording ends. None: the default recording, made for a 100 ms acquisition.
    duration: dict[str, Any] = {}
    if acquisition_ms is not None:
        duration["duration_ms"] = duration_for_acquisition(acquisition_ms, frequency_mhz)
    recording_plan = RecordingPlan(frequency_mhz=frequency_mhz, channels=(2,), rates_hz=(1e4,), lifetimes_ns=(1.0,),
                                   seed=6, **duration)
    _words, counts = collect(recording_plan)
    end_ns = (acquisition_ms or DEFAULT_ACQUISITION_MS) * 1e6
    assert counts[-1] * recording_plan.stamp_ns > end_ns


@pytest.mark.parametrize("recording_plan", STREAMS.values(), ids=STREAMS.keys())
def test_stream_has_no_zero_word_and_no_hidden_wrap(recording_plan: RecordingPlan) -> None:
    words, counts = collect(recording_plan)
    end_count = int(duration_ms(recording_plan) * 1e6 / recording_plan.stamp_ns)

    assert words.dtype == np.dtype("<u4")
    assert np.all(words != 0)
    gaps = np.diff(counts)
    assert gaps.min() >= 0
    assert gaps.max() <= IDLE_EVERY_COUNTS
    assert counts[0] < IDLE_EVERY_COUNTS
    assert end_count - IDLE_EVERY_COUNTS <= counts[-1] < end_count
    # The decoder recovers every true count, so it saw every roll-over.
    np.testing.assert_array_equal(card_words.unwrapped_stamps(words), counts)


COMMON: dict[str, Any] = {"irf_delay_ns": 1.0, "irf_fwhm_ns": 0.3, "duration_ms": 100.0, "seed": 4}
DECAYS = {
    "single, 10 MHz": (RecordingPlan(frequency_mhz=10.0, channels=(3,), rates_hz=(1e6,), lifetimes_ns=(2.0,),
                                     **COMMON), [2.0]),
    # Photons of a component are in proportion to amplitude × lifetime: (0.5·1² + 0.5·4²) / (0.5·1 + 0.5·4).
    "bi-exponential, 10 MHz": (RecordingPlan(frequency_mhz=10.0, channels=(6,), rates_hz=(1e6,),
                                             lifetimes_ns=((1.0, 4.0),), amplitudes=((0.5, 0.5),), **COMMON), [3.4]),
    "dual 40": (RecordingPlan(frequency_mhz=40.0, dual=True, channels=(0, 1), rates_hz=(1e6, 5e5),
                              lifetimes_ns=(1.0, 3.0), **COMMON), [1.0, 3.0]),
    "standard 80, four channels": (RecordingPlan(frequency_mhz=80.0, channels=(0, 2, 4, 7),
                                                 rates_hz=(2e6, 1e6, 5e5, 2.5e5),
                                                 lifetimes_ns=(0.5, 1.0, 1.5, 0.8), **COMMON),
                                   [0.5, 1.0, 1.5, 0.8]),
}


@pytest.mark.parametrize(("recording_plan", "mean_delays_ns"), DECAYS.values(), ids=DECAYS.keys())
def test_rates_and_lifetimes_read_back(recording_plan: RecordingPlan, mean_delays_ns: list[float]) -> None:
    words = generate_words(recording_plan)
    layout = recording_plan.layout
    for channel, rate, mean_delay in zip(recording_plan.channels, recording_plan.rates_hz, mean_delays_ns):
        flagged = card_words.channel_flags(words, layout, channel)
        expected = rate * duration_ms(recording_plan) * 1e-3
        assert abs(flagged.sum() - expected) < 5 * math.sqrt(expected)
        bins = card_words.channel_bins(words[flagged], layout, channel)
        # A bin stands for its lower edge; its centre is half a bin later.
        delay = (bins.mean() + 0.5) * bin_width_ns(recording_plan) - recording_plan.irf_delay_ns
        assert delay == pytest.approx(mean_delay, rel=0.02)


def test_markers_tick_at_their_rates() -> None:
    rates = {"P": 1e5, "L": 1e3, "F": 100.0}
    recording_plan = RecordingPlan(frequency_mhz=80.0, channels=(0,), rates_hz=(1e7,), lifetimes_ns=(2.0,),
                         markers_hz=rates, duration_ms=30.0)
    words, counts = collect(recording_plan)
    layout = recording_plan.layout
    for letter, rate in rates.items():
        marked = card_words.marker_flags(words, layout, letter)
        assert abs(marked.sum() - rate * duration_ms(recording_plan) * 1e-3) <= 1
        interval = 1e9 / (rate * recording_plan.stamp_ns)
        assert set(np.diff(counts[marked])) <= {math.floor(interval), math.ceil(interval)}
    # Clocks ticking together share one word; a marker on a photon's count rides on its word.
    assert all(card_words.marker_flags(words[:1], layout, letter)[0] for letter in "PLF")
    on_photons = card_words.channel_flags(words, layout, 0)[card_words.marker_flags(words, layout, "P")].mean()
    assert 0.05 < on_photons < 0.25  # about 1 - exp(-rate × stamp period) = 0.12
    # Markers only add flags: without them the photon and idle words are the same.
    plain = generate_words(dataclasses.replace(recording_plan, markers_hz={}))
    marked = np.any([card_words.marker_flags(words, layout, letter) for letter in "PLF"], axis=0)
    marker_only = marked & ~card_words.channel_flags(words, layout, 0)
    np.testing.assert_array_equal(words[~marker_only] & np.uint32(~card_words.marker_mask(layout) & 0xFFFFFFFF), plain)


def correlation(a: npt.NDArray[np.int64], b: npt.NDArray[np.int64], lag: int) -> float:
    """Normalised fluctuation correlation of two count traces at one lag, no 1 added."""
    da, db = a - a.mean(), b - b.mean()
    return float(np.dot(da[:a.size - lag], db[lag:]) / ((b.size - lag) * a.mean() * b.mean()))


@pytest.mark.parametrize(("correlation_time_us", "depth"), [(50.0, 1.0), (20.0, 0.5)])
def test_fcs_fluctuation_decays_with_its_correlation_time(correlation_time_us: float, depth: float) -> None:
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(1e6, 1e6), lifetimes_ns=(2.0, 2.0),
                         fcs_correlation_time_us=correlation_time_us, fcs_depth=depth, duration_ms=200.0, seed=9)
    words = generate_words(recording_plan)
    bin_us = 5.0
    cell = (card_words.macro_times_ns(words, recording_plan.period_ns) // (bin_us * 1e3)).astype(np.int64)
    traces = [np.bincount(cell[card_words.channel_flags(words, recording_plan.layout, c)],
                          minlength=cell[-1] + 1)[:cell[-1]]
              for c in recording_plan.channels]
    one, later = 1, 1 + int(correlation_time_us / bin_us)
    g_one, g_later = correlation(traces[0], traces[0], one), correlation(traces[0], traces[0], later)

    assert g_later / g_one == pytest.approx(math.exp(-1.0), abs=0.06)
    for lag, value in [(one, g_one), (later, g_later), (one, correlation(traces[0], traces[1], one))]:
        expected = fcs_expected_g(lag * bin_us, correlation_time_us, depth, bin_us)
        assert value == pytest.approx(expected, rel=0.15)
    # The modulation keeps the mean rate.
    assert traces[0].sum() == pytest.approx(2e5, rel=0.05)


def test_stream_is_a_deterministic_prefix() -> None:
    model: dict[str, Any] = {"frequency_mhz": 80.0, "channels": (0, 1), "rates_hz": (1e7, 5e6),
                             "lifetimes_ns": (1.0, 3.0), "markers_hz": {"P": 1e5}, "fcs_correlation_time_us": 30.0,
                             "fcs_depth": 0.7, "seed": 11}
    chunks = [chunk.words for chunk in iter_chunks(RecordingPlan(duration_ms=40.0, **model))]
    assert len(chunks) == 4  # three blocks and a part
    full = np.concatenate(chunks)

    np.testing.assert_array_equal(generate_words(RecordingPlan(duration_ms=40.0, **model)), full)
    counted = generate_words(RecordingPlan(word_count=400_001, **model))
    np.testing.assert_array_equal(counted, full[:400_001])
    shorter = generate_words(RecordingPlan(duration_ms=15.0, **model))
    np.testing.assert_array_equal(shorter, full[:shorter.size])
    reseeded = generate_words(RecordingPlan(duration_ms=15.0, **{**model, "seed": 12}))
    assert not np.array_equal(reseeded[:1000], shorter[:1000])


def test_command_line_writes_the_recording(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "sub" / "rec.bin"
    assert main([str(path), "--frequency-mhz", "40", "--channels", "0", "3", "--rates-hz", "1e6",
                 "--lifetimes-ns", "2", "1,4", "--amplitudes", "1", "1,3", "--irf-fwhm-ns", "0",
                 "--markers", "L=1000", "F=10", "--words", "50000", "--seed", "4"]) == 0

    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 3), rates_hz=(1e6, 1e6),
                                   lifetimes_ns=(2.0, (1.0, 4.0)), amplitudes=(1.0, (1.0, 3.0)), irf_fwhm_ns=0.0,
                                   markers_hz={"L": 1e3, "F": 10.0}, word_count=50_000, seed=4)
    np.testing.assert_array_equal(np.fromfile(path, dtype="<u4"), generate_words(recording_plan))
    line = capsys.readouterr().out
    assert line.count("\n") == 1
    assert "50000 words" in line
    assert "standard 40" in line


@pytest.mark.parametrize("argv", [
    ["--markers", "X=5"], ["--frequency-mhz", "20", "--dual"], ["--channels", "0", "1", "--rates-hz", "1", "2", "3"],
    ["--words", "10", "--duration-ms", "5"]])
def test_command_line_refuses_bad_arguments(tmp_path: Path, argv: list[str]) -> None:
    path = tmp_path / "rec.bin"
    with pytest.raises(SystemExit) as stop:
        main([str(path), *argv])
    assert stop.value.code not in (0, None)
    assert not path.exists()


BAD_PLANS = {
    "dual at 20 MHz": ({"frequency_mhz": 20.0, "dual": True}, "dual"),
    "dual with channel 2": ({"frequency_mhz": 40.0, "dual": True, "channels": (2,)}, "no flag"),
    "channel 8": ({"channels": (8,)}, "0-7"),
    "missing rate": ({"channels": (0, 1), "lifetimes_ns": (1.0, 2.0)}, "one entry per channel"),
    "negative rate": ({"rates_hz": (-1.0,)}, "one photon per pulse"),
    "rate above the laser's": ({"frequency_mhz": 10.0, "rates_hz": (2e7,)}, "one photon per pulse"),
    "zero lifetime": ({"lifetimes_ns": ((1.0, 0.0),)}, "positive"),
    "amplitudes unmatched": ({"lifetimes_ns": ((1.0, 2.0),), "amplitudes": ((1.0,),)}, "amplitudes"),
    "unknown marker": ({"markers_hz": {"Q": 10.0}}, "unknown marker"),
    "marker every count": ({"markers_hz": {"P": 1e8}}, "below one per stamp count"),
    "FCS depth above 1": ({"fcs_correlation_time_us": 10.0, "fcs_depth": 1.5}, "fcs_depth"),
    "zero frequency": ({"frequency_mhz": 0.0}, "frequency"),
}


@pytest.mark.parametrize(("fields", "message"), BAD_PLANS.values(), ids=BAD_PLANS.keys())
def test_bad_specs_are_refused(fields: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        generate_words(RecordingPlan(**fields))
