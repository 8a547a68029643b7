"""Fluorescence correlation spectroscopy as users call it: intensity files in, stored calculations,
averages and exports out, compared with the reference computed from the definitions."""
import glob
import json
import math
import os
import re
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import fcs_reference as ref
import tyvo_suite as ts
from acquisition_items import items_until_end
from tyvo_tools.simulate import RecordingPlan, fcs_expected_g, write_recording

INTENSITIES = "Error retrieving intensities data: "
CALCULATIONS = "Error retrieving FCS calculations data: "
KEYS = ["intensities_length", "correlations", "num_acquisitions", "enabled_channels", "bin_width",
        "acquisition_time", "notes", "export_data", "lag_index", "g2_correlations"]


def data_folder(home):
    return home / ".tyvo-suite" / "data"


def put_file(home, name, data, mtime=None):
    path = data_folder(home) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def wait_for_files(folder, pattern, count=1, parse=json.loads):
    """The files matching `pattern` once `count` of them are complete (the writer runs in the background)."""
    deadline = time.monotonic() + 30.0
    while True:
        paths = sorted(glob.glob(str(folder / pattern)))
        if len(paths) >= count:
            try:
                return {path: parse(open(path, "rb").read()) for path in paths}
            except ValueError:
                pass  # one is still being written
        assert time.monotonic() < deadline, f"{count} x {pattern} not written in {folder}"
        time.sleep(0.01)


def stored(home, count=1):
    """The stored calculations as (text, parsed), once `count` are complete."""
    files = wait_for_files(data_folder(home), "fcs_calc_*.json", count)
    return [(open(path, encoding="utf-8").read(), parsed) for path, parsed in files.items()]


def as_floats(curve):
    return [math.nan if value is None else value for value in curve]


def same_bits(actual, expected):
    return np.array_equal(np.asarray(actual, dtype=np.float64).view(np.uint64),
                          np.asarray(expected, dtype=np.float64).view(np.uint64))


def fcs(correlations, bin_width=1, acquisition_time=100, export_data=False, notes="", num_acquisitions=1,
        enabled_channels=(0, 1)):
    return ts.fluorescence_correlation_spectroscopy(correlations, num_acquisitions, list(enabled_channels), bin_width,
                                                    acquisition_time, export_data, notes)


# A live acquisition of a recording with known fluctuations, then its FCS.

@pytest.fixture
def replay(isolated_home, tmp_path, monkeypatch):
    firmware = tmp_path / "fw.tyvo"
    firmware.write_bytes(b"\0")

    def run(recording_plan, bin_width_micros, acquisition_time_millis):
        recording = write_recording(tmp_path / "recording.bin", recording_plan)
        config = tmp_path / "fake.txt"
        config.write_text(str(recording), encoding="utf-8")
        monkeypatch.setenv("TYVO_FAKE", str(config))
        result = ts.start_intensity_tracing(list(recording_plan.channels), bin_width_micros, acquisition_time_millis,
                                            firmware_file=str(firmware), write_data=True)
        items_until_end()  # stops it: nothing left running
        return result.data_file

    return run


def test_curves_of_a_live_acquisition_match_the_definition_and_the_physics(replay, isolated_home, capfd):
    correlation_us, depth = 20.0, 0.8
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(1e6, 1e6), lifetimes_ns=(2.0, 2.0),
                         fcs_correlation_time_us=correlation_us, fcs_depth=depth, duration_ms=125.0, seed=5)
    data_file = replay(recording_plan, 1, 120)
    with open(data_file, "rb") as file:
        data = file.read()
    pairs = [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert fcs(pairs, bin_width=1, acquisition_time=120, export_data=True, notes="live") is None

    # The input moved out of the way.
    assert not os.path.exists(data_file)
    moved = data_folder(isolated_home) / "fcs-intensity" / os.path.basename(data_file)
    assert moved.read_bytes() == data

    channels, traces = ref.read_intensity_file(data)
    assert channels == [0, 1]
    assert len(traces[0]) > 100_000
    lags = ref.lag_index(1)
    expected = [((a, b), [ref.g2(traces[a], traces[b], lags)]) for a, b in pairs]
    [(text, parsed)] = stored(isolated_home)
    # Entries come in any order; each is matched by its pair, and then the whole text must match.
    by_pair = {tuple(pair): curves for pair, curves in parsed["g2_correlations"]}
    for pair, curves in expected:
        assert same_bits(as_floats(by_pair[pair][0]), curves[0]), pair
    ordered = sorted(expected, key=lambda entry: [tuple(p) for p, _ in parsed["g2_correlations"]].index(entry[0]))
    assert text == ref.calculation_json(120_000, pairs, 1, [0, 1], 1, 120, "live", True, lags, ordered)

    # The curves show the recording's fluctuation: G(τ) = m² exp(−τ/τc), smoothed by the 1 µs bins.
    for pair in pairs:
        curve = by_pair[pair][0]
        for position in (1, 10, 20):
            model = fcs_expected_g(lags[position], correlation_us, depth, 1.0)
            assert curve[position] == pytest.approx(model, rel=0.2), (pair, lags[position])


# The input file.

@pytest.mark.parametrize(("header_channels", "columns", "pairs"), [
    pytest.param([1, 3], 2, [(1, 3), (3, 1), (1, 1)], id="channels 1 and 3"),
    pytest.param([2], 1, [(2, 2), (258, 2)], id="channel numbers taken in their low 8 bits"),
    # Non-integers and negatives are passed over, so trace k goes to the k-th number that is left.
    pytest.param([1, 2.0, "x", -1, 300], 5, [(1, 44), (44, 44)], id="only plain non-negative integers"),
    pytest.param([0, 0], 2, [(0, 0)], id="a channel listed twice has two traces"),
])
def test_traces_follow_the_header_channels(isolated_home, header_channels, columns, pairs):
    rng = np.random.default_rng(3)
    counts = rng.poisson(2.0, (4000, columns))
    header = ref.json_text({"channels": header_channels}).encode()
    records = np.zeros(4000, dtype=[("time", "<f8"), ("counts", "<u4", (columns,))])
    records["counts"] = counts
    # A trailing partial record is dropped.
    put_file(isolated_home, "intensity-tracing_x.bin",
             b"IT02" + struct.pack("<I", len(header)) + header + records.tobytes() + b"\1" * (7 + 4 * columns))
    fcs(pairs, bin_width=10, acquisition_time=10000)

    numbers = [c for c in header_channels if isinstance(c, int) and c >= 0]
    traces = {}
    for k, number in enumerate(numbers):
        traces.setdefault(number % 256, []).append(counts[:, k])
    lags = ref.lag_index(10)
    [(_, parsed)] = stored(isolated_home)
    assert parsed["intensities_length"] == 1_000_000  # from the arguments, whatever the file holds
    for (pair, curves), requested in zip(parsed["g2_correlations"], pairs):
        assert tuple(pair) == requested
        first, second = traces[requested[0] % 256], traces[requested[1] % 256]
        assert len(curves) == min(len(first), len(second))
        for i, curve in enumerate(curves):
            assert same_bits(as_floats(curve), ref.g2(first[i], second[i], lags)), (requested, i)


def test_a_file_without_records_gives_nan_at_lag_zero(isolated_home):
    put_file(isolated_home, "intensity-tracing_x.bin", ref.intensity_file([0], []))
    fcs([(0, 0)], bin_width=100)
    [(text, parsed)] = stored(isolated_home)
    [[_, [curve]]] = parsed["g2_correlations"]
    assert curve[0] is None
    assert curve[1:] == [0.0] * 207
    assert '[[[0,0],[[null,0.0,0.0,' in text


def test_the_newest_file_is_read_and_moved_then_the_next(isolated_home):
    rng = np.random.default_rng(4)
    older = rng.poisson(1.0, (500, 1))
    newer = rng.poisson(5.0, (500, 1))
    put_file(isolated_home, "intensity-tracing_2024-01-01_11-00-00.bin", ref.intensity_file([0], older), 1000)
    put_file(isolated_home, "intensity-tracing_2024-01-01_10-00-00.bin", ref.intensity_file([0], newer), 2000)
    # Never taken: other names, however new.
    put_file(isolated_home, "my-intensity-tracing.bin", ref.intensity_file([0], older), 3000)
    put_file(isolated_home, "time_tagger_intensity_2024-01-01_12-00-00.bin", b"ITT1", 3000)
    # A file of the same name already in fcs-intensity is replaced.
    put_file(isolated_home, "fcs-intensity/intensity-tracing_2024-01-01_10-00-00.bin", b"old")

    lags = ref.lag_index(1)
    for counts, run in [(newer, 1), (older, 2)]:
        fcs([(0, 0)], notes=str(run))
        results = [parsed for _, parsed in stored(isolated_home, run) if parsed["notes"] == str(run)]
        assert same_bits(as_floats(results[0]["g2_correlations"][0][1][0]), ref.g2(counts[:, 0], counts[:, 0], lags))
    moved = sorted(os.listdir(data_folder(isolated_home) / "fcs-intensity"))
    assert moved == ["intensity-tracing_2024-01-01_10-00-00.bin", "intensity-tracing_2024-01-01_11-00-00.bin"]
    assert (data_folder(isolated_home) / "fcs-intensity" / moved[0]).read_bytes() == ref.intensity_file([0], newer)
    assert (data_folder(isolated_home) / "my-intensity-tracing.bin").exists()


def test_a_file_with_another_magic_yields_no_traces_and_is_moved(isolated_home, capfd):
    put_file(isolated_home, "intensity-tracing_x.bin", b"IT01" + bytes(100))
    with pytest.raises(ValueError, match="^" + INTENSITIES + "no intensity trace to correlate$"):
        fcs([(0, 0)])
    assert capfd.readouterr().out == "Invalid data file\n"
    assert (data_folder(isolated_home) / "fcs-intensity" / "intensity-tracing_x.bin").exists()
    fcs([])  # no pair asked: nothing to correlate, and that is no error
    [(_, parsed)] = stored(isolated_home)
    assert parsed["g2_correlations"] == []
    assert parsed["correlations"] == []


@pytest.mark.parametrize(("content", "message"), [
    pytest.param(b"IT", "unexpected end of file", id="short magic"),
    pytest.param(b"IT02\x10\0\0\0{}", "unexpected end of file", id="header longer than the file"),
    pytest.param(b"IT02\x05\0\0\0{\"a\":", "[json.exception.parse_error", id="header not JSON"),
    # The reader quotes the offending bytes; they come back escaped, not as a UnicodeDecodeError.
    pytest.param(b"IT02\x07\0\0\0{\"\xff\xfe\":1}", "[json.exception.parse_error", id="header not UTF-8"),
])
def test_unreadable_input_raises_and_stays(isolated_home, content, message):
    path = put_file(isolated_home, "intensity-tracing_x.bin", content)
    with pytest.raises(ValueError, match="^" + re.escape(INTENSITIES + message)) as raised:
        fcs([(0, 0)])
    assert str(raised.value).startswith(INTENSITIES + message)
    assert path.exists()


def test_missing_data_folder_raises(isolated_home):
    with pytest.raises(ValueError, match="^" + INTENSITIES + "No such file or directory$"):
        fcs([(0, 0)])
    with pytest.raises(ValueError, match="^" + CALCULATIONS + "No such file or directory$"):
        ts.average_fluorescence_correlation_spectroscopy(1)


@pytest.mark.parametrize("bin_width", [0, 5, 1001])
def test_unsupported_bin_width_raises_after_the_file_moved(isolated_home, bin_width):
    put_file(isolated_home, "intensity-tracing_x.bin", ref.intensity_file([0], [[1], [2]]))
    with pytest.raises(ValueError, match=r"^Unsupported bin_width$"):
        fcs([(0, 0)], bin_width=bin_width)
    assert (data_folder(isolated_home) / "fcs-intensity" / "intensity-tracing_x.bin").exists()
    assert not glob.glob(str(data_folder(isolated_home) / "fcs_calc_*"))


@pytest.mark.parametrize(("files", "pairs", "message"), [
    pytest.param(True, [(0, 1), (0, 2)], "no intensity trace for channel 2", id="channel without a trace"),
    pytest.param(False, [(0, 0)], "no intensity-tracing data file to correlate", id="no file"),
])
def test_pairs_without_traces_raise(isolated_home, files, pairs, message):
    data_folder(isolated_home).mkdir(parents=True)
    if files:
        put_file(isolated_home, "intensity-tracing_x.bin", ref.intensity_file([0, 1], [[1, 2], [3, 4]]))
    with pytest.raises(ValueError, match="^" + INTENSITIES + message + "$"):
        fcs(pairs)


def test_no_file_and_no_pairs_stores_an_empty_calculation(isolated_home):
    data_folder(isolated_home).mkdir(parents=True)
    fcs([], bin_width=1000, acquisition_time=7, notes="empty")
    [(text, _)] = stored(isolated_home)
    assert text == ref.calculation_json(7, [], 1, [0, 1], 1000, 7, "empty", False, ref.lag_index(1000), [])


def test_calculation_names_differ_within_one_second(isolated_home):
    data_folder(isolated_home).mkdir(parents=True)
    for _ in range(5):
        fcs([])
    names = [os.path.basename(path) for path in wait_for_files(data_folder(isolated_home), "fcs_calc_*.json", 5)]
    pattern = (r"^fcs_calc_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
               r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json$")
    assert all(re.match(pattern, name) for name in names), names


# Averaging and export.

def calculation(curves_by_pair, notes="", export_data=False, lags=(0, 1, 2), bin_width=1):
    """A stored calculation's text with the given curves, as the module writes it."""
    return ref.calculation_json(100_000, [pair for pair, _ in curves_by_pair], 3, [0, 1], bin_width, 100, notes,
                                export_data, list(lags), curves_by_pair)


def store(home, name, text, mtime):
    put_file(home, name, text.encode(), mtime)


def pairs_of(result):
    return dict(result.g2_correlations)


def test_average_of_the_newest_calculations(isolated_home):
    a = [((0, 1), [[1.0, 2.0, 3.0]])]
    b = [((0, 1), [[0.5, 0.25, 0.125], [9.0, 9.0, 9.0]]), ((1, 1), [[0.1, 0.2, 0.3]])]
    c = [((1, 1), [[0.3, 0.2, 0.1]]), ((0, 1), [[-1.0, 0.0, 1e-7]])]
    store(isolated_home, "fcs_calc_a.json", calculation(a, "A"), 1000)
    store(isolated_home, "fcs_calc_b.json", calculation(b, "B"), 2000)
    store(isolated_home, "fcs_calc_c.json", calculation(c, "C", lags=(0, 5, 6)), 3000)

    result = ts.average_fluorescence_correlation_spectroscopy(2)
    assert (result.notes, result.lag_index, result.num_acquisitions) == ("C", [0, 5, 6], 2)
    assert (result.correlations, result.enabled_channels, result.bin_width) == ([(1, 1), (0, 1)], [0, 1], 1)
    assert (result.acquisition_time, result.intensities_length, result.export_data) == (100, 100_000, False)
    # Per pair: the average, then the first curve of each calculation, newest first.
    newest_first = {(0, 1): [c[1][1][0], b[0][1][0]], (1, 1): [c[0][1][0], b[1][1][0]]}
    assert pairs_of(result) == {pair: [ref.average(curves), *curves] for pair, curves in newest_first.items()}

    everything = pairs_of(ts.average_fluorescence_correlation_spectroscopy(10))
    assert everything[(0, 1)][1:] == [c[1][1][0], b[0][1][0], a[0][1][0]]
    assert everything[(1, 1)][1:] == [c[0][1][0], b[1][1][0]]  # only where the pair is

    none = ts.average_fluorescence_correlation_spectroscopy(0)
    assert none.g2_correlations == []
    assert none.notes == "C"
    assert none.num_acquisitions == 0


def test_nan_in_a_stored_curve_is_carried_through(isolated_home):
    store(isolated_home, "fcs_calc_a.json", calculation([((0, 0), [[math.nan, 0.5, 1.0]])]), 1000)
    store(isolated_home, "fcs_calc_b.json", calculation([((0, 0), [[1.0, 0.5, math.inf]])]), 2000)
    assert "null" in (data_folder(isolated_home) / "fcs_calc_a.json").read_text(encoding="utf-8")
    [(pair, curves)] = ts.average_fluorescence_correlation_spectroscopy(2).g2_correlations
    assert pair == (0, 0)
    assert [math.isnan(v) for v in curves[0]] == [True, False, True]
    assert curves[0][1] == 0.5
    assert math.isnan(curves[1][2])
    assert math.isnan(curves[2][0])


@pytest.mark.parametrize(("files", "message"), [
    pytest.param([], "no stored FCS calculation in the data folder", id="none stored"),
    pytest.param([("fcs_calc_notes.txt", "my notes", 3000)], "[json.exception.parse_error", id="not JSON, newest"),
    pytest.param([("fcs_calc_x.json", calculation([((0, 1), [[1.0]])], lags=(0,)), 3000)],
                 "pair (0, 1): curves of unequal length (1 and 3 lags); "
                 "were the calculations made with different bin widths?", id="unequal lengths"),
    pytest.param([("fcs_calc_x.json", '{"notes":""}', 3000)], 'missing field "intensities_length"',
                 id="missing field"),
])
def test_averaging_failures(isolated_home, files, message):
    data_folder(isolated_home).mkdir(parents=True)
    store(isolated_home, "fcs_calc_old.json", calculation([((0, 1), [[1.0, 2.0, 3.0]])]), 1000)
    if not files:
        os.remove(data_folder(isolated_home) / "fcs_calc_old.json")
    for name, text, mtime in files:
        store(isolated_home, name, text, mtime)
    with pytest.raises(ValueError, match="^" + re.escape(CALCULATIONS + message)) as raised:
        ts.average_fluorescence_correlation_spectroscopy(5)
    assert str(raised.value).startswith(CALCULATIONS + message), str(raised.value)


def test_an_unreadable_file_beyond_the_newest_ones_is_not_read(isolated_home):
    store(isolated_home, "fcs_calc_notes.txt", "my notes", 1000)
    store(isolated_home, "fcs_calc_b.json", calculation([((0, 1), [[1.0, 2.0, 3.0]])]), 2000)
    assert pairs_of(ts.average_fluorescence_correlation_spectroscopy(1))[(0, 1)][0] == [1.0, 2.0, 3.0]


def whole_binary_export(data):
    """The bytes once both texts are there; ValueError while the file is still being written."""
    if len(data) >= 8:
        (first,) = struct.unpack_from("<I", data, 4)
        if len(data) >= 12 + first and len(data) == 12 + first + struct.unpack_from("<I", data, 8 + first)[0]:
            return data
    raise ValueError("incomplete")


def whole_text_export(data, lags):
    if data.endswith(b"\n") and data.count(b"\n") == lags + 1:
        return data
    raise ValueError("incomplete")


def test_export_files_hold_the_averaged_result(isolated_home):
    store(isolated_home, "fcs_calc_a.json", calculation([((0, 1), [[0.25, 0.0, 1e-7]])]), 1000)
    store(isolated_home, "fcs_calc_b.json",
          calculation([((0, 1), [[0.75, -0.0, math.nan]]), ((2, 3), [[1.0, 2.0, 3.0]])], notes="exp\t\"x\"",
                      export_data=True), 2000)
    result = ts.average_fluorescence_correlation_spectroscopy(2)
    binary = wait_for_files(data_folder(isolated_home), "fcs_*.bin", parse=whole_binary_export)
    text = wait_for_files(data_folder(isolated_home), "fcs_*.txt",
                          parse=lambda data: whole_text_export(data, len(result.lag_index)))
    assert list(binary.values()) == [ref.export_binary(result)]
    assert list(text.values()) == [ref.export_text(result).encode()]
    lines = ref.export_text(result).splitlines()
    assert lines[0] == "Tau       Ch1 - Ch2                Ch3 - Ch4                "
    assert lines[1:] == ["0\t0.5\t1", "1\t0.000000000000000\t2", "2\tNaN\t3"]


def test_no_export_unless_the_newest_asks(isolated_home):
    store(isolated_home, "fcs_calc_a.json", calculation([((0, 1), [[1.0, 2.0, 3.0]])], export_data=True), 1000)
    store(isolated_home, "fcs_calc_b.json", calculation([((0, 1), [[1.0, 2.0, 3.0]])]), 2000)
    # In a process of its own, whose exit waits for any background work.
    run_python(isolated_home, "tyvo_suite.average_fluorescence_correlation_spectroscopy(2)")
    assert not glob.glob(str(data_folder(isolated_home) / "fcs_2*"))


# The interpreter lock and the end of the process.

def test_the_interpreter_lock_is_released_while_correlating(isolated_home):
    rng = np.random.default_rng(8)
    put_file(isolated_home, "intensity-tracing_x.bin", ref.intensity_file([0, 1], rng.poisson(2.0, (300_000, 2))))
    started, finished = threading.Event(), []
    interval = sys.getswitchinterval()
    # Without a forced switch, this thread runs during the call only if the call lets the lock go.
    sys.setswitchinterval(1000.0)
    try:
        def correlate():
            started.set()
            fcs([(0, 0), (0, 1), (1, 1)])
            finished.append(True)

        worker = threading.Thread(target=correlate)
        worker.start()
        started.wait()
        during = not finished
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert during
    stored(isolated_home)


def run_python(home, code):
    """Runs `code` after importing tyvo_suite in a new interpreter that exits right after it."""
    script = "import os, tyvo_suite\n" + code + "\nos.write(1, b'returned')\n"
    # The module under test, wherever this process found it.
    path = os.pathsep.join([os.path.dirname(os.path.abspath(ts.__file__)), os.environ.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, HOME=str(home), PYTHONPATH=path),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == b"returned"


def test_files_written_in_the_background_are_complete_when_the_process_exits_at_once(isolated_home):
    counts = np.random.default_rng(9).poisson(2.0, (2000, 1))
    put_file(isolated_home, "intensity-tracing_x.bin", ref.intensity_file([0], counts))
    # Notes of some megabytes make the background writing outlast the script.
    run_python(isolated_home, 'tyvo_suite.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 1, 100, False, '
                              '"n" * 30_000_000)')
    [path] = glob.glob(str(data_folder(isolated_home) / "fcs_calc_*.json"))
    with open(path, encoding="utf-8") as file:
        text = file.read()
    lags = ref.lag_index(1)
    assert text == ref.calculation_json(100_000, [(0, 0)], 1, [0], 1, 100, "n" * 30_000_000, False, lags,
                                        [((0, 0), [ref.g2(counts[:, 0], counts[:, 0], lags)])])

    # The export of a large result, started by the averaging just before the exit.
    long_lags = list(range(200_000))
    curve = [float(i) / 7.0 for i in range(200_000)]
    store(isolated_home, "fcs_calc_big.json", ref.calculation_json(
        1, [(0, 1)], 1, [0, 1], 1, 1, "", True, long_lags, [((0, 1), [curve])]), time.time() + 10)
    run_python(isolated_home, "tyvo_suite.average_fluorescence_correlation_spectroscopy(1)")
    [binary] = glob.glob(str(data_folder(isolated_home) / "fcs_*.bin"))
    [text_file] = glob.glob(str(data_folder(isolated_home) / "fcs_*.txt"))

    class Result:
        acquisition_time, bin_width, correlations, enabled_channels, notes = 1, 1, [(0, 1)], [0, 1], ""
        num_acquisitions, lag_index, g2_correlations = 1, long_lags, [((0, 1), [curve, curve])]
    with open(binary, "rb") as file:
        assert file.read() == ref.export_binary(Result)
    with open(text_file, encoding="utf-8") as file:
        assert file.read() == ref.export_text(Result)


def printed_eventually(capfd, text, limit_s=30.0):
    """Everything printed until `text` appears (the saver runs in the background)."""
    deadline = time.monotonic() + limit_s
    out = ""
    while text not in out:
        assert time.monotonic() < deadline, f"{text!r} never printed"
        out += capfd.readouterr().out
        time.sleep(0.01)
    return out


def test_a_calculation_the_disk_cannot_take_leaves_no_file_and_gives_its_input_back(small_disk, monkeypatch, capfd):
    from disk_space import fill_up
    from profile_home import use_as_profile

    home = use_as_profile(small_disk, monkeypatch)
    counts = np.random.default_rng(7).poisson(2.0, (2000, 1))
    name = "intensity-tracing_2024-01-01_10-00-00.bin"
    put_file(home, name, ref.intensity_file([0], counts))
    fill_up(small_disk)

    fcs([(0, 0)])
    printed_eventually(capfd, "Error saving fcs json calculation No space left on device")
    assert not [path for path in data_folder(home).iterdir() if "fcs_calc" in path.name]
    assert (data_folder(home) / name).read_bytes() == ref.intensity_file([0], counts)  # ready for another run


def test_the_file_a_running_acquisition_writes_is_passed_over(isolated_home, tmp_path, monkeypatch, named_pipe):
    counts = np.random.default_rng(8).poisson(3.0, (500, 1))
    finished = put_file(isolated_home, "intensity-tracing_2024-01-01_10-00-00.bin", ref.intensity_file([0], counts),
                        1000)
    config = tmp_path / "fake.txt"
    config.write_text(str(named_pipe), encoding="utf-8")
    monkeypatch.setenv("TYVO_FAKE", str(config))
    firmware = tmp_path / "fw.tyvo"
    firmware.write_bytes(b"\0")
    running = ts.start_intensity_tracing([0], 1000, firmware_file=str(firmware), write_data=True)
    try:
        fcs([(0, 0)])
        (_, result), = stored(isolated_home)
        assert same_bits(as_floats(result["g2_correlations"][0][1][0]), ref.g2(counts[:, 0], counts[:, 0],
                                                                                ref.lag_index(1)))
        assert not finished.exists()
        assert os.path.exists(running.data_file)
    finally:
        named_pipe.write_and_close()  # end of stream: the acquisition ends by itself
        items_until_end()
    # Once complete, the acquisition's file is the next input.
    fcs([(0, 0)], notes="after")
    assert not os.path.exists(running.data_file)
