"""CSV export of the files the module writes: read back with numpy, every value comes back exactly."""
import json
import struct
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import tyvo_suite
from acquisition_items import items_until_end
from traced_memory import peak_bytes
from tyvo_tools.files import FileFormatError, open_file, write_csv
from tyvo_tools.simulate import RecordingPlan, write_recording


def read_csv(path: Any, comments: Any = None) -> Any:
    """The header row and the values; "#" lines before the header go to `comments` when given."""
    found = []
    with open(path, encoding="utf-8") as stream:
        line = stream.readline()
        while line.startswith("#"):
            found.append(line[2:].rstrip("\n"))
            line = stream.readline()
        header = line.rstrip("\n").split(",")
    if comments is not None:
        comments += found
    table = np.loadtxt(path, delimiter=",", skiprows=len(found) + 1, ndmin=2, encoding="utf-8")
    return header, table.reshape(-1, len(header))


def assert_exact(column: Any, expected: Any) -> None:
    expected = np.asarray(expected)
    if expected.dtype.kind == "f":
        assert np.array_equal(column.view(np.uint64), expected.astype(np.float64).view(np.uint64))
    else:
        assert np.array_equal(column, expected)
        assert np.all(np.abs(expected) < 2 ** 53)


RECORD_FILES = [
    # (file of the acquisitions, header row given the header's channels, fields of the columns, window field)
    (lambda files: files.intensity_data, lambda channels: ["time_ns"] + [f"channel_{c}" for c in channels],
     ["time_ns", "counts"], "time_ns"),
    (lambda files: open_file(files.sample.result.data_file).header["phasors_file"],
     lambda channels: ["time_ns", "channel", "harmonic", "g", "s"], ["time_ns", "channel", "harmonic", "g", "s"],
     "time_ns"),
    (lambda files: files.reference.result.time_tagger_file, lambda channels: ["code", "micro_ns", "macro_ns"],
     ["code", "micro_ns", "macro_ns"], "macro_ns"),
    (lambda files: files.intensity.result.time_tagger_file, lambda channels: ["code", "time_ns"],
     ["code", "time_ns"], "time_ns"),
]


def expected_columns(records: Any, fields: Any) -> Any:
    columns = []
    for name in fields:
        values = np.asarray(records[name])
        columns += [values] if values.ndim == 1 else list(values.T)
    return columns


@pytest.mark.parametrize(("which", "header", "fields", "time_field"), RECORD_FILES,
                         ids=["intensity", "phasors", "spectroscopy time tagger", "intensity time tagger"])
def test_records_come_back_exactly_whole_or_in_a_window(acquired_files: Any, tmp_path: Path, which: Any,
                                                        header: Any, fields: Any, time_field: Any) -> None:
    stored = open_file(which(acquired_files))
    records = np.asarray(stored.records)
    times = records[time_field]
    start, stop = times[len(times) // 3], times[2 * len(times) // 3]
    for window, selected in (({}, slice(None)),
                             ({"start_ns": start, "stop_ns": stop}, (times >= start) & (times < stop))):
        # Small chunks: rows of many chunks must join in order.
        written, table = read_csv(write_csv(stored.path, tmp_path / "out.csv", chunk_rows=1000, **window))
        assert written == header(stored.channels)
        expected = expected_columns(records[selected], fields)
        assert table.shape == (len(expected[0]), len(written))
        assert len(expected[0]) > 0
        for column, values in zip(table.T, expected):
            assert_exact(column, values)


def test_decay_histograms_sum_the_bins_of_the_window(acquired_files: Any, tmp_path: Path) -> None:
    data = open_file(acquired_files.reference.result.data_file)
    histograms, times = np.asarray(data.histograms, dtype=np.int64), np.asarray(data.times_ns)
    first, middle = times[0], times[len(times) // 2]
    assert len(times) >= 2
    assert histograms.sum() > 100_000
    channels = list(dict.fromkeys(data.channels))
    for window, selected in (({}, times == times), ({"start_ns": middle}, times >= middle),
                             ({"start_ns": first, "stop_ns": middle}, (times >= first) & (times < middle))):
        header, table = read_csv(write_csv(data.path, tmp_path / "decay.csv", chunk_rows=1, **window))
        assert header == ["bin", "micro_time_ns"] + [f"channel_{c}" for c in channels]
        assert_exact(table[:, 0], np.arange(256))
        assert_exact(table[:, 1], np.arange(256) * data.header["laser_period_ns"] * 0.00390625 * 0.99609375)
        for column, channel in zip(table[:, 2:].T, channels):
            assert_exact(column, histograms[selected, data.channels.index(channel)].sum(axis=0))


CORRELATION_FILES = [
    # (file of the acquisitions, which of the module's curves per pair it holds, their column names)
    (lambda files: files.fcs_export, slice(None), lambda name: [name, f"{name}_run1"]),
    (lambda files: files.fcs_text, slice(0, 1), lambda name: [name]),
    (lambda files: files.fcs_calculation, slice(1, 2), lambda name: [name]),
]


@pytest.mark.parametrize(("which", "held", "names"), CORRELATION_FILES,
                         ids=["FCS1", "text export", "stored calculation"])
def test_correlation_curves_in_seconds_and_nan_past_the_traces_end(acquired_files: Any, tmp_path: Path,
                                                                   which: Any, held: Any, names: Any) -> None:
    average = acquired_files.fcs_average
    comments: list[str] = []
    header, table = read_csv(write_csv(which(acquired_files), tmp_path / "curves.csv"), comments)
    expected = [curve for _, curves in average.g2_correlations for curve in curves[held]]
    assert header == ["lag_s", "lag_bins"] + [column for (a, b), _ in average.g2_correlations
                                              for column in names(f"G_{a}_{b}")]
    assert table.shape == (len(average.lag_index), 2 + len(expected))
    lags = np.asarray(average.lag_index)
    assert_exact(table[:, 0], lags * 10 / 1e6)  # lags count bins of 10 µs
    assert_exact(table[:, 1], lags)
    past = lags >= 30_000  # 300 ms of 10 µs bins
    for column, curve in zip(table[:, 2:].T, expected):
        assert np.isnan(column[past]).all()
        assert np.all(np.asarray(curve)[past] == 0.0)
        assert_exact(column[~past], np.asarray(curve)[~past])
    text = "\n".join(comments)
    assert "G_A_B(τ) = ⟨δa(t)·δb(t+τ)⟩/(ā·b̄)" in text
    assert "B is delayed" in text
    assert "g2 of the field is 1 + G" in text
    assert "lag_s = lag_bins × 10 µs bins" in text


def test_a_channel_listed_twice_gets_a_column_per_entry(isolated_home: Any, tmp_path: Path,
                                                        monkeypatch: pytest.MonkeyPatch) -> None:
    tyvo_suite.request_stop()
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(1e6, 5e5), lifetimes_ns=(3.0, 3.0),
                                   duration_ms=25, seed=2)
    config = tmp_path / "fake.txt"
    config.write_text(str(write_recording(tmp_path / "recording.bin", recording_plan)), encoding="utf-8")
    firmware = tmp_path / "dummy.tyvo"  # read by no one in simulation mode
    firmware.write_bytes(b"\0")
    monkeypatch.setenv("TYVO_FAKE", str(config))
    result = tyvo_suite.start_intensity_tracing([1, 0, 1], 1000, 20, firmware_file=str(firmware), write_data=True,
                                                time_tagger=False)
    items_until_end()

    assert result.data_file is not None
    data = open_file(result.data_file)
    header, table = read_csv(write_csv(data.path, tmp_path / "intensity.csv"))
    assert header == ["time_ns", "channel_1", "channel_0", "channel_1_2"]
    assert len(table) == 20
    assert data.counts.sum() > 1000
    for column, values in zip(table.T, [data.times_ns, *list(data.counts.T)]):
        assert_exact(column, values)


REFUSED = [
    # (file of the acquisitions, arguments, error, what the message says)
    (lambda files: files.reference.recording, {}, FileFormatError, "raw recording"),
    (lambda files: files.reference.result.data_file + ".calibration.json", {}, FileFormatError, "calibration"),
    (lambda files: files.fcs_export, {"start_ns": 0.0}, ValueError, "no times"),
]


@pytest.mark.parametrize(("which", "arguments", "error", "message"), REFUSED, ids=["raw", "calibration", "window"])
def test_refusals_name_the_file_and_write_nothing(acquired_files: Any, tmp_path: Path, which: Any,
                                                  arguments: Any, error: Any, message: Any) -> None:
    source = str(which(acquired_files))
    with pytest.raises(error) as raised:
        write_csv(source, tmp_path / "out.csv", **arguments)
    assert source in str(raised.value)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


def test_memory_follows_the_chunk_not_the_file(tmp_path: Path) -> None:
    # 300 000 records: their text at once would take tens of MB, chunks of 4096 rows about one.
    rng = np.random.default_rng(1)
    records = np.empty(300_000, dtype=[("code", "u1"), ("time_ns", "<f8")])
    records["code"], records["time_ns"] = rng.integers(0, 2, len(records)), np.cumsum(rng.random(len(records))) * 1e3
    header = json.dumps({"file_type": "time_tagger_intensity", "channels": [0, 1], "laser_period_ns": 25.0}).encode()
    source = tmp_path / "tagger.bin"
    source.write_bytes(b"ITT1" + struct.pack("<I", len(header)) + header + records.tobytes())
    out, peak = peak_bytes(
        lambda: write_csv(source, tmp_path / "out.csv", chunk_rows=1 << 12))
    assert peak < 4 << 20
    header, table = read_csv(out)
    assert header == ["code", "time_ns"]
    assert_exact(table[:, 0], records["code"])
    assert_exact(table[:, 1], records["time_ns"])
