"""Plots of the files real acquisitions write: generated recordings replayed through the module in simulation
mode (a calibrated two-channel spectroscopy run with phasors, an intensity trace and its FCS), then each file
plotted. The figures must show what was recorded: decays peaking at the instrument's delay, phasor lifetimes
of the dyes, count rates and correlation times of the recording."""
import re
from pathlib import Path
from typing import Callable

import numpy as np
import pytest
from matplotlib.collections import PathCollection
from matplotlib.figure import Figure
from matplotlib.image import imread
from matplotlib.lines import Line2D

import tyvo_suite
from acquired_files import (
    BIN_US,
    CHANNELS,
    CORRELATION_US,
    DEPTH,
    FCS_PAIRS,
    HARMONICS,
    INTENSITY_CHANNELS,
    INTENSITY_MS,
    INTENSITY_RATES_HZ,
    IRF,
    LIFETIMES_NS,
    AcquiredFiles,
    wait_for,
)
from tyvo_tools import files
from tyvo_tools.files import open_file
from tyvo_tools.plots import correlation_figure, decay_figure, intensity_figure, phasor_figure, plot_file
from tyvo_tools.simulate import fcs_expected_g

LIFETIME_TOLERANCE = 0.06  # four standard errors of the phase lifetimes

FIGURES = {files.SPECTROSCOPY: decay_figure, files.SPECTROSCOPY_TIME_TAGGER: decay_figure,
           files.PHASORS: phasor_figure, files.INTENSITY: intensity_figure,
           files.FCS_EXPORT: correlation_figure, files.FCS_CALCULATION: correlation_figure}
RATE_SCALES = {"(counts/s)": 1.0, "(kHz)": 1e3, "(MHz)": 1e6}


@pytest.fixture(scope="module")
def acquired(acquired_files: AcquiredFiles) -> dict[str, Path]:
    by_kind: dict[str, Path] = acquired_files.by_kind
    return by_kind


def lines_by_label(figure: Figure) -> dict[str, Line2D]:
    [axes] = figure.axes
    labelled = ((str(line.get_label()), line) for line in axes.get_lines())
    return {label: line for label, line in labelled if not label.startswith("_")}


@pytest.mark.parametrize("kind", list(FIGURES))
def test_each_kind_is_plotted_to_a_png_from_a_real_acquisition(acquired: dict[str, Path], tmp_path: Path,
                                                               kind: str) -> None:
    out = plot_file(acquired[kind], tmp_path / f"{kind}.png")
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = imread(out)
    figure = FIGURES[kind](acquired[kind])
    width, height = figure.get_size_inches() * figure.dpi
    assert image.shape[:2] == (round(height), round(width))
    # Drawn on: dark ink and a white background.
    assert image[..., :3].min() < 0.2
    assert image[..., :3].max() > 0.95


@pytest.mark.parametrize("kind", [files.SPECTROSCOPY, files.SPECTROSCOPY_TIME_TAGGER])
def test_decay_histograms_peak_at_the_instruments_delay(acquired: dict[str, Path], kind: str) -> None:
    figure = decay_figure(acquired[kind])
    [axes] = figure.axes
    lines = lines_by_label(figure)
    assert [label.split(" (")[0] for label in lines] == [f"channel {c}" for c in CHANNELS]
    assert axes.get_yscale() == "log"
    assert "(ns)" in axes.get_xlabel()
    assert axes.get_ylabel()
    assert acquired[kind].name in axes.get_title()
    totals = files.photon_totals(open_file(acquired[kind]))
    for channel, line in zip(CHANNELS, lines.values()):
        micro_ns, counts = np.asarray(line.get_xdata()), np.asarray(line.get_ydata())
        assert np.nansum(counts) == totals[channel]  # no photon lost to the log scale
        # The peak sits just after the response's centre: within its width, whatever the lifetime.
        assert abs(micro_ns[np.nanargmax(counts)] - IRF["irf_delay_ns"]) < 2 * IRF["irf_fwhm_ns"], channel


def test_decay_histograms_of_a_window_sum_only_its_bins(acquired: dict[str, Path]) -> None:
    stored = open_file(acquired[files.SPECTROSCOPY])
    # Bin times close their bins: this window holds the second and third bins.
    start_ns, stop_ns = float(stored.times_ns[1]), float(stored.times_ns[3])
    lines = lines_by_label(decay_figure(stored, start_ns=start_ns, stop_ns=stop_ns))
    expected = np.asarray(stored.histograms[1:3], dtype=np.int64).sum(axis=(0, 2))
    assert [np.nansum(np.asarray(line.get_ydata())) for line in lines.values()] == list(expected)


def test_phasors_lie_on_the_semicircle_with_the_dyes_lifetimes(acquired: dict[str, Path]) -> None:
    figure = phasor_figure(acquired[files.PHASORS])
    [axes] = figure.axes
    curves = [np.asarray(line.get_xydata()) for line in axes.get_lines() if len(np.asarray(line.get_xdata())) > 2]
    circles = [xy for xy in curves
               if np.allclose((xy[:, 0] - 0.5) ** 2 + xy[:, 1] ** 2, 0.25) and (xy[:, 1] >= 0).all()]
    assert len(circles) == 1
    assert np.ptp(circles[0][:, 0]) == pytest.approx(1.0)
    assert circles[0][:, 1].max() == pytest.approx(0.5)
    assert axes.get_aspect() == 1.0
    assert axes.get_xlabel() == "g"
    assert axes.get_ylabel() == "s"
    labelled = [c for c in axes.collections
                if isinstance(c, PathCollection) and not str(c.get_label()).startswith("_")]
    groups = [(c, k) for c in CHANNELS for k in range(1, HARMONICS + 1)]
    assert [c.get_label() for c in labelled] == [f"channel {c}, harmonic {k}" for c, k in groups]
    legend = axes.get_legend()
    assert legend is not None
    assert [t.get_text() for t in legend.get_texts()] == [c.get_label() for c in labelled]
    # Each group keeps its own colour and marker.
    styles = {(np.asarray(c.get_facecolor())[0].tobytes(), np.asarray(c.get_paths()[0].vertices).tobytes())
              for c in labelled}
    assert len(styles) == len(groups)
    for collection in labelled:
        g, s = np.asarray(collection.get_offsets()).T
        assert np.abs((g - 0.5) ** 2 + s ** 2 - 0.25).max() < 0.02  # calibrated single exponentials
    # A single exponential's phase lifetime is its lifetime at every harmonic.
    matches = [re.fullmatch(r"τφ = ([0-9.]+) ns", text.get_text()) for text in axes.texts]
    annotated = [float(match.group(1)) for match in matches if match is not None]
    assert len(annotated) == len(matches)
    expected = [tau for tau in LIFETIMES_NS for _ in range(HARMONICS)]
    assert len(annotated) == len(expected)
    for value, tau in zip(annotated, expected):
        assert abs(value / tau - 1.0) < LIFETIME_TOLERANCE, (annotated, expected)


def test_intensity_trace_shows_the_recorded_count_rates(acquired: dict[str, Path]) -> None:
    figure = intensity_figure(acquired[files.INTENSITY])
    [axes] = figure.axes
    lines = lines_by_label(figure)
    assert list(lines) == [f"channel {c}" for c in INTENSITY_CHANNELS]
    assert axes.get_xlabel() == "Time (s)"
    [scale] = [scale for unit, scale in RATE_SCALES.items() if axes.get_ylabel().endswith(unit)]
    for rate_hz, line in zip(INTENSITY_RATES_HZ, lines.values()):
        seconds = np.asarray(line.get_xdata())
        assert seconds[-1] == pytest.approx(INTENSITY_MS * 1e-3, rel=1e-3)
        assert np.all(np.diff(seconds) > 0)
        # The fluctuation leaves the mean rate; over 300 ms it wanders by about 2 %.
        assert np.mean(np.asarray(line.get_ydata())) * scale == pytest.approx(rate_hz, rel=0.1)


@pytest.mark.parametrize("kind", [files.FCS_EXPORT, files.FCS_CALCULATION])
def test_correlation_curves_follow_the_recorded_correlation_time(acquired: dict[str, Path], kind: str) -> None:
    figure = correlation_figure(acquired[kind])
    [axes] = figure.axes
    lines = lines_by_label(figure)
    assert list(lines) == [f"channel {a} × channel {b}" for a, b in FCS_PAIRS]
    assert axes.get_xscale() == "log"
    assert "(µs)" in axes.get_xlabel()
    assert "G" in axes.get_ylabel()
    for label, line in lines.items():
        lag_us, g = np.asarray(line.get_xdata()), np.asarray(line.get_ydata())
        assert lag_us.min() == BIN_US * BIN_US  # the first lag after 0 is one bin width, in bins of 10 µs
        assert lag_us.max() < INTENSITY_MS * 1e3  # none of the zeros stored for lags past the traces' end
        for at_us in (100.0, 200.0):
            expected = fcs_expected_g(at_us, CORRELATION_US, DEPTH, BIN_US)
            assert g[np.argmin(np.abs(lag_us - at_us))] == pytest.approx(expected, rel=0.25), (label, at_us)


def header_only(source: Path, out: Path) -> Path:
    """The file's magic and header without its records: what an acquisition stopped at once leaves."""
    raw = source.read_bytes()
    out.write_bytes(raw[:8 + int.from_bytes(raw[4:8], "little")])
    return out


@pytest.mark.parametrize("kind", [files.SPECTROSCOPY, files.SPECTROSCOPY_TIME_TAGGER, files.PHASORS,
                                  files.INTENSITY])
def test_a_file_without_records_is_refused(acquired: dict[str, Path], tmp_path: Path, kind: str) -> None:
    empty = header_only(acquired[kind], tmp_path / f"empty_{kind}.bin")
    assert open_file(empty).kind == kind
    with pytest.raises(ValueError, match=re.escape(empty.name) + ".*holds no records"):
        plot_file(empty, tmp_path / "out.png")
    assert not (tmp_path / "out.png").exists()


def test_an_fcs_calculation_without_pairs_is_refused(isolated_home: Path, tmp_path: Path) -> None:
    data = isolated_home / ".tyvo-suite" / "data"
    data.mkdir(parents=True)
    tyvo_suite.fluorescence_correlation_spectroscopy([], 1, [0, 1], 1000, 7, False, "nothing")
    calculation = wait_for(data, "fcs_calc_*.json")
    with pytest.raises(ValueError, match=re.escape(calculation.name) + ".*no correlation curves"):
        plot_file(calculation, tmp_path / "out.png")


@pytest.mark.parametrize("kind", [files.CALIBRATION, files.RAW, files.INTENSITY_TIME_TAGGER])
def test_kinds_without_a_plot_are_refused_by_name(acquired: dict[str, Path], tmp_path: Path, kind: str) -> None:
    with pytest.raises(ValueError, match=re.escape(acquired[kind].name) + ".*no plot for"):
        plot_file(acquired[kind], tmp_path / "out.png")


@pytest.mark.parametrize(("figure", "kind", "arguments", "message"), [
    pytest.param(phasor_figure, files.SPECTROSCOPY, {}, "this plot needs phasors", id="data file as phasors"),
    pytest.param(decay_figure, files.INTENSITY, {}, "this plot needs spectroscopy", id="intensity as decays"),
    pytest.param(correlation_figure, files.PHASORS, {}, "this plot needs FCS", id="phasors as FCS"),
    pytest.param(decay_figure, files.SPECTROSCOPY, {"start_ns": 1e12}, "no photons", id="decays past the end"),
    pytest.param(intensity_figure, files.INTENSITY, {"stop_ns": 0.0}, "no intensity bins",
                 id="trace before the start"),
    pytest.param(phasor_figure, files.PHASORS, {"start_ns": 1e12}, "no phasor points", id="phasors past the end"),
])
def test_unsuitable_requests_are_refused_by_name(acquired: dict[str, Path], figure: Callable[..., Figure], kind: str,
                                                 arguments: dict[str, float], message: str) -> None:
    with pytest.raises(ValueError, match=re.escape(acquired[kind].name) + ".*" + message):
        figure(acquired[kind], **arguments)


def test_fcs_curves_take_no_time_window(acquired: dict[str, Path], tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="no time window"):
        plot_file(acquired[files.FCS_EXPORT], tmp_path / "out.png", start_ns=0.0)
