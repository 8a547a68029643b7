"""Taking live results out of the queue: pull_from_queue, read_from_queue, request_stop."""
import re
import threading
import time

import numpy as np
import pytest

import tyvo_suite as ts

# Standard 40 MHz layout, as intensity tracing decodes: channel 0 is bit 18, channel 1 bit 19.
CHANNEL_0 = 1 << 18
CHANNEL_1 = 1 << 19


@pytest.fixture
def replay(isolated_home, tmp_path, monkeypatch):
    """Starts an intensity-tracing replay of the given words and returns its result."""
    firmware = tmp_path / "fw.tyvo"
    firmware.write_bytes(b"\0\x09")

    def start(words, channels, **options):
        recording = tmp_path / "recording.bin"
        np.asarray(words, dtype="<u4").tofile(recording)
        config = tmp_path / "fake.txt"
        config.write_text(str(recording), encoding="utf-8")
        monkeypatch.setenv("TYVO_FAKE", str(config))
        return ts.start_intensity_tracing(channels, 1000, firmware_file=str(firmware), **options)

    yield start
    ts.request_stop()


def words_every(counts_apart, n, flags):
    """n words `counts_apart` stamp counts apart, cycling through the given flags."""
    counts = np.arange(1, n + 1, dtype=np.int64) * counts_apart
    flag_cycle = np.resize(np.asarray(flags, dtype=np.int64), n)
    return ((counts & 0x1FFF) | flag_cycle).astype(np.uint32)


def pull_until_end(limit_s=20.0):
    items = []
    deadline = time.monotonic() + limit_s
    while not items or items[-1] != ("end",):
        assert time.monotonic() < deadline, "no end message"
        items.extend(ts.pull_from_queue())
        time.sleep(0.005)
    return items


def test_pull_from_an_empty_queue_returns_at_once():
    ts.request_stop()
    assert ts.pull_from_queue() == []


def test_pulled_items_have_the_documented_shapes(replay, capfd):
    # 2 channels: a message every 100 ms of card time; 16,000,000 counts cover 398 ms.
    replay(words_every(1000, 16000, [CHANNEL_0, CHANNEL_1, CHANNEL_0 | CHANNEL_1]), [0, 1])
    items = pull_until_end()
    assert items[-1] == ("end",)
    assert isinstance(items[-1], tuple)
    data = items[:-1]
    assert len(data) == 3
    for (time_part, counts) in data:
        assert isinstance(time_part, tuple)
        assert len(time_part) == 1
        assert isinstance(time_part[0], float)
        assert time_part[0] == int(time_part[0])  # whole nanoseconds
        assert isinstance(counts, tuple)
        assert len(counts) == 8
        assert all(type(c) is int for c in counts)
        assert counts[2:] == (0,) * 6
    times = [item[0][0] for item in data]
    assert times == sorted(times)
    assert ts.pull_from_queue() == []


def test_read_from_queue_calls_back_with_time_index_and_list(replay, capfd):
    replay(words_every(1000, 16000, [CHANNEL_0]), [0])
    seen = []
    started = time.perf_counter()  # Windows' monotonic clock ticks in 16 ms steps
    assert ts.read_from_queue(lambda t, i, counts: seen.append((t, i, counts))) is None
    # End is no reason to return: the call ends after three idle seconds.
    assert time.perf_counter() - started >= 3.0
    assert [i for _, i, _ in seen] == list(range(len(seen)))
    assert len(seen) == 7
    for t, _, counts in seen:
        assert type(t) is float
        assert type(counts) is list
        assert len(counts) == 8


def test_a_failing_callback_is_reported_and_ends_the_call(replay, capfd):
    replay(words_every(1000, 16000, [CHANNEL_0]), [0])
    indices = []

    def callback(t, index, counts):
        if index == 2:
            raise ValueError("no more")
        indices.append(index)

    ts.read_from_queue(callback)
    out = capfd.readouterr().out
    assert indices == [0, 1]
    lines = [line for line in out.splitlines() if line.startswith("Error calling process_data")]
    assert len(lines) == 1
    assert re.fullmatch(r"Error calling process_data: PyErr \{ type: <class 'ValueError'>, "
                        r"value: ValueError\('no more'\), traceback: Some\(<traceback object at 0x[0-9a-fA-F]+>\) \}",
                        lines[0])
    # The messages behind the failed one stay queued.
    assert pull_until_end()[-1] == ("end",)


def test_a_callback_that_cannot_be_called_fails_at_its_first_call(replay, capfd):
    replay(words_every(1000, 16000, [CHANNEL_0]), [0])
    ts.read_from_queue(None)
    # The replay thread may still be printing its last lines: only the error line is looked at.
    lines = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Error calling process_data")]
    assert len(lines) == 1
    assert lines[0].startswith("Error calling process_data: PyErr { type: <class 'TypeError'>, value: TypeError(")
    assert lines[0].endswith("traceback: None }")


def test_consumers_on_several_threads_share_the_messages_in_order(replay):
    # No channel enabled: every word sends a message.
    n = 30000
    replay(words_every(7, n, [0]), [])
    taken = [[], []]
    finished = threading.Event()

    def consume(mine):
        while not finished.is_set():
            for item in ts.pull_from_queue():
                if item == ("end",):
                    finished.set()
                else:
                    mine.append(item[0][0])

    threads = [threading.Thread(target=consume, args=(mine,)) for mine in taken]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert finished.is_set()
    for mine in taken:
        assert mine == sorted(mine)
    assert sorted(taken[0] + taken[1]) == [float(int(c * 25.0 * 0.99609375)) for c in range(7, 7 * n + 1, 7)]


def test_request_stop_ends_the_replay_and_empties_the_queue(replay, capfd):
    replay(words_every(3, 200000, [CHANNEL_0]), [])
    started = time.perf_counter()
    assert ts.request_stop() is None
    assert time.perf_counter() - started >= 0.1
    assert ts.pull_from_queue() == []
    # Harmless with nothing running.
    assert ts.request_stop() is None
