"""FLIM images of simulated scans: every photon in the simulator's pixel, lifetimes per region, phasors as
phasorpy computes them, OME-TIFF that reads back, and malformed scans refused or reported; the compiled
placement and the numpy one give the same images to the bit."""
import dataclasses
import json
import math
import struct
import warnings
from pathlib import Path
from typing import Any, Callable, Optional, Union

import numpy as np
import numpy.typing as npt
import pytest

from tyvo_tools.cli import main
from tyvo_tools.flim import (
    FrameImage,
    ScanError,
    ScanImage,
    ScanWarning,
    _imaging,
    assign_photons,
    image_scan,
    iter_frames,
)
from tyvo_tools.flim import _native as native
from tyvo_tools.phasor import calibration_pairs, phasor_coordinates
from tyvo_tools.simulate import ScanPlan, ScanRegion, ScanTruth, region_map, scan_words, write_scan_recording
from tyvo_tools.words import SUPPORTED_MHZ, decode_recording, layout_for, micro_bins


def scan(tmp_path: Path, name: str = "scan.bin", **changes: Any) -> tuple[Path, ScanPlan, ScanTruth]:
    plan = ScanPlan(**{"frames": 3, **changes})
    path = tmp_path / name
    return path, plan, write_scan_recording(path, plan)


@pytest.fixture(params=["native", "numpy"])
def placement(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Runs a test with the compiled placement (skipped where the library is not built) and with numpy."""
    if request.param == "numpy":
        monkeypatch.setenv(native.DISABLE_VARIABLE, "1")
    else:
        monkeypatch.delenv(native.DISABLE_VARIABLE, raising=False)
        if native.scan_placement() is None:
            pytest.skip("the toolkit's compiled library is not built (it comes with the wheel)")
    return str(request.param)


def truth_decay(truth: ScanTruth, plan: ScanPlan) -> npt.NDArray[np.int64]:
    """(channels, lines, pixels, 256) summed over frames, from the simulator's truth."""
    inside = truth.pixel >= 0
    entry = np.searchsorted(np.asarray(plan.channels), truth.channel[inside])
    flat = ((entry * plan.lines + truth.line[inside]) * plan.pixels + truth.pixel[inside]) * 256 + \
        truth.micro_bin[inside]
    return np.bincount(flat, minlength=len(plan.channels) * plan.lines * plan.pixels * 256).reshape(
        len(plan.channels), plan.lines, plan.pixels, 256)


@pytest.mark.parametrize(("markers", "channels", "chunk_words", "describe"), [
    ("pixel", (0,), 1 << 18, True),
    ("pixel", (0, 1), 97, True),      # chunks cut everywhere, dual layout
    ("line", (0,), 1 << 18, True),
    ("line", (2, 5), 1000, True),
    ("pixel", (0,), 500, False),      # geometry measured from the markers
])
def test_every_photon_lands_in_the_simulators_pixel(tmp_path: Path, placement: str, markers: str,
                                                     channels: tuple[int, ...], chunk_words: int,
                                                     describe: bool) -> None:
    path, plan, truth = scan(tmp_path, markers=markers, channels=channels)
    options: dict[str, Any] = {"chunk_words": chunk_words}
    if not describe:
        described = json.loads((tmp_path / "scan.bin.json").read_text())
        del described["scan"]
        (tmp_path / "scan.bin.json").write_text(json.dumps(described))
        options.update(markers=markers)
    assigned = assign_photons(path, **options)
    for name in ("frame", "line", "pixel", "channel", "micro_bin"):
        assert np.array_equal(assigned[name], getattr(truth, name)), name  # zero misassigned
    image = image_scan(path, **options)
    assert image.frames == plan.frames
    assert (image.geometry.lines, image.geometry.pixels) == (plan.lines, plan.pixels)
    assert np.array_equal(image.frame_intensity, truth.counts().transpose(0, 3, 1, 2))
    assert np.array_equal(image.decay, truth_decay(truth, plan))
    assert image.flyback_photons.sum() == truth.flyback_photons
    assert not image.dropped_photons.any()


def test_region_lifetimes_and_phasors(tmp_path: Path) -> None:
    phasorpy = pytest.importorskip("phasorpy")
    from phasorpy.phasor import phasor_from_signal

    regions = (ScanRegion(4.0, 4e6), ScanRegion(1.0, 8e6, center=(16, 16), radius=9))
    path, plan, _ = scan(tmp_path, regions=regions)
    reference_path, _, _ = scan(tmp_path, "reference.bin", regions=(ScanRegion(2.0, 8e6),), seed=7)
    reference = image_scan(reference_path)
    pairs = calibration_pairs(reference.decay.sum(axis=(1, 2)), 2.0, reference.period_ns, 2)
    image = image_scan(path)
    phasors = image.phasors(harmonics=2, calibration=pairs)

    _, real, imag = phasor_from_signal(image.decay.astype(np.float64), axis=-1, harmonic=[1, 2])
    assert np.allclose(phasors.g_raw, np.moveaxis(real, 0, 1), rtol=0, atol=1e-12, equal_nan=True), phasorpy.__version__
    assert np.allclose(phasors.s_raw, np.moveaxis(imag, 0, 1), rtol=0, atol=1e-12, equal_nan=True)
    where = region_map(plan)
    for index, region in enumerate(regions):
        pooled = image.decay[0][where == index].sum(axis=0)
        g, s = phasor_coordinates(pooled, 1)
        # Calibrated pooled phasor: the region's lifetime within photon noise (tens of thousands of photons).
        raw_phase, raw_modulation = np.arctan2(s[0], g[0]), np.hypot(g[0], s[0])
        phase, modulation = raw_phase - pairs[0, 0, 0], raw_modulation / pairs[0, 0, 1]
        omega = 2 * np.pi * plan.frequency_mhz * 1e-3
        assert np.tan(phase) / omega == pytest.approx(region.lifetime_ns, rel=0.03), pooled.sum()
        assert np.sqrt(1 / modulation ** 2 - 1) / omega == pytest.approx(region.lifetime_ns, rel=0.05)
        # Per pixel, the median τφ of the region is its lifetime too.
        assert np.nanmedian(phasors.tau_phase_ns[0, 0][where == index]) == pytest.approx(region.lifetime_ns, rel=0.1)
    binned = image.phasors(calibration=pairs[:, :1], binning=1, min_photons=200)
    assert np.nanstd(binned.tau_phase_ns) < np.nanstd(image.phasors(calibration=pairs[:, :1]).tau_phase_ns)


def test_ome_tiff_reads_back_and_phasorpy_reads_the_phasors(tmp_path: Path) -> None:
    pytest.importorskip("tifffile")
    from tyvo_tools.flim import read_image, read_phasors, write_image, write_phasors

    path, plan, _ = scan(tmp_path, channels=(0, 1))
    image = image_scan(path, pixel_size_um=0.25)
    phasors = image.phasors(harmonics=2)
    write_image(image, tmp_path / "scan.ome.tif")
    write_phasors(image, phasors, tmp_path / "scan.phasor.ome.tif")
    back = read_image(tmp_path / "scan.ome.tif")
    for name in ("intensity", "frame_intensity", "decay"):
        assert np.array_equal(back[name], getattr(image, name)), name
    assert back["description"]["micro_time_bin_ns"] == image.bin_width_ns
    stored = read_phasors(tmp_path / "scan.phasor.ome.tif")
    assert np.allclose(stored["g"], phasors.g_raw.astype(np.float32), equal_nan=True)
    assert np.allclose(stored["tau_phase_ns"], phasors.tau_phase_ns.astype(np.float32), equal_nan=True)
    io = pytest.importorskip("phasorpy.io")
    _mean, real, imag, attrs = io.phasor_from_ometiff(tmp_path / "scan.phasor.ome.tif", harmonic="all")
    assert attrs["frequency"] == plan.frequency_mhz
    assert attrs["harmonic"] == [1, 2]
    assert np.allclose(real, np.moveaxis(phasors.g_raw, 1, 0), equal_nan=True)
    assert np.allclose(imag, np.moveaxis(phasors.s_raw, 1, 0), equal_nan=True)


def test_time_tagger_file_gives_the_recordings_image(tmp_path: Path) -> None:
    path, plan, _ = scan(tmp_path)
    records = decode_recording(path, plan.channels, plan.frequency_mhz)
    header = json.dumps({"file_type": "time_tagger_spectroscopy", "channels": list(plan.channels),
                         "laser_period_ns": plan.period_ns}, separators=(",", ":")).encode()
    tagger = tmp_path / "time_tagger_spectroscopy.bin"
    tagger.write_bytes(b"STT1" + struct.pack("<I", len(header)) + header + records.tobytes())
    options: dict[str, Any] = {"markers": "pixel", "lines": plan.lines, "pixels": plan.pixels,
                               "pixel_dwell_us": plan.pixel_dwell_us}
    from_tagger, from_words = image_scan(tagger, chunk_words=333, **options), image_scan(path)
    assert np.array_equal(from_tagger.decay, from_words.decay)
    assert np.array_equal(from_tagger.flyback_photons, from_words.flyback_photons)


def _without_markers(words: npt.NDArray[np.uint32], letter_bit: int) -> npt.NDArray[np.uint32]:
    kept: npt.NDArray[np.uint32] = words & np.uint32(~(1 << letter_bit) & 0xFFFFFFFF)
    return kept


@pytest.mark.parametrize(("case", "options", "message"), [
    ("no F", {}, "no frame marker"),
    ("pixels 31", {"pixels": 31}, "more pixel markers (P) than the 31 pixels"),
    ("pixels 33", {"pixels": 33}, "has 32 pixel markers (P), not 33: lines of unequal length"),
    ("lines 31", {"lines": 31}, "more than 31 line markers"),
    ("line overlap", {"markers": "line", "pixels": 40, "pixel_dwell_us": 10.0}, "line markers come every"),
])
def test_malformed_scans_are_refused(tmp_path: Path, placement: str, case: str, options: dict[str, Any],
                                     message: str) -> None:
    plan = ScanPlan(frames=2, line_flyback_us=20.0)
    words, _ = scan_words(plan)
    if case == "no F":
        words = _without_markers(words, plan.layout.marker_f_bit)
    path = tmp_path / "bad.bin"
    words.tofile(path)
    with pytest.raises(ScanError, match=message.replace("(", r"\(").replace(")", r"\)")):
        image_scan(path, channels=[0], frequency_mhz=80.0, **{"markers": "pixel", **options})


def test_an_unfinished_last_frame_is_reported_not_imaged(tmp_path: Path, placement: str) -> None:
    plan = ScanPlan(frames=2)
    words, truth = scan_words(plan)
    path = tmp_path / "cut.bin"
    words[:int(len(words) * 0.75)].tofile(path)  # ends inside the second frame
    frames: list[FrameImage] = []
    with pytest.warns(ScanWarning, match="frame 1 is unfinished"):
        image = image_scan(path, channels=[0], frequency_mhz=80.0, markers="pixel", on_frame=frames.append)
    assert image.frames == 1
    assert [frame.index for frame in frames] == [0]
    assert np.array_equal(image.frame_intensity[0, 0], truth.counts()[0, :, :, 0])
    assert image.dropped_photons[0] > 0


def test_first_frame_arrives_before_the_rest_and_carries_its_decay(tmp_path: Path, placement: str) -> None:
    path, _plan, truth = scan(tmp_path)
    frames = iter_frames(path, frame_decays=True, chunk_words=4096)
    first = next(frames)
    assert first.index == 0
    assert np.array_equal(first.intensity[0], truth.counts()[0, :, :, 0])
    assert first.decay is not None
    assert np.array_equal(first.decay.sum(axis=-1), first.intensity)
    rest = list(frames)
    assert [frame.index for frame in rest] == [1, 2]


def _both_placements(monkeypatch: pytest.MonkeyPatch, path: Path,
                     **options: Any) -> list[tuple[Union[ScanImage, str], list[FrameImage], list[str]]]:
    """The frames, the image (or the error) and the warnings of both placements of one recording."""
    runs: list[tuple[Union[ScanImage, str], list[FrameImage], list[str]]] = []
    for disabled in ("0", "1"):
        monkeypatch.setenv(native.DISABLE_VARIABLE, disabled)
        frames: list[FrameImage] = []
        image: Union[ScanImage, str]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                image = image_scan(path, on_frame=frames.append, **options)
            except ScanError as error:
                image = str(error)
        runs.append((image, frames, [str(warning.message) for warning in caught]))
    return runs


@pytest.mark.parametrize(("plan", "cut", "options"), [
    (ScanPlan(frequency_mhz=80.0, channels=(0, 2)), 1.0, {"frame_decays": True}),             # standard 80
    (ScanPlan(frequency_mhz=80.0, channels=(0, 1)), 0.8, {"chunk_words": 97}),                # dual 80, cut
    (ScanPlan(frequency_mhz=40.0, channels=(1,), markers="line"), 0.7, {"frame_decays": True}),  # dual 40
    (ScanPlan(frequency_mhz=40.0, channels=(2, 5), markers="line"), 1.0, {"chunk_words": 1000}),
    (ScanPlan(frequency_mhz=20.0, channels=(0, 3, 7)), 0.9, {"chunk_words": 333}),
    (ScanPlan(frequency_mhz=10.0, channels=(6,), markers="line"), 0.95, {}),
    (ScanPlan(frequency_mhz=40.0, channels=(2, 5)), 1.0, {"channels": [5, 2, 5]}),            # duplicates
    (ScanPlan(frequency_mhz=80.0, channels=(0,)), 1.0, {"lines": 31}),                        # malformed
    (ScanPlan(frequency_mhz=80.0, channels=(0,), markers="line"), 1.0, {"pixels": 40}),       # lines overlap
])
def test_compiled_and_numpy_placements_agree_to_the_bit(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, plan: ScanPlan,
                                                        cut: float, options: dict[str, Any]) -> None:
    if native.scan_placement() is None:
        pytest.skip("the toolkit's compiled library is not built (it comes with the wheel)")
    plan = dataclasses.replace(plan, frames=3)
    words, _ = scan_words(plan)
    path = tmp_path / "scan.bin"
    write_scan_recording(path, plan)
    words[:int(len(words) * cut)].tofile(path)  # the description stays: a recording cut short
    (compiled, compiled_frames, compiled_warnings), (numpy, numpy_frames, numpy_warnings) = \
        _both_placements(monkeypatch, path, **options)
    assert compiled_warnings == numpy_warnings
    if isinstance(numpy, str):
        assert compiled == numpy
        return
    for name in ("intensity", "frame_intensity", "decay", "flyback_photons", "dropped_photons"):
        assert getattr(compiled, name).dtype == getattr(numpy, name).dtype, name
        assert np.array_equal(getattr(compiled, name), getattr(numpy, name)), name
    assert numpy.frames == (3 if cut == 1.0 else numpy.frames)
    assert numpy.intensity.any()
    assert [frame.index for frame in compiled_frames] == [frame.index for frame in numpy_frames]
    for ours, theirs in zip(compiled_frames, numpy_frames):
        for name in ("intensity", "flyback_photons", "decay"):
            assert np.array_equal(getattr(ours, name), getattr(theirs, name)), name


def test_image_command_writes_and_plots(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tifffile")
    path, plan, truth = scan(tmp_path)
    assert main(["image", str(path), "-o", str(tmp_path / "out" / "scan.ome.tif"), "--harmonics", "2"]) == 0
    printed = capsys.readouterr().out
    assert f"{plan.frames} frames of {plan.lines} lines × {plan.pixels} pixels" in printed
    assert f"{truth.flyback_photons:,} fly-back" in printed
    assert (tmp_path / "out" / "scan.phasor.ome.tif").is_file()
    assert main(["plot", str(tmp_path / "out" / "scan.ome.tif"), "-o", str(tmp_path / "scan.png")]) == 0
    assert (tmp_path / "scan.png").stat().st_size > 10_000


def _describe(path: Path, **scan: Any) -> None:
    """Changes the "scan" of a recording's description (None removes a key)."""
    sidecar = path.with_name(path.name + ".json")
    described = json.loads(sidecar.read_text())
    described["scan"].update(scan)
    described["scan"] = {key: value for key, value in described["scan"].items() if value is not None}
    sidecar.write_text(json.dumps(described))


@pytest.mark.parametrize("frequency_mhz", [-10.0, 0.0, float("nan"), float("inf"), 0.5, 1000.5])
def test_impossible_laser_frequencies_are_refused(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                  frequency_mhz: float) -> None:
    path, _, _ = scan(tmp_path, frames=1)
    assert main(["image", str(path), "--frequency-mhz", str(frequency_mhz)]) == 1
    error = capsys.readouterr().err
    assert "the laser frequency must lie in 1 to 1000 MHz" in error
    assert "FREQUENCY_OUT_OF_RANGE" in error
    assert not (tmp_path / "scan.ome.tif").exists()
    described = json.loads((tmp_path / "scan.bin.json").read_text())
    described["frequency_mhz"] = frequency_mhz if math.isfinite(frequency_mhz) else 0.0  # JSON has no nan
    (tmp_path / "scan.bin.json").write_text(json.dumps(described))
    with pytest.raises(ScanError, match=r"scan\.bin\.json: frequency_mhz must lie in 1 to 1000 MHz"):
        image_scan(path)


@pytest.mark.parametrize(("scan_keys", "options", "message"), [
    ({"pixel_dwell_counts": 0}, {}, "scan.pixel_dwell_counts must be a whole number from 1 to 1,099,511,627,776, "
                                    "not 0"),
    ({"pixel_dwell_counts": -5}, {}, "scan.pixel_dwell_counts must be a whole number from 1 to"),
    ({"pixel_dwell_counts": 2 ** 63 - 1}, {}, "scan.pixel_dwell_counts must be a whole number from 1 to"),
    ({"pixel_dwell_counts": 2.5}, {}, "scan.pixel_dwell_counts must be a whole number"),
    ({"pixel_dwell_counts": None, "pixel_dwell_us": -1.0}, {}, "scan.pixel_dwell_us must be a positive number"),
    ({"pixel_dwell_counts": None, "pixel_dwell_us": 1e300}, {}, "scan.pixel_dwell_us must be at most"),
    ({"lines": 0}, {}, "scan.lines must be a whole number from 1 to 65,536, not 0"),
    ({"lines": True}, {}, "scan.lines must be a whole number from 1 to 65,536, not True"),
    ({"pixels": 1 << 17}, {}, "scan.pixels must be a whole number from 1 to 65,536"),
    ({"pixels": "32"}, {}, "scan.pixels must be a whole number"),
    ({"markers": "frame"}, {}, "scan.markers must be 'pixel' or 'line', not 'frame'"),
    ({}, {"pixel_dwell_us": 1e300}, "pixel_dwell_us must be at most"),
    ({}, {"pixel_dwell_us": float("nan")}, "pixel_dwell_us must be a positive number of µs, not nan"),
    ({}, {"lines": 0}, "lines must be a whole number from 1 to 65,536, not 0"),
    ({}, {"markers": "frame"}, "markers must be 'pixel' or 'line', not 'frame'"),
])
def test_scan_descriptions_and_options_are_checked_alike_for_both_placements(
        tmp_path: Path, placement: str, scan_keys: dict[str, Any], options: dict[str, Any], message: str) -> None:
    path, _, _ = scan(tmp_path, frames=1)
    _describe(path, **scan_keys)
    with pytest.raises(ScanError) as refused:
        image_scan(path, **options)
    assert message in str(refused.value)
    if scan_keys:
        assert str(refused.value).startswith(f"{path}.json: scan")


def test_the_compiled_placement_refuses_layouts_and_states_it_cannot_index(tmp_path: Path) -> None:
    """It may be called with anything: sizes whose products overflow int64, shifts past a word, a state
    no placement leaves, each refused before a word is read (BAD_ARGUMENT), never placed out of bounds."""
    library = native.scan_placement()
    if library is None:
        pytest.skip("the toolkit's compiled library is not built (it comes with the wheel)")
    plan = ScanPlan(frames=1, lines=4, pixels=4)
    words, _ = scan_words(plan)
    layout: dict[str, Any] = {
        "library": library, "words": words, "lines": 4, "pixels": 4, "pixel_dwell": 10, "line_markers": False,
        "marker_bits": (plan.layout.marker_f_bit, plan.layout.marker_l_bit, plan.layout.marker_p_bit),
        "coarse_bits": 0, "bin_offset": 0, "flag_masks": [1], "bin_shifts": [0]}
    placement = native.ScanPlacement(**layout)
    assert placement.run(0) == native.DONE
    for changes in ({"lines": 2 ** 40, "pixels": 2 ** 30}, {"lines": 2 ** 31, "pixels": 2 ** 31},
                    {"pixels": -1}, {"pixel_dwell": 0}, {"entries": 33}):
        for name, value in changes.items():
            setattr(placement.layout, name, value)
        assert placement.run(0) == native.BAD_ARGUMENT, changes
        placement = native.ScanPlacement(**layout)
    placement._bin_shifts[0] = 32
    assert placement.run(0) == native.BAD_ARGUMENT
    placement._bin_shifts[0] = 0
    for name, value in (("pixel_id", 17), ("pixel_id", -1), ("wraps", 2 ** 62), ("frame", 2 ** 63 - 1),
                        ("next_slice", 0), ("line", -2)):
        state = library.start_state()
        setattr(state, name, value)
        assert placement.run(0, state) == native.BAD_ARGUMENT, (name, value)
    # A dwell past every count: pixels and slices never end before the next marker, nothing overflows.
    for line_markers in (False, True):
        results = []
        for dwell in (2 ** 40, 2 ** 63 - 1):
            placement = native.ScanPlacement(**{**layout, "pixel_dwell": dwell, "line_markers": line_markers})
            status = placement.run(len(words))
            while status == native.FRAME_MARKER:
                status = placement.run(len(words))
            results.append((status, placement.decay.copy(), placement.unframed.copy()))
        assert results[0][0] == results[1][0]
        assert np.array_equal(results[0][1], results[1][1])
        assert np.array_equal(results[0][2], results[1][2])


def _tagger_file(tmp_path: Path, plan: dict[str, Any],
                 damage: Optional[Callable[[npt.NDArray[Any]], None]] = None) -> Path:
    records = decode_recording(scan(tmp_path, frames=1, **plan)[0], (0,), 80.0)
    if damage is not None:
        damage(records)
    header = json.dumps({"file_type": "time_tagger_spectroscopy", "channels": [0],
                         "laser_period_ns": 12.5}, separators=(",", ":")).encode()
    tagger = tmp_path / "time_tagger_spectroscopy.bin"
    tagger.write_bytes(b"STT1" + struct.pack("<I", len(header)) + header + records.tobytes())
    return tagger


def _set(field: str, index: int, value: float) -> Callable[[npt.NDArray[Any]], None]:
    def damage(records: npt.NDArray[Any]) -> None:
        records[field][index] = value
    return damage


@pytest.mark.parametrize(("damage", "record", "what"), [
    (_set("macro_ns", 5000, float("nan")), 5000, "is not a finite time from 0 on"),
    (_set("macro_ns", 7, float("inf")), 7, "is not a finite time from 0 on"),
    (_set("macro_ns", 0, -100.0), 0, "is not a finite time from 0 on"),
    (_set("micro_ns", 300, float("nan")), 300, "is not a finite time from 0 on"),
    (_set("macro_ns", 3000, 0.0), 3000, "goes back in time"),
    (_set("macro_ns", 2999, 1e12), 3000, "goes back in time"),     # the record after a leap forward
    (_set("macro_ns", 1100, 0.0), 1100, "goes back in time"),      # in a later chunk
])
def test_a_damaged_time_tagger_file_is_refused_at_its_first_bad_record(
        tmp_path: Path, damage: Callable[[npt.NDArray[Any]], None], record: int, what: str) -> None:
    tagger = _tagger_file(tmp_path, {}, damage)
    with pytest.raises(ScanError) as refused:
        image_scan(tagger, markers="pixel", lines=32, pixels=32, pixel_dwell_us=10.0, chunk_words=1000)
    message = str(refused.value)
    assert message.startswith(f"{tagger}: record {record:,} (micro_ns "), message
    assert what in message, message


@pytest.mark.parametrize("harmonics", [0, 129, 1000])
def test_phasor_harmonics_past_what_256_bins_resolve_are_refused(tmp_path: Path, harmonics: int) -> None:
    path, _, _ = scan(tmp_path, frames=1)
    with pytest.raises(ValueError, match="harmonics must lie in 1 to 128"):
        image_scan(path).phasors(harmonics=harmonics)


@pytest.mark.parametrize(("frequency_mhz", "dual", "second"), [
    (frequency, dual, second) for frequency in SUPPORTED_MHZ for dual in (False, True)
    for second in (False, True)[:1 + layout_for(frequency, dual).dual]])
def test_the_placements_micro_bins_are_the_words_rule(frequency_mhz: float, dual: bool, second: bool) -> None:
    """The compiled placement takes a word's bin as one shift, mask and offset; it must be words.micro_bins."""
    layout = layout_for(frequency_mhz, dual)
    words = np.random.default_rng(7).integers(0, 2 ** 32, 20000, dtype=np.uint64).astype(np.uint32)
    words = np.concatenate([words, np.arange(2 ** 16, dtype=np.uint32) * np.uint32(0x10001)])
    shift, coarse_bits, offset = _imaging._bin_rule(layout, second)
    # As tools/native/scan_placement.h has it: (((word >> shift) & coarse_bits) - word + offset) & 0xFF
    compiled = (((words >> np.uint32(shift)) & np.uint32(coarse_bits)) - words + np.uint32(offset)) & np.uint32(0xFF)
    assert np.array_equal(compiled, micro_bins(words, layout, second=second))


def test_the_compiled_placement_loads_from_the_folder_the_environment_names(tmp_path: Path,
                                                                           monkeypatch: pytest.MonkeyPatch) -> None:
    """TYVO_TOOLS_NATIVE_DIR: the library of that folder (a sanitized build's) or none, never the one beside."""
    library = native.scan_placement()
    if library is None:
        pytest.skip("the toolkit's compiled library is not built (it comes with the wheel)")
    empty, build = tmp_path / "empty", tmp_path / "build"
    empty.mkdir()
    build.mkdir()
    monkeypatch.setenv(native.FOLDER_VARIABLE, str(empty))
    assert native.scan_placement() is None
    (build / library.path.name).write_bytes(library.path.read_bytes())
    monkeypatch.setenv(native.FOLDER_VARIABLE, str(build))
    loaded = native.scan_placement()
    assert loaded is not None
    assert loaded.path.parent.resolve() == build.resolve()
    assert loaded.State is not library.State
    assert [f[0] for f in loaded.State._fields_][:2] == ["next_word", "count"]
