"""The main job's FLIM step end to end: simulated scans, the module's calibration run, the toolkit's images."""
from pathlib import Path

import pytest

import flim_demo


def test_the_lifetime_map_recovers_each_region(isolated_home: Path, tmp_path: Path,
                                               monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("tifffile")
    monkeypatch.setenv("TYVO_FAKE", "")  # the demo sets it; the monkeypatch removes it afterwards
    medians = flim_demo.demonstrate(tmp_path / "recordings")
    # Over hundreds of pixels of 120-240 photons the medians sit within 1-2 % of the truth.
    for name, region in (("background", flim_demo.BACKGROUND), ("disk", flim_demo.DISK)):
        for tau in medians[name]:
            assert tau == pytest.approx(region.lifetime_ns, rel=0.05), name
    assert (tmp_path / "recordings" / "flim_sample.phasor.ome.tif").stat().st_size > 0
