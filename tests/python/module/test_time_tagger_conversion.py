"""Converting raw recordings into time-tagger files after the acquisition."""
import json
import os
import struct
import time
from pathlib import Path

import numpy as np
import pytest

import tyvo_suite as ts
from tyvo_tools.simulate import RecordingPlan, generate_words


@pytest.fixture
def folders(isolated_home, tmp_path, monkeypatch):
    monkeypatch.delenv("TYVO_FAKE", raising=False)
    base = isolated_home / ".tyvo-suite"
    return base / "bin", base / "data"


def write_words(path, words, extra=b""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(np.asarray(words, dtype="<u4").tobytes() + extra)
    return path


def only_output(data_folder, prefix):
    files = sorted(data_folder.glob(prefix + "_*.bin"))
    assert len(files) == 1, files
    return files[0].read_bytes()


def header_of(content):
    (length,) = struct.unpack_from("<I", content, 4)
    return content[:4], content[8:8 + length].decode(), content[8 + length:]


def replay_time_tagger_file(recording, tmp_path, monkeypatch, start):
    """The time-tagger file a live acquisition without time limit writes from a recording."""
    config = tmp_path / "fake.txt"
    config.write_text(str(recording), encoding="utf-8")
    firmware = tmp_path / "fw.tyvo"
    firmware.write_bytes(b"\0\x09")
    monkeypatch.setenv("TYVO_FAKE", str(config))
    result = start(str(firmware))
    deadline = time.monotonic() + 30
    while ("end",) not in ts.pull_from_queue():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    ts.request_stop()
    monkeypatch.delenv("TYVO_FAKE")
    content = Path(result.time_tagger_file).read_bytes()
    os.remove(result.time_tagger_file)
    return content


LIVE_AGREES = [
    # (frequency, channels, dual recording)
    (80.0, [0, 1], True),
    (40.0, [1], True),
    (80.0, [1, 0], False),
    (20.0, [0, 2, 2], False),
    (10.0, [3, 0], False),
]


@pytest.mark.parametrize(("frequency", "channels", "dual"), LIVE_AGREES)
def test_spectroscopy_conversion_equals_the_live_file(folders, tmp_path, monkeypatch, capfd, frequency, channels, dual):
    bin_folder, data_folder = folders
    recording_plan = RecordingPlan(frequency_mhz=frequency, channels=tuple(sorted(set(channels))),
                         rates_hz=(3e6,) * len(set(channels)), lifetimes_ns=(2.0,) * len(set(channels)),
                         word_count=700_000, dual=dual, markers_hz={"L": 2e4, "F": 3e3}, seed=11)
    recording = write_words(bin_folder / "spectroscopy_2024-01-01_00-00-00.bin", generate_words(recording_plan))
    live = replay_time_tagger_file(
        recording, tmp_path, monkeypatch,
        lambda fw: ts.start_spectroscopy(channels, 1000, frequency, fw, time_tagger=True))

    assert ts.spectroscopy_time_tagger(channels, 1000, frequency) == \
        "Spectroscopy time tagger processing completed successfully"
    converted = only_output(data_folder, "time_tagger_spectroscopy")
    assert converted == live
    assert len(header_of(converted)[2]) % 17 == 0


def test_intensity_conversion_equals_the_live_file(folders, tmp_path, monkeypatch, capfd):
    bin_folder, data_folder = folders
    recording_plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1, 5), rates_hz=(2e6, 1e6, 5e5),
                                   lifetimes_ns=(3.0,) * 3, word_count=600_000, markers_hz={"P": 1e4, "L": 1e3}, seed=3)
    recording = write_words(bin_folder / "intensity-tracing_2024-01-01_00-00-00.bin", generate_words(recording_plan))
    channels = [5, 0, 1, 0]
    live = replay_time_tagger_file(
        recording, tmp_path, monkeypatch, lambda fw: ts.start_intensity_tracing(channels, 100, firmware_file=fw,
                                                                                 time_tagger=True))
    assert ts.intensity_time_tagger(channels, 100) == "Intensity Tracing time tagger processing completed successfully"
    assert only_output(data_folder, "time_tagger_intensity") == live


def test_records_follow_the_words_across_blocks(folders):
    # 2^18 + 5 words: the input is read in 1 MiB blocks, and a roll-over falls on a block boundary.
    bin_folder, data_folder = folders
    n = (1 << 18) + 5
    stamps = (np.arange(n, dtype=np.int64) * 37 + 8000) & 0x1FFF
    channel_2 = 1 << 20  # standard 40 layout
    words = stamps | channel_2
    write_words(bin_folder / "intensity-x.bin", words, extra=b"\x01\x02")  # a trailing partial word is dropped
    ts.intensity_time_tagger([2], 1)
    magic, header, records = header_of(only_output(data_folder, "time_tagger_intensity"))
    assert magic == b"ITT1"
    assert header == '{"file_type":"time_tagger_intensity","channels":[2],"laser_period_ns":25.0}'
    table = np.frombuffer(records, dtype=[("code", "u1"), ("time", "<f8")])
    assert len(table) == n
    assert (table["code"] == 2).all()
    wraps = np.cumsum(np.concatenate(([0], np.diff(stamps) < 0)))
    macro = (stamps + wraps * 8192.0) * 25.0 * 0.99609375
    fine = words & 0xFF
    coarse = (words >> 14) & 15
    micro = (255 - ((fine + (15 - coarse) * 16) & 0xFF)) * 25.0 * 0.00390625 * 0.99609375
    assert np.array_equal(table["time"], micro + macro)


@pytest.mark.parametrize(("convert", "pattern", "prefix", "word"), [
    (lambda channels: ts.intensity_time_tagger(channels, 1), "intensity", "time_tagger_intensity", 7 | (1 << 20)),
    (lambda channels: ts.spectroscopy_time_tagger(channels, 1, 80.0), "spectroscopy", "time_tagger_spectroscopy",
     7 | (1 << 17)),
])
def test_channel_lists_longer_than_the_staging_buffer(folders, convert, pattern, prefix, word):
    # 600,000 entries: the header alone, and each word's records, exceed the 1 MiB staging buffer.
    bin_folder, data_folder = folders
    channel = 2 if pattern == "intensity" else 0
    write_words(bin_folder / f"{pattern}_a.bin", [word, word])
    convert([channel] * 2)  # two entries: the standard layout, as for the long list
    _, _, records = header_of(only_output(data_folder, prefix))
    record = records[:len(records) // 4]  # the first word's record for one entry
    os.remove(next(data_folder.glob(prefix + "_*.bin")))
    entries = 600_000
    convert([channel] * entries)
    _, header, records = header_of(only_output(data_folder, prefix))
    assert json.loads(header)["channels"] == [channel] * entries
    assert len(records) == 2 * entries * len(record)
    assert records[:len(record)] == record


def test_newest_matching_entry_is_converted(folders):
    bin_folder, data_folder = folders
    older = write_words(bin_folder / "spectroscopy_a.bin", [1 | (1 << 17)])
    newer = write_words(bin_folder / "old-spectroscopy.txt", [])  # the pattern may stand anywhere
    write_words(bin_folder / "intensity-tracing_b.bin", [2])
    os.utime(older, (1_000_000, 1_000_000))
    os.utime(newer, (2_000_000, 2_000_000))
    ts.spectroscopy_time_tagger([0], 1, 80.0)
    magic, header, records = header_of(only_output(data_folder, "time_tagger_spectroscopy"))
    assert (magic, records) == (b"STT1", b"")
    assert header == '{"file_type":"time_tagger_spectroscopy","channels":[0],"laser_period_ns":12.5}'


@pytest.mark.parametrize(("call", "message"), [
    (lambda: ts.spectroscopy_time_tagger([0], 0, 80.0),
     "Error during Spectroscopy time tagger processing: ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"),
    (lambda: ts.intensity_time_tagger([0], 10_000_001),
     "Error during Intensity Tracing time tagger processing: ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"),
    (lambda: ts.spectroscopy_time_tagger([0], 1, 80.0),
     "Error during Spectroscopy time tagger processing: ERR_INIT_NO_SPECTROSCOPY_FILE_FOUND"),
    (lambda: ts.intensity_time_tagger([0], 10_000_000),
     "Error during Intensity Tracing time tagger processing: ERR_INIT_NO_INTENSITY_TRACING_FILE_FOUND"),
    (lambda: ts.intensity_time_tagger([8], 1),
     "Error during Intensity Tracing time tagger processing: ERR_INIT_CHANNEL_OUT_OF_RANGE"),
])
def test_refusals(folders, call, message):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == message
    # Refused arguments create nothing; a search creates the missing bin folder.
    assert folders[0].is_dir() == ("NO_" in message)


def test_an_input_that_cannot_be_read_is_a_failure_not_a_short_success(folders):
    bin_folder, _ = folders
    (bin_folder / "intensity-folder").mkdir(parents=True)  # newest match, but a folder: reading it fails
    with pytest.raises(RuntimeError, match=r"^Error during Intensity Tracing time tagger processing: Is a directory$"):
        ts.intensity_time_tagger([0], 1)


def test_zero_frequency_writes_a_null_period(folders):
    bin_folder, data_folder = folders
    write_words(bin_folder / "spectroscopy.bin", [5])
    ts.spectroscopy_time_tagger([0], 1, 0.0)
    _, header, _ = header_of(only_output(data_folder, "time_tagger_spectroscopy"))
    assert '"laser_period_ns":null' in header


@pytest.mark.parametrize(("convert", "prefix", "word"), [
    (lambda: ts.intensity_time_tagger([0], 1), "intensity-tracing", 7 | (1 << 18)),
    (lambda: ts.spectroscopy_time_tagger([0, 0], 1, 80.0), "spectroscopy", 7 | (1 << 17)),  # standard layout
])
def test_a_conversion_the_disk_cannot_take_leaves_no_file(folders, small_disk, monkeypatch, convert, prefix, word):
    from profile_home import use_as_profile

    use_as_profile(small_disk, monkeypatch)
    bin_folder = small_disk / ".tyvo-suite" / "bin"
    # 60,000 photons make about 0.5 to 1 MB of records: more than the 256 KiB disk holds.
    write_words(bin_folder / f"{prefix}_a.bin", np.full(60_000, word, dtype="<u4"))
    with pytest.raises(RuntimeError, match=r"No space left on device$"):
        convert()
    # Neither a file ending in a partial record under the final name, nor the temporary one.
    assert os.listdir(small_disk / ".tyvo-suite" / "data") == []

