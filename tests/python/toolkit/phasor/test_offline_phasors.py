"""Phasors computed offline from spectroscopy data files, checked against phasorpy and the module's own
phasors file, and the phasor plot's view of many points."""
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pytest
from matplotlib.collections import PathCollection, QuadMesh
from matplotlib.offsetbox import AnnotationBbox, TextArea

from acquired_files import (
    CHANNELS,
    FREQUENCY_MHZ,
    HARMONICS,
    LIFETIMES_NS,
    REFERENCE_NS,
    AcquiredFiles,
    calibrated,
    data_file_of,
)
from tyvo_tools import files
from tyvo_tools.files import StoredFile, open_file
from tyvo_tools.phasor import calibration_pairs, data_file_phasors
from tyvo_tools.plots import phasor_figure, semicircle_lifetimes_ns


def test_offline_phasors_match_the_module_and_phasorpy(acquired_files: AcquiredFiles) -> None:
    phasorpy = pytest.importorskip("phasorpy")
    from phasorpy.lifetime import phasor_calibrate, phasor_to_apparent_lifetime
    from phasorpy.phasor import phasor_from_signal

    sample = open_file(data_file_of(acquired_files.sample))
    module_calibration = acquired_files.by_kind[files.CALIBRATION]
    # The module's calibrated points, bin by bin, are the offline ones with its calibration.
    offline = data_file_phasors(sample, module_calibration)
    written = open_file(sample.header["phasors_file"]).records
    g = np.asarray(written["g"]).reshape(-1, HARMONICS, len(CHANNELS)).transpose(0, 2, 1)
    assert np.allclose(g, calibrated(offline.bins_calibrated).g, rtol=0, atol=1e-12)

    curves = open_file(module_calibration).records["curve"]
    whole = data_file_phasors(sample, calibration_pairs(curves, REFERENCE_NS, 1000.0 / FREQUENCY_MHZ, HARMONICS))
    harmonics = list(range(1, HARMONICS + 1))
    histograms = np.asarray(sample.histograms, dtype=np.float64)
    for ours, signal in ((whole.bins_raw, histograms), (whole.summed_raw, histograms.sum(axis=0))):
        _, real, imag = phasor_from_signal(signal, axis=-1, harmonic=harmonics)
        assert np.allclose(np.moveaxis(ours.g, -1, 0), real, rtol=0, atol=1e-12)
        assert np.allclose(np.moveaxis(ours.s, -1, 0), imag, rtol=0, atol=1e-12)

    reference_mean, reference_real, reference_imag = phasor_from_signal(curves.astype(np.float64), axis=-1,
                                                                        harmonic=harmonics)
    _, real, imag = phasor_from_signal(histograms.sum(axis=0), axis=-1, harmonic=harmonics)
    for j, tau_ns in enumerate(LIFETIMES_NS):
        expected = phasor_calibrate(real[:, j], imag[:, j], reference_mean[j], reference_real[:, j],
                                      reference_imag[:, j], frequency=FREQUENCY_MHZ, lifetime=REFERENCE_NS,
                                      harmonic=harmonics)
        assert np.allclose(calibrated(whole.summed_calibrated).g[j], expected[0], rtol=0, atol=1e-12)
        assert np.allclose(calibrated(whole.summed_calibrated).s[j], expected[1], rtol=0, atol=1e-12)
        tau_phase, tau_modulation = phasor_to_apparent_lifetime(*expected,
                                                                frequency=FREQUENCY_MHZ * np.array(harmonics))
        assert np.allclose(calibrated(whole.summed_calibrated).tau_phase_ns[j], tau_phase, rtol=1e-12)
        assert np.allclose(calibrated(whole.summed_calibrated).tau_modulation_ns[j], tau_modulation, rtol=1e-12)
        assert np.allclose(tau_phase, tau_ns, rtol=0.05), (phasorpy.__version__, tau_ns, tau_phase)


def phasor_file(points: npt.ArrayLike) -> StoredFile:
    """Phasor records (channel, harmonic, g, s) as an opened phasors file at 80 MHz."""
    table = np.asarray(points, dtype=np.float64)
    records = np.zeros(len(table), dtype=files.PHASOR_RECORD)
    for name, column in zip(("channel", "harmonic", "g", "s"), table.T):
        records[name] = column
    records["time_ns"] = np.arange(len(table))
    return StoredFile(Path("phasors.bin"), files.PHASORS, {"laser_period_ns": 12.5}, records)


def single_exponential(tau_ns: float, harmonic: int, count: int, rng: np.random.Generator,
                       spread: float = 0.01) -> npt.NDArray[np.float64]:
    wt = 2 * np.pi * 0.08 * harmonic * tau_ns
    g, s = 1 / (1 + wt * wt), wt / (1 + wt * wt)
    return np.column_stack([np.zeros(count), np.full(count, harmonic), rng.normal(g, spread, count),
                            rng.normal(s, spread, count)])


@pytest.mark.parametrize("count", [2000, 20_000], ids=["scatter", "histogram"])
def test_phasor_plot_shows_every_point_and_reads_lifetimes(count: int) -> None:
    rng = np.random.default_rng(3)
    points = np.concatenate([single_exponential(2.0, 1, count, rng), single_exponential(2.0, 2, count, rng),
                             [[0, 1, 1.3, -0.2], [0, 1, np.inf, np.inf]]])  # one far out, one infinite
    figure = phasor_figure(phasor_file(points))
    [axes] = [a for a in figure.axes if a.get_label() != "<colorbar>"]
    (g_low, g_high), (s_low, s_high) = axes.get_xlim(), axes.get_ylim()
    assert g_low < 0.0
    assert g_high > 1.3
    assert s_low < -0.2
    assert s_high > 0.5
    assert "1 infinite or NaN not shown" in axes.get_title()
    assert any(isinstance(c, QuadMesh) for c in axes.collections) == (count > 5000)
    labels = [str(c.get_label()) for c in axes.collections if isinstance(c, PathCollection)
              and not str(c.get_label()).startswith("_")]
    assert [label.split(" (")[0] for label in labels] == ["channel 0, harmonic 1", "channel 0, harmonic 2"]

    texts = [box.offsetbox.get_text() for box in axes.artists
             if isinstance(box, AnnotationBbox) and isinstance(box.offsetbox, TextArea)]
    for harmonic in (1, 2):
        assert texts.count(f"τ (ns), harmonic {harmonic}") == 1  # one label per harmonic
        ticks = semicircle_lifetimes_ns(80.0, harmonic)
        assert 2.0 in ticks
        assert all(f"{tau:g}" in texts for tau in ticks)
    # τφ and τM of each group's mean: 2 ns, hardly moved by the far point.
    phase = [float(t.get_text().split()[2]) for t in axes.texts]
    modulation = [float(t.split()[2]) for t in texts if t.startswith("τM")]
    assert len(phase) == len(modulation) == 2
    assert np.allclose(phase, 2.0, rtol=0.05)
    assert np.allclose(modulation, 2.0, rtol=0.1)
