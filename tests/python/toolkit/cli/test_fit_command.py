"""`tyvo fit` as a lab runs it: correlation tables and the module's spectroscopy files in, fit files that
`tyvo plot` draws out, checked against the truth the recordings were simulated from."""
import json
from pathlib import Path

import numpy as np
import pytest

from acquired_files import CHANNELS, LIFETIMES_NS, AcquiredFiles
from tyvo_tools import cli
from tyvo_tools.fcs import correlate, write_correlations
from tyvo_tools.files import read_fit_file
from tyvo_tools.simulate import DiffusionPlan, diffusion_counts


@pytest.fixture(scope="module")
def diffusion_table(tmp_path_factory: pytest.TempPathFactory) -> Path:
    plan = DiffusionPlan(n=2.0, tau_d_s=100e-6, structure=5.0, brightness_hz=200e3, duration_s=0.5, detectors=2)
    trace = diffusion_counts(plan, seed=3)
    curves = [correlate(trace.counts[0], trace.counts[1], bin_s=trace.bin_s, segments=10)]
    return write_correlations(tmp_path_factory.mktemp("fcs") / "diffusion.correlation.csv", curves)


def test_fcs_fits_recover_the_simulated_diffusion(diffusion_table: Path, tmp_path: Path,
                                                  capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "fit.fcs-fit.json"
    # The simulation's box holds a fixed number of molecules, a small constant offset the fit takes up.
    assert cli.main(["fit", "fcs", str(diffusion_table), "--model", "3d", "--fix", "structure=5", "--free", "offset",
                     "--lag-range", "1e-6", "2e-3", "-o", str(out)]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == str(out)
    assert "n " in printed[1]
    assert "χ²red" in printed[1]
    (curve,) = read_fit_file(out)["curves"]
    n, tau_d = curve["params"]["n"], curve["params"]["tau_d_s"]
    assert abs(n["value"] - 2.0) < 4 * n["stderr"]
    assert abs(tau_d["value"] - 100e-6) < 4 * tau_d["stderr"]
    assert curve["params"]["structure"] == {"value": 5.0, "stderr": 0.0, "fixed": True, "shared": False}
    assert 0.5 < curve["chi2_red"] < 2.0
    picture = tmp_path / "fit.png"
    assert cli.main(["plot", str(out), "-o", str(picture)]) == 0
    assert picture.read_bytes()[1:4] == b"PNG"


def test_decay_fits_of_the_modules_data_recover_the_lifetimes(acquired_files: AcquiredFiles, tmp_path: Path,
                                                              capsys: pytest.CaptureFixture[str]) -> None:
    data = acquired_files.by_kind["spectroscopy"]
    out = tmp_path / "sample.decay-fit.json"
    assert cli.main(["fit", "decay", str(data), "--irf", "gaussian", "-o", str(out)]) == 0
    assert capsys.readouterr().out.splitlines()[0] == str(out)
    fitted = read_fit_file(out)
    assert [channel["channel"] for channel in fitted["channels"]] == list(CHANNELS)
    for channel, truth in zip(fitted["channels"], LIFETIMES_NS):
        (tau,), (error,) = channel["lifetimes_ns"], channel["lifetimes_ns_stderr"]
        assert abs(tau - truth) < 4 * error, (tau, error, truth)
        assert len(channel["counts"]) == len(channel["model"]) == 256
    assert cli.main(["plot", str(out), "-o", str(tmp_path / "decay.png")]) == 0
    capsys.readouterr()
    assert cli.main(["fit", "decay", str(acquired_files.intensity_data), "-o", str(tmp_path / "x.json")]) == 1
    assert "spectroscopy" in capsys.readouterr().err


@pytest.mark.parametrize(("args", "message"), [
    (["fit", "fcs", "TABLE", "--fix", "radius=3"], "radius"),
    (["fit", "fcs", "TABLE", "--curve", "nothing"], "no curve 'nothing'"),
    (["fit", "fcs", "TABLE", "-o", "TABLE"], "writing it would destroy it"),
])
def test_fit_errors_are_one_line(diffusion_table: Path, capsys: pytest.CaptureFixture[str], args: list[str],
                                 message: str) -> None:
    before = diffusion_table.read_bytes()
    assert cli.main([str(diffusion_table) if arg == "TABLE" else arg for arg in args]) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1, error
    assert message in error, error
    assert diffusion_table.read_bytes() == before


def test_a_fit_file_reads_back_without_nan(diffusion_table: Path, tmp_path: Path) -> None:
    out = tmp_path / "f.fcs-fit.json"
    assert cli.main(["fit", "fcs", str(diffusion_table), "--model", "2d", "-o", str(out)]) == 0
    text = out.read_text(encoding="utf-8")
    assert "NaN" not in text
    assert json.loads(text)["model"] == "2d"
    assert np.isfinite(read_fit_file(out)["curves"][0]["params"]["n"]["value"])
