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
