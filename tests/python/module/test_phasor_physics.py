"""Fluorescence lifetimes recovered by phasor analysis, end to end through simulated acquisitions.

A reference dye of known lifetime (2.5 ns) calibrates the instrument; a single-exponential sample (4 ns)
measured through the same instrument must then give a calibrated phasor on the universal semicircle whose
phase and modulation lifetimes are the sample's lifetime. The calibration has to absorb everything the two
measurements share: the instrument response's delay and width, micro-time bins read at their lower edge,
and decays that wrap past the period (a wrapped single exponential
keeps the single-exponential phasor, which is why the method works).

Statistics (delta method over the multinomial micro-time histograms of this generator's model): the sample
gives 4 x 10^6 photons per channel in 4 bins, the reference's last bin (the only one the calibration keeps)
2 x 10^6. The standard error of the lifetime from the bin-averaged phasor is then at most 0.25 % (phase
lifetime at omega*tau = 2, i.e. 4 ns at 80 MHz or at 40 MHz harmonic 2; the modulation lifetime and the
other cases do better), and from one bin alone at most 0.41 %. The biases the calibration leaves (bins read
at their lower edge, wrap) are at most 0.35 %. So the 2 % bound on the average and the 3 % bound
per bin each sit more than 6 standard errors from the expected value. The distance from the semicircle,
(g - 1/2)^2 + s^2 - 1/4, has a standard error below 4.5e-4 and a bias below 9e-4: 3.5e-3 leaves more than
5 standard errors, while an equal-intensity mixture of 1 and 4 ns at 80 MHz lies 0.09 inside.
"""
import itertools
import json
import math
import struct
from collections import defaultdict
from pathlib import Path

import pytest

import phasor_demo
import tyvo_suite
from acquisition_items import items_until_end
from tyvo_tools.simulate import RecordingPlan, RecordingStats, write_recording

REFERENCE_NS = 2.5
IRF = {"irf_delay_ns": 1.5, "irf_fwhm_ns": 0.3}  # shared by reference and sample: the calibration's job
RATE_HZ = 5e6  # per channel; the generator has no pile-up, so the rate only sets the recording's length
ACQUISITION_MS = 800
REFERENCE_BIN_US = 400_000  # two bins: the calibration comes from the last, 2 x 10^6 photons
SAMPLE_BIN_US = 200_000     # four calibrated points per channel and harmonic, 10^6 photons each
LIFETIME_TOLERANCE = 0.02
BIN_LIFETIME_TOLERANCE = 0.03
SEMICIRCLE_TOLERANCE = 3.5e-3

_runs = itertools.count()


def omega_per_ns(frequency_mhz, harmonic):
    return 2.0 * math.pi * frequency_mhz * 1e-3 * harmonic


def phase_lifetime(g, s, omega):
    return s / (g * omega)


def modulation_lifetime(g, s, omega):
    return math.sqrt(1.0 / (g * g + s * s) - 1.0) / omega


def read_header(path, magic):
    raw = Path(path).read_bytes()
    assert raw[:4] == magic, f"{path}: magic {raw[:4]!r}, expected {magic!r}"
    length = struct.unpack_from("<I", raw, 4)[0]
    return json.loads(raw[8:8 + length]), raw[8 + length:]


def phasor_records(data_file):
    """The phasors file named in the data file's header, as {(channel, harmonic): [(time, g, s), ...]}."""
    header, _ = read_header(data_file, b"SP01")
    _, body = read_header(header["phasors_file"], b"SPF1")
    assert len(body) % 32 == 0, f"phasors file body of {len(body)} bytes is not whole 32-byte records"
    records = defaultdict(list)
    for time_ns, channel, harmonic, g, s in struct.iter_unpack("<dIIdd", body):
        records[(channel, harmonic)].append((time_ns, g, s))
    return records


@pytest.fixture
def acquire(isolated_home, tmp_path, monkeypatch, profile):
    """Records `recording_plan`, replays it through start_spectroscopy and returns (result, queue items)."""
    firmware = tmp_path / "dummy.tyvo"  # simulation reads no firmware, but the start needs one
    firmware.write_bytes(b"\x00")
    earlier_runs = []

    def run(recording_plan, bin_width_us, harmonics, **phasor_args):
        run_id = next(_runs)
        # A HOME per run: file names only carry whole seconds, and two runs may share one. (Windows has
        # one profile, which keeps the earlier runs' files: a sample run reads its calibration.)
        profile(tmp_path / f"home{run_id}", fresh=not earlier_runs)
        earlier_runs.append(run_id)
        stats = RecordingStats()
        recording = write_recording(tmp_path / f"recording{run_id}.bin", recording_plan, stats=stats)
        assert all(stats.photons[c] > 0.99 * RATE_HZ * recording_plan.duration_ms * 1e-3
                   for c in recording_plan.channels), stats
        config = tmp_path / f"fake{run_id}.txt"
        config.write_text(str(recording), encoding="utf-8")
        monkeypatch.setenv("TYVO_FAKE", str(config))

        result = tyvo_suite.start_spectroscopy(
            list(recording_plan.channels), bin_width_us, recording_plan.frequency_mhz, firmware_file=str(firmware),
            acquisition_time_millis=ACQUISITION_MS, harmonics=harmonics, **phasor_args)
        items = items_until_end()
        assert items[-1] == ("end",)
        return result, items

    return run


def recording_plan(frequency_mhz, channels, lifetimes_ns, seed):
    # The experiment decodes these channel sets with the dual layouts, so they are recorded that way.
    dual = tuple(channels) in ((0,), (1,), (0, 1))
    return RecordingPlan(frequency_mhz=frequency_mhz, channels=tuple(channels), rates_hz=(RATE_HZ,) * len(channels),
                         lifetimes_ns=tuple(lifetimes_ns), duration_ms=ACQUISITION_MS + 5,  # runs past the end
                         dual=dual, seed=seed, **IRF)


@pytest.mark.parametrize(("frequency_mhz", "channels", "lifetimes_ns", "harmonics"), [
    pytest.param(80.0, (0,), (4.0,), 1, id="80MHz-dual"),
    pytest.param(40.0, (0,), (4.0,), 2, id="40MHz-dual-two-harmonics"),
    # Two dyes on two detectors: each channel keeps its own calibration and lifetime.
    pytest.param(80.0, (0, 2), (4.0, 1.5), 1, id="80MHz-standard-two-channels"),
])
def test_calibrated_phasor_recovers_lifetime(acquire, frequency_mhz, channels, lifetimes_ns, harmonics):
    period_ns = 1000.0 / frequency_mhz
    micro_bin_ns = period_ns * 255.0 / 65536.0

    reference, _ = acquire(recording_plan(frequency_mhz, channels, (REFERENCE_NS,) * len(channels), seed=21),
                           REFERENCE_BIN_US, harmonics, tau_ns=REFERENCE_NS)
    calibration_file = reference.data_file + ".calibration.json"
    calibration = json.loads(Path(calibration_file).read_text(encoding="utf-8"))
    assert calibration["channels"] == list(channels)
    assert calibration["harmonics"] == harmonics
    for channel, pairs in zip(channels, calibration["calibrations"]):
        for k, (phase_offset, modulation_factor) in enumerate(pairs[:harmonics], start=1):
            # The phase offset is the instrument's delay, read about half a micro-time bin early since
            # bins count from their lower edge; the response width only lowers the modulation.
            delay = math.remainder(phase_offset, 2.0 * math.pi) / omega_per_ns(frequency_mhz, k)
            assert abs(delay - IRF["irf_delay_ns"]) < micro_bin_ns, \
                f"channel {channel} harmonic {k}: calibration delay {delay:.4f} ns, instrument {IRF['irf_delay_ns']} ns"
            assert 0.95 < modulation_factor < 1.005, \
                f"channel {channel} harmonic {k}: modulation factor {modulation_factor}"

    sample, items = acquire(recording_plan(frequency_mhz, channels, lifetimes_ns, seed=22),
                            SAMPLE_BIN_US, harmonics, reference_file=calibration_file)
    points = defaultdict(list)
    for item in items:
        if item[0] == ("sp_phasors",):
            points[(item[1][0], item[2][0])] += item[3]
    records = phasor_records(sample.data_file)
    bins = ACQUISITION_MS * 1000 // SAMPLE_BIN_US
    assert sorted(points) == sorted(records) == sorted((c, k) for c in channels for k in range(1, harmonics + 1))

    for channel, tau_ns in zip(channels, lifetimes_ns):
        for k in range(1, harmonics + 1):
            omega = omega_per_ns(frequency_mhz, k)
            where = f"{frequency_mhz:g} MHz channel {channel} harmonic {k} (true lifetime {tau_ns} ns)"
            stored = records[(channel, k)]
            assert [t for t, _, _ in stored] == [SAMPLE_BIN_US * 1e3 * (i + 1) for i in range(bins)], where
            assert [(g, s) for _, g, s in stored] == points[(channel, k)], f"{where}: queue and phasors file differ"

            for g, s in points[(channel, k)]:
                assert abs(phase_lifetime(g, s, omega) / tau_ns - 1.0) < BIN_LIFETIME_TOLERANCE, \
                    f"{where}: one bin's point ({g:.4f}, {s:.4f}) gives {phase_lifetime(g, s, omega):.4f} ns"
            g = sum(p[0] for p in points[(channel, k)]) / bins  # bins hold equal photon counts on average
            s = sum(p[1] for p in points[(channel, k)]) / bins
            tau_phase, tau_modulation = phase_lifetime(g, s, omega), modulation_lifetime(g, s, omega)
            off_circle = (g - 0.5) ** 2 + s * s - 0.25
            print(f"{where}: g {g:.4f} s {s:.4f}, phase lifetime {tau_phase:.4f} ns, "
                  f"modulation lifetime {tau_modulation:.4f} ns, off the semicircle {off_circle:+.1e}")
            assert abs(off_circle) < SEMICIRCLE_TOLERANCE, \
                f"{where}: ({g:.4f}, {s:.4f}) is {off_circle:+.2e} off the universal semicircle"
            assert abs(tau_phase / tau_ns - 1.0) < LIFETIME_TOLERANCE, \
                f"{where}: phase lifetime {tau_phase:.4f} ns from ({g:.4f}, {s:.4f})"
            assert abs(tau_modulation / tau_ns - 1.0) < LIFETIME_TOLERANCE, \
                f"{where}: modulation lifetime {tau_modulation:.4f} ns from ({g:.4f}, {s:.4f})"


def test_demonstration_recovers_lifetime(isolated_home, tmp_path, monkeypatch):
    monkeypatch.setenv("TYVO_FAKE", "")  # the demo sets it; the monkeypatch removes it afterwards
    rows = phasor_demo.demonstrate(tmp_path / "recordings")
    assert [(r.frequency_mhz, r.harmonic, r.points) for r in rows] == [(80.0, 1, 4), (40.0, 1, 4), (40.0, 2, 4)]
    for row in rows:
        for tau in (row.phase_lifetime_ns, row.modulation_lifetime_ns):
            assert abs(tau / phasor_demo.SAMPLE_NS - 1.0) < LIFETIME_TOLERANCE, row
    assert len(list((isolated_home / ".tyvo-suite" / "data").glob("*.calibration.json"))) == 2
