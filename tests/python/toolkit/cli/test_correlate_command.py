"""`tyvo correlate` on the module's files: the tables it writes hold what fcs.correlate computes."""
from pathlib import Path

import numpy as np
import pytest

from acquired_files import BIN_US, AcquiredFiles
from tyvo_tools import cli, files
from tyvo_tools.fcs import correlate, read_correlations


def test_tables_hold_the_curves_of_each_pair(acquired_files: AcquiredFiles, tmp_path: Path,
                                             capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "curves.csv"
    assert cli.main(["correlate", str(acquired_files.intensity_data), "--pairs", "0,1", "1,1", "--lags", "module",
                     "-o", str(out)]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == str(out)
    curves = read_correlations(out)
    assert list(curves) == [f"ch {a} × ch {b} of {acquired_files.intensity_data.name}" for a, b in [(0, 1), (1, 1)]]
    for (a, b), curve in zip([(0, 1), (1, 1)], curves.values()):
        expected = correlate(acquired_files.intensity_data, channels=(a, b), lags="module")
        for name in ("lag_s", "g", "sigma"):
            assert np.array_equal(curve[name], expected[name], equal_nan=True), name
        assert curve.mean_a_hz == expected.mean_a_hz
    picture = tmp_path / "curves.png"
    assert cli.main(["plot", str(out), "-o", str(picture)]) == 0
    assert picture.read_bytes()[1:4] == b"PNG"


def test_a_time_tagger_file_needs_its_bin_width(acquired_files: AcquiredFiles, tmp_path: Path,
                                                capsys: pytest.CaptureFixture[str]) -> None:
    tags = acquired_files.by_kind[files.INTENSITY_TIME_TAGGER]
    out = tmp_path / "tags.csv"
    assert cli.main(["correlate", str(tags), "-o", str(out)]) == 1
    assert "give --bin-us" in capsys.readouterr().err
    assert not out.exists()
    assert cli.main(["correlate", str(tags), "--bin-us", str(BIN_US), "--segments", "4", "-o", str(out)]) == 0
    curves = read_correlations(out)  # the default: each channel's auto-correlation
    assert [name.split(" of ")[0] for name in curves] == ["ch 0 × ch 0", "ch 1 × ch 1"]
    expected = correlate(tags, channels=(1, 1), bin_s=BIN_US / 1e6, segments=4)
    assert np.array_equal(list(curves.values())[1].g, expected.g)
    assert np.isfinite(expected.sigma[1:8]).all()


def test_photons_of_a_time_tagger_file_correlate_without_binning(acquired_files: AcquiredFiles, tmp_path: Path,
                                                                 capsys: pytest.CaptureFixture[str]) -> None:
    from tyvo_tools.fcs import correlate_photons

    tags = acquired_files.by_kind[files.INTENSITY_TIME_TAGGER]
    out = tmp_path / "photons.csv"
    assert cli.main(["correlate", str(tags), "--photons", "--pairs", "0,1", "-o", str(out)]) == 0
    (curve,) = read_correlations(out).values()
    expected = correlate_photons(tags, channels=(0, 1))
    assert np.array_equal(curve.g, expected.g, equal_nan=True)
    assert curve.lag_s[0] < 1e-6  # down to the card's resolution, far below any bin of the intensity data
    capsys.readouterr()
    assert cli.main(["correlate", str(acquired_files.intensity_data), "--photons", "-o", str(out)]) == 1
    assert "time-tagger file" in capsys.readouterr().err


def test_the_modules_own_fcs_files_read_back_as_curves(acquired_files: AcquiredFiles) -> None:
    curves = read_correlations(acquired_files.fcs_calculation)
    stored = files.open_file(acquired_files.fcs_calculation)
    assert len(curves) == len(stored.pairs)
    for (a, b), curve in zip(stored.pairs, curves.values()):
        assert np.array_equal(curve.g, stored.curves((a, b))[0], equal_nan=True)
        assert np.isnan(curve.sigma).all()
