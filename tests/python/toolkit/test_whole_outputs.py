"""Outputs of the simulator and the plots are written whole: a failure part-way leaves an earlier file as it was."""
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest
from matplotlib.figure import Figure

from tyvo_tools.plots import plot_file
from tyvo_tools.simulate import RecordingPlan, _recording, write_recording


def _fail_part_way(path: Path) -> None:
    path.write_bytes(b"cut off")
    raise OSError("No space left on device")


def _plot(tmp_path: Path, out: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    spectroscopy = tmp_path / "data.bin"
    header = (b'{"file_type":"spectroscopy","channels":[0],"bin_width_micros":1000,"laser_period_ns":12.5}')
    decay = np.arange(256, 0, -1, dtype="<u4").tobytes()
    spectroscopy.write_bytes(b"SP01" + len(header).to_bytes(4, "little") + header + bytes(8) + decay)

    def savefig(self: Figure, target: Any, **kwargs: Any) -> None:
        _fail_part_way(Path(target))

    monkeypatch.setattr(Figure, "savefig", savefig)
    plot_file(spectroscopy, out)


def _simulate(tmp_path: Path, out: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    real = _recording.iter_chunks

    def chunks(*args: Any) -> Any:
        yield next(iter(real(*args)))
        raise OSError("No space left on device")

    monkeypatch.setattr(_recording, "iter_chunks", chunks)
    write_recording(out, RecordingPlan(channels=(0,), rates_hz=(1e6,), duration_ms=50.0, seed=2))


@pytest.mark.parametrize("write", [_plot, _simulate], ids=["plot", "simulate"])
def test_a_failed_write_keeps_the_earlier_file(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
        write: Callable[[Path, Path, pytest.MonkeyPatch], None]) -> None:
    out = tmp_path / "out" / "result.png"
    out.parent.mkdir()
    out.write_bytes(b"earlier result")
    with pytest.raises(OSError, match="No space left"):
        write(tmp_path, out, monkeypatch)
    assert out.read_bytes() == b"earlier result"
    assert sorted(path.name for path in out.parent.iterdir()) == ["result.png"]
