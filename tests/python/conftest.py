import itertools

import numpy as np
import pytest


@pytest.fixture
def isolated_home(tmp_path, monkeypatch):
    """A temporary HOME and working directory, so nothing touches the user's files."""
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return home


@pytest.fixture
def replayed_words(tmp_path, monkeypatch):
    """`load(words)` makes the next acquisition replay these words, in a fresh HOME that it returns.

    A HOME per acquisition, because file names carry only whole seconds.
    """
    runs = itertools.count()

    def load(words):
        run_id = next(runs)
        home = tmp_path / f"home{run_id}"
        home.mkdir()
        monkeypatch.setenv("HOME", str(home))
        recording = tmp_path / f"recording{run_id}.bin"
        np.asarray(words, dtype="<u4").tofile(recording)
        config = tmp_path / f"fake{run_id}.txt"
        config.write_text(str(recording))
        monkeypatch.setenv("TYVO_FAKE", str(config))
        return home

    return load


@pytest.fixture(scope="session")
def acquired_files(tmp_path_factory):
    """Every kind of file the module writes, from real runs over generated recordings (see acquired_files.py)."""
    from acquired_files import acquire_all

    return acquire_all(tmp_path_factory.mktemp("acquired"))
