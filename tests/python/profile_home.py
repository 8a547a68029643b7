"""The folder the module takes as the user's profile, made a scratch place for a test.

On POSIX the module follows HOME, so each test (or acquisition) gets a fresh
folder of its own. Windows gives the module the account's profile folder
whatever the environment says, so there the tests use that folder itself, and
only in a throw-away account: the Windows test runner sets
TYVO_SCRATCH_PROFILE=1 in a wine prefix made for the run. Elsewhere on Windows
these tests skip rather than touch a user's files. What a test finds there (the
session's shared acquisitions) is put aside for the test and back afterwards.
"""
import contextlib
import os
import shutil
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Optional, Union

import pytest

if TYPE_CHECKING:
    import numpy.typing as npt

ON_WINDOWS = sys.platform == "win32"
APP_FOLDER = ".tyvo-suite"


def _scratch_profile() -> Optional[Path]:
    """The Windows account's profile folder when the run declares it a throw-away one, else None."""
    if os.environ.get("TYVO_SCRATCH_PROFILE") != "1":
        return None
    return Path(os.path.expanduser("~"))


def use_as_profile(home: Path, monkeypatch: Optional[pytest.MonkeyPatch] = None, fresh: bool = True) -> Path:
    """Makes `home` (or, on Windows, the account's profile folder) the one the module writes below.

    Returns the folder in use. On Windows `fresh` empties the module's folder there first; without
    it earlier files stay, and the next second is awaited instead so that names cannot repeat.
    """
    if not ON_WINDOWS:
        home.mkdir(parents=True, exist_ok=True)
        if monkeypatch is not None:
            monkeypatch.setenv("HOME", str(home))
        else:
            os.environ["HOME"] = str(home)
        return home
    profile = _scratch_profile()
    if profile is None:
        pytest.skip("the Windows profile folder cannot be redirected: runs only in a scratch account "
                    "(TYVO_SCRATCH_PROFILE=1)")
    if fresh:
        shutil.rmtree(profile / APP_FOLDER, ignore_errors=True)
    else:
        time.sleep(1.0 - time.time() % 1.0 + 0.01)  # file names carry whole seconds
    return profile


@contextlib.contextmanager
def app_folder_set_aside(stash: Path) -> Iterator[None]:
    """On Windows, keeps what is in the profile's module folder out of the way until the end."""
    profile = _scratch_profile() if ON_WINDOWS else None
    if profile is None:
        yield
        return
    folder = profile / APP_FOLDER
    kept = stash / "kept-app-folder"
    if folder.exists():
        folder.rename(kept)
    try:
        yield
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if kept.exists():
            kept.rename(folder)


def replay_next(source: Union["npt.ArrayLike", "os.PathLike[str]"], tmp_path: Path,
                monkeypatch: pytest.MonkeyPatch) -> None:
    """The next start replays `source`: words, or a path (a pipe, say) taken as it is."""
    if not isinstance(source, os.PathLike):
        import numpy as np

        recording = tmp_path / f"recording-{time.monotonic_ns()}.bin"
        np.asarray(source, dtype="<u4").tofile(recording)
        source = recording
    config = tmp_path / "fake.txt"
    config.write_text(str(source), encoding="utf-8")
    monkeypatch.setenv("TYVO_FAKE", str(config))
