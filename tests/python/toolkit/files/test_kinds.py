"""The table of file kinds, by what it guarantees: each magic names one kind, every kind opens as itself,
and the messages the table's texts go into read as they always have.
"""
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from acquired_files import AcquiredFiles
from tyvo_tools import files
from tyvo_tools.files import FileFormatError, open_file


@pytest.fixture(scope="module")
def one_of_each(acquired_files: AcquiredFiles) -> dict[str, Path]:
    """A file the module wrote of every kind of the table."""
    assert acquired_files.fcs_text is not None
    return dict(acquired_files.by_kind, **{files.FCS_TEXT_EXPORT: acquired_files.fcs_text})


def test_each_magic_names_one_kind_and_the_module_s_files_start_with_it(one_of_each: dict[str, Path]) -> None:
    magics = [kind.magic for kind in files.KINDS.values() if kind.magic is not None]
    assert len(set(magics)) == len(magics)
    assert all(len(magic) == 4 for magic in magics)
    assert {kind.magic: name for name, kind in files.KINDS.items() if kind.magic} == files.KIND_OF_MAGIC
    for name, kind in files.KINDS.items():
        if kind.magic is not None:
            assert one_of_each[name].read_bytes()[:4] == kind.magic


def test_every_kind_opens_as_itself(one_of_each: dict[str, Path]) -> None:
    assert set(one_of_each) == set(files.KINDS)
    for name, path in one_of_each.items():
        for stored in (open_file(path), open_file(path, kind=name)):
            assert stored.kind == name
            assert stored.file_kind is files.KINDS[name]
            assert stored.description == files.describe(name) == files.DESCRIPTIONS[name]
            assert len(stored.records) > 0


def test_a_kind_of_no_file_is_refused_by_name(one_of_each: dict[str, Path]) -> None:
    with pytest.raises(ValueError, match="'spectroscopy_data' is no kind of file \\(kinds: spectroscopy, phasors,"):
        open_file(one_of_each[files.SPECTROSCOPY], kind="spectroscopy_data")


def _message(action: Callable[[], Any]) -> str:
    with pytest.raises((FileFormatError, ValueError, AttributeError)) as raised:
        action()
    return str(raised.value)


MESSAGES: list[tuple[str, Callable[[dict[str, Path], Path], Any], str]] = [
    ("an unknown magic lists the known ones",
     lambda paths, tmp: open_file(_written(tmp / "x.bin", b"XP01\x02\0\0\0{}")),
     "unknown magic 'XP01' (known: SP01, SPF1, STT1, IT02, ITT1, FCS1)"),
    ("a file read as another kind with a magic",
     lambda paths, tmp: open_file(paths[files.SPECTROSCOPY], kind=files.INTENSITY),
     "magic b'SP01' is not that of intensity data (IT02): counts per bin and channel"),
    ("a JSON file read as the other JSON kind",
     lambda paths, tmp: open_file(paths[files.CALIBRATION], kind=files.FCS_CALCULATION),
     "is not stored FCS calculation (JSON): correlation curves of one run"),
    ("histograms of intensity data",
     lambda paths, tmp: open_file(paths[files.INTENSITY]).histograms,
     "is intensity data (IT02): counts per bin and channel, not spectroscopy data (SP01): per-bin photon-arrival "
     "histograms"),
    ("decay curves of an intensity time tagger",
     lambda paths, tmp: files.decay_curves(open_file(paths[files.INTENSITY_TIME_TAGGER])),
     "decay curves need spectroscopy data or a spectroscopy time-tagger file, not intensity time tagger (ITT1): "
     "one record per photon and marker"),
    ("photon totals of phasors",
     lambda paths, tmp: files.photon_totals(open_file(paths[files.PHASORS])),
     "phasors (SPF1): calibrated phasor points per bin, channel and harmonic holds no photon counts"),
    ("the duration of a calibration",
     lambda paths, tmp: files.duration_ns(open_file(paths[files.CALIBRATION])),
     "phasor calibration (JSON): offsets and factors per channel and harmonic has no duration of its own"),
    ("an intensity trace of spectroscopy data",
     lambda paths, tmp: files.intensity_trace_hz(open_file(paths[files.SPECTROSCOPY])),
     "an intensity trace needs intensity data, not spectroscopy data (SP01)"),
    ("a raw recording as CSV",
     lambda paths, tmp: files.write_csv(paths[files.RAW], tmp / "raw.csv"),
     "is raw recording: the card's 32-bit event words, which has no CSV form"),
    ("spectroscopy data as Photon-HDF5",
     lambda paths, tmp: files.write_photon_hdf5(paths[files.SPECTROSCOPY], tmp / "data.h5"),
     "is spectroscopy data (SP01): per-bin photon-arrival histograms; photons come from a time-tagger file or a "
     "raw recording"),
]


def _written(path: Path, content: bytes) -> Path:
    path.write_bytes(content)
    return path


@pytest.mark.parametrize(("action", "message"), [case[1:] for case in MESSAGES], ids=[case[0] for case in MESSAGES])
def test_messages_built_from_the_table_read_as_before(one_of_each: dict[str, Path], tmp_path: Path,
                                                      action: Callable[[dict[str, Path], Path], Any],
                                                      message: str) -> None:
    assert message in _message(lambda: action(one_of_each, tmp_path))
