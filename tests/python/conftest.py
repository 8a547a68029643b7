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


@pytest.fixture(scope="session")
def acquired_files(tmp_path_factory):
    """Every kind of file the module writes, from real runs over generated recordings (see acquired_files.py)."""
    from acquired_files import acquire_all

    return acquire_all(tmp_path_factory.mktemp("acquired"))
