import itertools
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Callable

import numpy as np
import pytest

from named_pipes import NamedPipe
from profile_home import app_folder_set_aside, use_as_profile

if TYPE_CHECKING:
    import numpy.typing as npt

    from acquired_files import AcquiredFiles

# The worked examples live outside the package; their tests import them from the checkout.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))


@pytest.fixture
def profile(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[..., Path]]:
    """`use(home, fresh=True)` makes a scratch folder the module's profile and returns it (see profile_home)."""
    with app_folder_set_aside(tmp_path):
        yield lambda home, fresh=True: use_as_profile(home, monkeypatch, fresh)


@pytest.fixture
def isolated_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, profile: Callable[..., Path]) -> Path:
    """A temporary HOME and working directory, so nothing touches the user's files."""
    work = tmp_path / "work"
    work.mkdir()
    home = profile(tmp_path / "home")
    monkeypatch.chdir(work)
    return home


@pytest.fixture
def replayed_words(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                   profile: Callable[..., Path]) -> Callable[["npt.ArrayLike"], Path]:
    """`load(words)` makes the next acquisition replay these words, in a fresh HOME that it returns.

    A HOME per acquisition, because file names carry only whole seconds.
    """
    runs = itertools.count()

    def load(words: "npt.ArrayLike") -> Path:
        run_id = next(runs)
        home = profile(tmp_path / f"home{run_id}")
        recording = tmp_path / f"recording{run_id}.bin"
        np.asarray(words, dtype="<u4").tofile(recording)
        config = tmp_path / f"fake{run_id}.txt"
        config.write_text(str(recording), encoding="utf-8")
        monkeypatch.setenv("TYVO_FAKE", str(config))
        return home

    return load


@pytest.fixture(scope="session")
def acquired_files(tmp_path_factory: pytest.TempPathFactory) -> "AcquiredFiles":
    """Every kind of file the module writes, from real runs over generated recordings (see acquired_files.py)."""
    from acquired_files import acquire_all

    return acquire_all(tmp_path_factory.mktemp("acquired"))


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A 256 KiB file system of its own, mounted for the test: needs root and Linux (disk_space.fill_up fills it)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("a small file system for a full disk needs root (mount)")
    mount_point = tmp_path / "small-disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


@pytest.fixture
def named_pipe(tmp_path: Path) -> Iterator[NamedPipe]:
    """A named pipe nobody writes to yet: replayed, it holds an acquisition running until `write_and_close`."""
    pipe = NamedPipe(tmp_path)
    yield pipe
    pipe.close()
