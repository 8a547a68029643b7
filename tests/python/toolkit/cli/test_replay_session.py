"""The replay session: a recording through the module, the queue until End, the environment put back."""
import os
from pathlib import Path
from typing import TYPE_CHECKING, Optional, Union, cast

import pytest

import tyvo_suite
from tyvo_tools.replay import ReplaySession, ReplayTimeout, queue_items
from tyvo_tools.simulate import RecordingPlan, duration_for_acquisition, write_recording

if TYPE_CHECKING:
    from tyvo_suite import IntensityTracingItem, QueueItem


def _recording(path: Path, acquisition_ms: int = 50) -> Path:
    plan = RecordingPlan(frequency_mhz=40.0, channels=(0, 1), rates_hz=(2e5, 2e5), lifetimes_ns=(3.0, 3.0),
                         duration_ms=duration_for_acquisition(acquisition_ms, 40.0), seed=3)
    return write_recording(path, plan)


def test_a_session_replays_its_recording_and_puts_the_environment_back(isolated_home: Path, tmp_path: Path,
                                                                        monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TYVO_FAKE", str(tmp_path / "earlier.txt"))
    monkeypatch.delenv("FIRMWARES_ROOT", raising=False)
    recording = _recording(tmp_path / "trace.bin")
    with ReplaySession(recording, firmware_names=("frequency_meter.tyvo",)) as session:
        folder = session.folder
        assert session.config.read_text(encoding="utf-8") == str(recording)  # no line break after the path
        assert os.environ["TYVO_FAKE"] == str(session.config)
        assert (Path(os.environ["FIRMWARES_ROOT"]) / "frequency_meter.tyvo").is_file()
        result = session.start_intensity_tracing([0, 1], 10_000, 50)
        items = list(session.items())
    assert items[-1] == ("end",)
    counts = [cast("IntensityTracingItem", item)[1] for item in items[:-1]]
    assert sum(count[1] for count in counts) > 0  # channel 1's counts: the recording was replayed
    assert result.data_file is not None
    assert Path(result.data_file).is_file()
    assert os.environ["TYVO_FAKE"] == str(tmp_path / "earlier.txt")
    assert "FIRMWARES_ROOT" not in os.environ
    assert not folder.exists()  # the session made it, the session removed it


def test_one_session_replays_one_recording_after_another(isolated_home: Path, tmp_path: Path) -> None:
    first, second = _recording(tmp_path / "first.bin"), _recording(tmp_path / "second.bin")
    with ReplaySession(None, tmp_path / "replay") as session:
        ends = []
        for recording in (first, second):
            assert session.replay(recording) == recording
            session.start_intensity_tracing([0], 10_000, 50, write_data=False)
            ends.append(list(session.items())[-1])
    assert ends == [("end",), ("end",)]
    assert (tmp_path / "replay" / "fake_config.txt").read_text(encoding="utf-8") == str(second)


def test_leaving_on_an_error_stops_the_acquisition(isolated_home: Path, tmp_path: Path,
                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("TYVO_FAKE", raising=False)
    recording = _recording(tmp_path / "long.bin", acquisition_ms=2000)
    def fail_while_running() -> None:
        with ReplaySession(recording, tmp_path / "replay") as session:
            session.start_intensity_tracing([0], 10_000)  # runs until stopped
            raise KeyError("the caller's failure")

    with pytest.raises(KeyError):
        fail_while_running()
    assert "TYVO_FAKE" not in os.environ
    assert tyvo_suite.pull_from_queue() == []  # stopped and emptied: nothing more comes
    # Nothing runs any more: another start is not refused.
    with ReplaySession(recording, tmp_path / "replay") as session:
        session.start_intensity_tracing([0], 10_000, 20, write_data=False)
        assert list(session.items())[-1] == ("end",)


def test_an_unentered_session_refuses_to_pull() -> None:
    with pytest.raises(RuntimeError, match="not been entered"):
        ReplaySession("any.bin").items()


class _FakeQueue:
    """pull_from_queue's answers, one per call, then nothing; request_stop counted."""

    def __init__(self, answers: list[Union[list["QueueItem"], RuntimeError]]) -> None:
        self.answers = answers
        self.stops = 0

    def pull(self) -> list["QueueItem"]:
        if not self.answers:
            return []
        answer = self.answers.pop(0)
        if isinstance(answer, RuntimeError):
            raise answer
        return answer

    def stop(self) -> None:
        self.stops += 1


@pytest.fixture
def fake_queue(monkeypatch: pytest.MonkeyPatch) -> _FakeQueue:
    queue = _FakeQueue([])
    monkeypatch.setattr(tyvo_suite, "pull_from_queue", queue.pull)
    monkeypatch.setattr(tyvo_suite, "request_stop", queue.stop)
    return queue


@pytest.mark.parametrize(("idle_s", "within_s", "message"), [
    (0.02, None, "no data from the module for 0 s"),
    (None, 0.02, "no end message within 0.02 s"),
])
def test_no_end_in_time_stops_the_acquisition_and_says_so(fake_queue: _FakeQueue, idle_s: Optional[float],
                                                          within_s: Optional[float], message: str) -> None:
    with pytest.raises(ReplayTimeout, match=message):
        list(queue_items(idle_s=idle_s, within_s=within_s, poll_s=0.001))
    assert fake_queue.stops == 1


def test_a_failure_is_raised_or_kept_in_its_place(fake_queue: _FakeQueue) -> None:
    failure = RuntimeError("Error writing data file: No space left on device")
    live: QueueItem = ((50e6,), (3, 0, 0, 0, 0, 0, 0, 0))
    fake_queue.answers = [[live], failure, [("end",)]]
    kept: list[Union[QueueItem, RuntimeError]] = []
    for item in queue_items(poll_s=0.001, on_failure=kept.append):
        kept.append(item)
    assert kept == [live, failure, ("end",)]
    assert fake_queue.stops == 1  # the stop that winds the acquisition up, after its End

    fake_queue.answers = [[live], failure]
    with pytest.raises(RuntimeError, match="No space left"):
        list(queue_items(poll_s=0.001))
