"""Simulated scans: the markers and every photon decode back to where the beam was."""
import json
import struct
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import tyvo_suite as ts
from tyvo_tools import cli
from tyvo_tools import words as card_words
from tyvo_tools.simulate import ScanPlan, ScanRegion, scan_words, write_scan_recording
from tyvo_tools.words import SPECTROSCOPY_TAG_RECORD, PhotonDecoder, decode_recording

MARKER_CODES = {"P": 80, "L": 76, "F": 70}


def regions_at(frequency_mhz: float, background: bool = True) -> tuple[ScanRegion, ...]:
    """Rates high enough that many markers fall on a photon's count, and some do not."""
    disk = ScanRegion(1.0, 0.5e6 * frequency_mhz, center=(2.0, 2.5), radius=2.2)
    return (ScanRegion(4.0, 0.1e6 * frequency_mhz), disk) if background else (disk,)


SCANS = {
    # Long fly-backs span several roll-overs; without a background they hold no photon, only idle words.
    "80 MHz pixel dual": {"frequency_mhz": 80.0, "channels": (0,), "markers": "pixel"},
    "80 MHz line": {"frequency_mhz": 80.0, "channels": (2, 0), "markers": "line"},
    "40 MHz pixel": {"frequency_mhz": 40.0, "channels": (1, 6), "markers": "pixel", "pixel_dwell_us": 1.3},
    "40 MHz line dual": {"frequency_mhz": 40.0, "channels": (0, 1), "markers": "line"},
    "20 MHz pixel, no background": {"frequency_mhz": 20.0, "channels": (3,), "markers": "pixel", "background": False},
    "20 MHz line": {"frequency_mhz": 20.0, "channels": (5, 4), "markers": "line", "line_flyback_us": 0.0},
    "10 MHz pixel": {"frequency_mhz": 10.0, "channels": (7, 0), "markers": "pixel"},
    "10 MHz line, no background": {"frequency_mhz": 10.0, "channels": (0,), "markers": "line", "background": False},
}


def small_scan(frequency_mhz: float, background: bool = True, **fields: Any) -> ScanPlan:
    geometry: dict[str, Any] = {"frames": 3, "lines": 5, "pixels": 6, "pixel_dwell_us": 2.0,
                                "line_flyback_us": 7.5, "frame_flyback_us": 2500.0,
                                "seed": int(frequency_mhz) + len(fields.get("channels", ()))}
    geometry.update(fields)
    return ScanPlan(frequency_mhz=frequency_mhz, regions=regions_at(frequency_mhz, background), **geometry)


@pytest.mark.parametrize("fields", SCANS.values(), ids=SCANS.keys())
def test_decoded_scan_agrees_with_its_truth(fields: dict[str, Any]) -> None:
    plan = small_scan(**fields)
    words, truth = scan_words(plan)
    decoder = PhotonDecoder(plan.channels, plan.frequency_mhz)
    assert decoder.layout == plan.layout
    assert decoder.layout.dual == (fields["channels"] in ((0,), (0, 1))
                                                                       and plan.frequency_mhz in (80.0, 40.0))
    # Two chunks, split mid-stream: the stamps' roll-overs are followed across them.
    half = words.size // 2
    records = [decoder.decode_counts(words[:half]), decoder.decode_counts(words[half:])]
    codes, bins, stamps = (np.concatenate([getattr(r, name) for r in records]) for name in ("codes", "bins", "stamps"))
    assert np.all(words != 0)

    # The markers, where the geometry puts them, recomputed from the plan's numbers alone.
    stamp_ns = 1000.0 / plan.frequency_mhz * 255 / 256
    dwell, line_back, frame_back = (round(us * 1000 / stamp_ns) for us in
                                    (plan.pixel_dwell_us, plan.line_flyback_us, plan.frame_flyback_us))
    frame_span = plan.lines * plan.pixels * dwell + (plan.lines - 1) * line_back + frame_back
    lines_at = (frame_back + np.arange(plan.frames)[:, None] * frame_span
                + np.arange(plan.lines) * (plan.pixels * dwell + line_back))
    pixels_at = lines_at[:, :, None] + np.arange(plan.pixels) * dwell
    marker_stamps = {letter: stamps[codes == code] for letter, code in MARKER_CODES.items()}
    np.testing.assert_array_equal(marker_stamps["F"], lines_at[:, 0])
    np.testing.assert_array_equal(marker_stamps["L"], lines_at.ravel())
    np.testing.assert_array_equal(marker_stamps["P"], pixels_at.ravel() if plan.markers == "pixel" else [])
    assert stamps.max() < frame_back + plan.frames * frame_span

    # Every photon record is the truth's, in the truth's order: channel, bin and (roll-overs included) stamp.
    photon = codes < 8
    np.testing.assert_array_equal(codes[photon], truth.channel)
    np.testing.assert_array_equal(bins[photon], truth.micro_bin)
    np.testing.assert_array_equal(stamps[photon], truth.stamp)

    # Where the beam was for each photon, from the decoded markers only (a marker's own count opens its pixel).
    at = stamps[photon]
    if plan.markers == "pixel":
        starts = marker_stamps["P"]
    else:
        starts = (marker_stamps["L"][:, None] + np.arange(plan.pixels) * dwell).ravel()
    index = np.searchsorted(starts, at, side="right") - 1
    inside = (index >= 0) & (at < starts[np.maximum(index, 0)] + dwell)
    index = np.where(inside, index, -1)
    expected_pixel = np.where(inside, index % plan.pixels, -1)
    expected_line = np.where(inside, index // plan.pixels % plan.lines, -1)
    expected_frame = np.where(inside, np.searchsorted(marker_stamps["F"], at, side="right") - 1, -1)
    np.testing.assert_array_equal(truth.pixel, expected_pixel)
    np.testing.assert_array_equal(truth.line, expected_line)
    np.testing.assert_array_equal(truth.frame, expected_frame)
    assert truth.counts().sum() + truth.flyback_photons == truth.pixel.size
    assert (truth.flyback_photons > 0) == fields.get("background", True)

    # Markers ride on photon words, one photon to a word; else they stand alone without a channel flag.
    layout = plan.layout
    flagged = np.sum([card_words.channel_flags(words, layout, c).astype(int) for c in plan.channels], axis=0)
    with_marker = np.any([card_words.marker_flags(words, layout, m) for m in "PLF"], axis=0)
    assert flagged.max() == 1
    assert np.count_nonzero(with_marker & (flagged == 1)) > 0
    assert np.count_nonzero(with_marker & (flagged == 0)) > 0


def test_photons_follow_the_regions() -> None:
    # 20 MHz: decays of 1 and 4 ns hardly wrap in the 50 ns period, so mean delays read back.
    plan = ScanPlan(frequency_mhz=20.0, channels=(0, 3), frames=3, lines=16, pixels=16, pixel_dwell_us=20.0,
                    line_flyback_us=30.0, frame_flyback_us=400.0, irf_width_ns=0.0,
                    regions=(ScanRegion(4.0, 2e6), ScanRegion(1.0, 5e6, center=(8, 8), radius=4)), seed=5)
    _words, truth = scan_words(plan)
    dwell_s = plan.pixel_dwell_counts * plan.stamp_ns * 1e-9
    y, x = np.mgrid[0:16, 0:16] + 0.5
    in_disk = (x - 8) ** 2 + (y - 8) ** 2 <= 16
    counts = truth.counts()
    assert counts.shape == (3, 16, 16, 2)
    for mask, region in ((~in_disk, plan.regions[0]), (in_disk, plan.regions[1])):
        per_pixel = counts[:, mask, :]
        expected = region.rate_hz * dwell_s
        assert abs(per_pixel.mean() - expected) < 5 * np.sqrt(expected / per_pixel.size)
        assert abs(per_pixel.var() / expected - 1) < 0.2  # Poisson
        pixel_mask = np.zeros(truth.pixel.size, dtype=bool)
        inside = truth.pixel >= 0
        pixel_mask[inside] = mask[truth.line[inside], truth.pixel[inside]]
        delays = (truth.micro_bin[pixel_mask] + 0.5) * plan.period_ns / 256 - plan.irf_delay_ns
        assert abs(delays.mean() - region.lifetime_ns) < 5 * region.lifetime_ns / np.sqrt(delays.size)

    flyback_s = (plan.frame_flyback_counts * (plan.frames + 1)
                 + plan.line_flyback_counts * plan.frames * (plan.lines - 1)) * plan.stamp_ns * 1e-9
    expected = 2e6 * flyback_s * len(plan.channels)
    assert abs(truth.flyback_photons - expected) < 5 * np.sqrt(expected)


def test_command_line_writes_the_scan_and_its_description(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "scan.bin"
    assert cli.main(["simulate", str(path), "--scan", "--frequency-mhz", "40", "--channels", "0", "1",
                     "--lines", "8", "--pixels", "12", "--frames", "1", "--pixel-dwell-us", "3",
                     "--scan-markers", "line", "--background", "3,1e6", "--disk", "4,4,2,0.5,3e6", "--seed", "9"]) == 0
    assert "line markers" in capsys.readouterr().out
    described = json.loads((tmp_path / "scan.bin.json").read_text(encoding="utf-8"))
    scan = described["scan"]
    assert (described["channels"], described["dual"], scan["lines"], scan["pixels"], scan["frames"]) == \
        ([0, 1], True, 8, 12, 1)
    assert (scan["markers"], scan["pixel_dwell_us"], scan["pixel_dwell_counts"]) == ("line", 3.0, 120)
    assert scan["regions"][1] == {"lifetime_ns": 0.5, "rate_hz": 3e6, "center": [4.0, 4.0], "radius": 2.0}
    words, truth = scan_words(ScanPlan.from_description(described))
    np.testing.assert_array_equal(np.fromfile(path, dtype="<u4"), words)
    assert (scan["photons"], scan["flyback_photons"]) == (truth.pixel.size, truth.flyback_photons)

    # Options of other recordings mean nothing in a scan, and a layout the spectroscopy does not decode is refused.
    for extra in (["--rates-hz", "5"], ["--markers", "L=100"], ["--standard"], ["--as", "intensity"]):
        assert cli.main(["simulate", str(tmp_path / "refused.bin"), "--scan", "--channels", "0", *extra]) == 1
    assert not (tmp_path / "refused.bin").exists()


BAD_SCANS = {
    "dwell below a coarse step": ({"channels": (0, 2), "pixel_dwell_us": 0.3}, "coarse step"),
    "two backgrounds": ({"regions": (ScanRegion(1.0, 1e6), ScanRegion(2.0, 1e6))}, "background"),
    "channel twice": ({"channels": (0, 0)}, "twice"),
    "channel 2 in the dual layout": ({"channels": (2,), "dual": True}, "no flag"),
    "rate above the laser's": ({"frequency_mhz": 10.0, "regions": (ScanRegion(1.0, 2e7),)}, "one photon per"),
    "unknown markers": ({"markers": "frame"}, "markers"),
    "no line": ({"lines": 0}, "lines"),
    "too many photons to build": ({"lines": 1024, "pixels": 1024, "frames": 20}, "photons"),
}


@pytest.mark.parametrize(("fields", "message"), BAD_SCANS.values(), ids=BAD_SCANS.keys())
def test_bad_scans_are_refused(tmp_path: Path, fields: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        write_scan_recording(tmp_path / "scan.bin", ScanPlan(**fields))
    assert not list(tmp_path.iterdir())


def test_module_conversion_reads_the_scan(isolated_home: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("TYVO_FAKE", raising=False)
    plan = small_scan(80.0, channels=(0, 1), markers="pixel", frames=2)
    recording = isolated_home / ".tyvo-suite" / "bin" / "spectroscopy_scan.bin"
    recording.parent.mkdir(parents=True)
    scan_words(plan)[0].tofile(recording)  # alone: the conversion takes the newest file whose name fits
    ts.spectroscopy_time_tagger([0, 1], 1, 80.0)
    (converted,) = (isolated_home / ".tyvo-suite" / "data").glob("time_tagger_spectroscopy_*.bin")
    content = converted.read_bytes()
    (length,) = struct.unpack_from("<I", content, 4)
    records = np.frombuffer(content[8 + length:], dtype=SPECTROSCOPY_TAG_RECORD)
    np.testing.assert_array_equal(records, decode_recording(recording, [0, 1], 80.0))
    assert np.count_nonzero(records["code"] == 80) == 2 * plan.lines * plan.pixels
