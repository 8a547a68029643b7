"""Photon-HDF5 files from the module's time-tagger files and from the raw recordings they came from.

phconvert, the format's reference library, validates every file written; the photons read back with h5py
must give the time-tagger file's float times bit for bit through the module's formulas.
"""
import json
import struct
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from acquired_files import converted_by_module
from traced_memory import peak_bytes
from tyvo_tools.files import FileFormatError, duration_ns, write_photon_hdf5
from tyvo_tools.words import decode_recording

# Under wine 8 HDF5's library aborts the interpreter at import (a C runtime function it lacks).
h5py = pytest.importorskip("h5py", reason="h5py is not installed (it cannot load under wine)")
tables = pytest.importorskip("tables", reason="PyTables is not installed (it cannot load under wine)")
assert_valid_photon_hdf5 = pytest.importorskip("phconvert.hdf5").assert_valid_photon_hdf5

MARKERS = [80, 76, 70]
STAMP = 0.99609375
BIN = 0.00390625

CASES = [
    # (channels of the acquisition, frequency or None for intensity, dual recording, raw described beside it)
    ([0, 1], 80.0, True, True),
    ([0, 3], 20.0, False, False),
    ([3, 0, 3], 20.0, False, True),   # channel 3 twice: two records per photon, not next to each other in a word
    ([5, 0, 1, 0], None, False, False),
]


def validate(path: Any) -> None:
    with tables.open_file(str(path)) as h5:
        assert_valid_photon_hdf5(h5, warnings=False)


def read(path: Any) -> Any:
    with h5py.File(path, "r") as h5:
        return {name: h5[name][()] for name in (
            "photon_data/timestamps", "photon_data/detectors", "photon_data/nanotimes",
            "user/tyvo/markers/timestamps", "user/tyvo/markers/nanotimes", "user/tyvo/markers/codes",
            "setup/detectors/id", "setup/detectors/counts", "setup/num_pixels", "acquisition_duration",
            "photon_data/timestamps_specs/timestamps_unit", "photon_data/nanotimes_specs/tcspc_unit",
            "user/tyvo/laser_period_ns", "user/tyvo/source_header", "provenance/filename")}


def float_times(timestamps: Any, nanotimes: Any, period_ns: Any) -> Any:
    """The module's micro and macro times of whole time stamps and bins."""
    micro = nanotimes.astype(np.float64) * period_ns * BIN * STAMP
    macro = timestamps.astype(np.float64) * period_ns * STAMP
    return micro, macro


def times_agree(timestamps: Any, nanotimes: Any, period_ns: Any, records: Any) -> Any:
    """Whether whole time stamps and bins give the records' float times bit for bit (either record kind)."""
    micro, macro = float_times(timestamps, nanotimes, period_ns)
    if "time_ns" in records.dtype.names:
        return same_bits(micro + macro, records["time_ns"])
    return same_bits(micro, records["micro_ns"]) and same_bits(macro, records["macro_ns"])


def same_bits(a: Any, b: Any) -> Any:
    return np.array_equal(np.asarray(a, np.float64).view(np.uint64), np.asarray(b, np.float64).view(np.uint64))


@pytest.mark.parametrize(("channels", "frequency_mhz", "dual", "described"), CASES)
def test_time_tagger_file_and_recording_give_the_same_exact_photons(isolated_home: Any, tmp_path: Path, channels: Any,
                                                                    frequency_mhz: Any, dual: Any,
                                                                    described: Any) -> None:
    recording, tagger = converted_by_module(isolated_home, channels, frequency_mhz, dual)
    intensity = frequency_mhz is None
    fractions: list[float] = []
    from_tagger = write_photon_hdf5(tagger.path, tmp_path / "tagger.h5", progress=fractions.append,
                                    chunk_records=4099)  # many chunks: duplicates and order checks carry over
    if described:
        (recording.parent / (recording.name + ".json")).write_text(
            json.dumps({"frequency_mhz": frequency_mhz, "channels": channels, "intensity": intensity}))
        from_recording = write_photon_hdf5(recording, tmp_path / "recording.h5")
    else:
        from_recording = write_photon_hdf5(recording, tmp_path / "recording.h5", channels=channels,
                                           frequency_mhz=frequency_mhz, intensity=intensity)
    validate(from_tagger)
    validate(from_recording)
    assert len(fractions) > 10
    assert fractions == sorted(fractions)
    assert fractions[-1] == 1.0

    ours, theirs = read(from_tagger), read(from_recording)
    for name in ("photon_data/timestamps", "photon_data/detectors", "photon_data/nanotimes",
                 "user/tyvo/markers/timestamps", "user/tyvo/markers/nanotimes", "user/tyvo/markers/codes",
                 "setup/detectors/counts", "acquisition_duration"):
        assert np.array_equal(ours[name], theirs[name]), name

    records = np.asarray(tagger.records)
    period = tagger.laser_period_ns
    assert period is not None
    assert ours["user/tyvo/laser_period_ns"] == period
    assert ours["photon_data/timestamps_specs/timestamps_unit"] == pytest.approx(period * STAMP * 1e-9, rel=1e-15)
    assert ours["photon_data/nanotimes_specs/tcspc_unit"] == pytest.approx(period * BIN * STAMP * 1e-9, rel=1e-15)
    content = tagger.path.read_bytes()
    assert ours["user/tyvo/source_header"] == content[8:8 + struct.unpack_from("<I", content, 4)[0]]
    assert ours["provenance/filename"].decode() == tagger.path.name
    assert ours["acquisition_duration"] == duration_ns(tagger) * 1e-9

    # Photons: what the recording decodes to with each channel listed once (the layout stays the same).
    once = list(dict.fromkeys(channels))
    decoded = decode_recording(recording, once, frequency_mhz, intensity)
    photons = decoded[~np.isin(decoded["code"], MARKERS)]
    assert len(photons) > 10_000
    if once == channels:  # no copies: the photons are the time-tagger file's own records
        assert photons.tobytes() == records[~np.isin(records["code"], MARKERS)].tobytes()
    assert np.array_equal(ours["photon_data/detectors"], photons["code"])
    assert times_agree(ours["photon_data/timestamps"], ours["photon_data/nanotimes"], period, photons)
    assert ours["setup/num_pixels"] == len(once)
    assert ours["setup/detectors/id"].tolist() == sorted(once)
    assert ours["setup/detectors/counts"].tolist() == [np.count_nonzero(photons["code"] == c) for c in sorted(once)]

    # Markers: every marker record of the time-tagger file, times bit for bit.
    markers = records[np.isin(records["code"], MARKERS)]
    assert set(markers["code"].tolist()) == set(MARKERS)
    assert np.array_equal(ours["user/tyvo/markers/codes"], markers["code"])
    assert times_agree(ours["user/tyvo/markers/timestamps"], ours["user/tyvo/markers/nanotimes"], period, markers)


def time_tagger_file(path: Any, magic: Any, header: Any, records: Any) -> Any:
    text = json.dumps(header, separators=(",", ":")).encode()
    path.write_bytes(magic + struct.pack("<I", len(text)) + text + np.asarray(records).tobytes())
    return path


STT1 = [("code", "u1"), ("micro_ns", "<f8"), ("macro_ns", "<f8")]
ITT1 = [("code", "u1"), ("time_ns", "<f8")]
STAMP_80 = 12.5 * STAMP  # ns per time stamp at 80 MHz
BIN_80 = 12.5 * BIN * STAMP


def stt1(channels: Any, records: Any, period: Any = 12.5) -> Any:
    header = {"file_type": "time_tagger_spectroscopy", "channels": channels, "laser_period_ns": period}
    return b"STT1", header, np.array(records, dtype=STT1)


def itt1(channels: Any, records: Any) -> Any:
    header = {"file_type": "time_tagger_intensity", "channels": channels, "laser_period_ns": 25.0}
    return b"ITT1", header, np.array(records, dtype=ITT1)


REFUSED = [
    # (file or None for a raw recording with nothing noted beside it, arguments, error, what the message says)
    (("SP01", {"channels": [0], "laser_period_ns": 12.5}, np.zeros(0, [("time_ns", "<f8")])), {}, FileFormatError,
     "spectroscopy data"),
    (stt1([0], [(0, 0.0, STAMP_80)], period=None), {}, FileFormatError, "laser period None is unknown"),
    (stt1([0], [(0, 0.0, 2 * STAMP_80), (0, 0.0, STAMP_80)]), {}, FileFormatError, "times go backwards at record 1"),
    (stt1([0], [(0, 0.0, 1.5 * STAMP_80)]), {}, FileFormatError, "record 0"),       # between two time stamps
    (stt1([0], [(0, 3.5 * BIN_80, STAMP_80)]), {}, FileFormatError, "record 0"),   # between two bins
    (stt1([2, 2], [(2, BIN_80, STAMP_80), (2, 2 * BIN_80, STAMP_80)]), {}, FileFormatError,
     "record 1 differs from the copy"),
    (itt1([0], [(9, 25.0 * STAMP)]), {}, FileFormatError, "code 9"),
    # Exactly the module's float, but past where floats resolve every bin: another bin could give the same float.
    (itt1([0], [(0, float(2 ** 42) * 25.0 * STAMP)]), {}, FileFormatError, "record 0"),
    (stt1([0], [(0, 0.0, STAMP_80)]), {"channels": [0]}, ValueError, "carries its own channels"),
    (None, {}, ValueError, "does not name its channels"),
    (None, {"channels": [0]}, ValueError, "needs the laser frequency"),
    (None, {"channels": [0], "frequency_mhz": 0.0}, ValueError, "gives no time stamps and bins"),
]


@pytest.mark.parametrize(("content", "arguments", "error", "message"), REFUSED)
def test_refused_sources_name_the_file_and_leave_nothing_behind(isolated_home: Any, tmp_path: Path, content: Any,
                                                                arguments: Any, error: Any, message: Any) -> None:
    source = tmp_path / "source.bin"
    if content is None:
        np.array([1, 2, 3], dtype="<u4").tofile(source)  # a raw recording, nothing noted beside it
    else:
        magic, header, records = content
        time_tagger_file(source, magic.encode() if isinstance(magic, str) else magic, header, records)
    out = tmp_path / "out.h5"
    with pytest.raises(error) as raised:
        write_photon_hdf5(source, out, **arguments)
    assert str(source) in str(raised.value)
    assert message in str(raised.value)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["home", "source.bin", "work"]


def test_an_empty_time_tagger_file_is_a_valid_file_without_photons(tmp_path: Path) -> None:
    source = time_tagger_file(tmp_path / "source.bin", *itt1([0, 2], []))
    out = write_photon_hdf5(source, tmp_path / "out.h5", description="nothing seen")
    validate(out)
    with h5py.File(out, "r") as h5:
        assert h5["photon_data/timestamps"].shape == (0,)
        assert h5["user/tyvo/markers/codes"].shape == (0,)
        assert h5["setup/detectors/counts"][()].tolist() == [0, 0]
        assert h5["acquisition_duration"][()] == 0.0
        assert h5["description"][()] == b"nothing seen"


def test_memory_follows_the_chunk_not_the_file(tmp_path: Path) -> None:
    # 2 million photons: whole arrays would take tens of MB, chunks of 16384 records well under one.
    rng = np.random.default_rng(1)
    total_bins = np.cumsum(rng.integers(0, 3000, 2_000_000))
    stamps, bins = total_bins // 256, total_bins % 256
    micro, macro = float_times(stamps, bins, 25.0)
    records = np.empty(len(stamps), dtype=ITT1)
    records["code"], records["time_ns"] = rng.integers(0, 2, len(stamps)), micro + macro
    source = time_tagger_file(tmp_path / "source.bin", *itt1([0, 1], records))
    out, peak = peak_bytes(
        lambda: write_photon_hdf5(source, tmp_path / "out.h5", chunk_records=1 << 14))
    assert peak < 4 << 20
    with h5py.File(out, "r") as h5:
        assert np.array_equal(h5["photon_data/timestamps"][()], stamps)
        assert np.array_equal(h5["photon_data/nanotimes"][()], bins)


MEASUREMENTS = [
    # (tyvo convert options, measurement type fretbursts reads, donor and acceptor detectors or None, loads
    # with fretbursts' photon sorting: its 0.9.2 sorts no single-band file). Its 0.9.2 on numpy 2 loads
    # donor and acceptor groups of equal sizes only, so each is one detector here.
    (["--measurement-type", "smFRET", "--donor", "0", "--acceptor", "1"], "smFRET", ([0], [1]), True),
    (["--donor", "0", "--acceptor", "2"], "smFRET", ([0], [2]), True),  # channel 1's photons left out
    (["--spectral-ch", "2", "--spectral-ch", "0"], "smFRET", ([2], [0]), True),
    (["--measurement-type", "smFRET-nsALEX", "--donor", "0", "--acceptor", "1", "--excitation-bins", "0-128",
      "--excitation-bins", "128-256"], "smFRET-nsALEX", ([0], [1]), True),
    ([], "smFRET-1color", None, False),
    (["--polarization-ch", "0", "--polarization-ch", "1,2"], "smFRET-1color-2pol", None, False),
    (["--spectral-ch", "0", "--spectral-ch", "1", "--spectral-ch", "2"], None, None, True),  # fretbursts: 2 at most
]


@pytest.mark.parametrize(("options", "fretbursts_type", "donor_acceptor", "sorted_by_fretbursts"), MEASUREMENTS,
                         ids=[" ".join(case[0]) or "generic" for case in MEASUREMENTS])
def test_measurement_types_load_in_fretbursts(isolated_home: Any, tmp_path: Path, options: Any, fretbursts_type: Any,
                                              donor_acceptor: Any, sorted_by_fretbursts: Any) -> None:
    from tyvo_tools import cli

    _, tagger = converted_by_module(isolated_home, [0, 1, 2], 40.0, False)
    out = tmp_path / "photons.h5"
    assert cli.main(["convert", str(tagger.path), "--to", "photon-hdf5", "-o", str(out), *options]) == 0
    validate(out)
    if fretbursts_type is None:
        return
    with h5py.File(out, "r") as h5:
        timestamps, detectors = h5["photon_data/timestamps"][()], h5["photon_data/detectors"][()]
        nanotimes = h5["photon_data/nanotimes"][()]

    loader = pytest.importorskip("fretbursts.loader", reason="fretbursts is not installed")
    data = loader.photon_hdf5(str(out), fix_order=sorted_by_fretbursts)
    assert data.meas_type == fretbursts_type
    assert np.array_equal(data.clk_p, 25.0 * STAMP * 1e-9)
    if fretbursts_type == "smFRET-nsALEX":
        # Alternated: every photon is kept with its detector, the lasers told apart by nanotime.
        assert data.D_ON.tolist() == [0, 128]
        assert data.A_ON.tolist() == [128, 256]
        assert np.array_equal(data.ph_times_t[0], timestamps)
        assert np.array_equal(data.det_t[0], detectors)
        assert np.array_equal(data.nanotimes_t[0], nanotimes)
        return
    kept = np.isin(detectors, [detector for group in donor_acceptor for detector in group]) if donor_acceptor \
        else np.ones(len(detectors), bool)
    assert kept.sum() > 10_000
    assert np.array_equal(data.ph_times_m[0], timestamps[kept])
    if donor_acceptor:
        assert np.array_equal(data.A_em[0], np.isin(detectors[kept], donor_acceptor[1]))


@pytest.mark.parametrize(("options", "message"), [
    (["--measurement-type", "smFRET", "--donor", "0"], "smFRET needs the donor and the acceptor detectors"),
    (["--donor", "0", "--acceptor", "5"], "name detector(s) [5], not channels of the acquisition [0, 1, 2]"),
    (["--donor", "0,1", "--acceptor", "1"], "share a detector"),
    (["--measurement-type", "generic", "--donor", "0", "--acceptor", "1"], "--donor and --acceptor describe smFRET"),
    (["--donor", "0", "--acceptor", "1", "--excitation-bins", "0-128"], "are for smFRET-nsALEX, not smFRET"),
    (["--measurement-type", "smFRET-nsALEX", "--donor", "0", "--acceptor", "1", "--excitation-bins", "0-300",
      "--excitation-bins", "0-1"], "outside the 0-256 bins"),
    (["--spectral-ch", "0"], "one spectral channel is no grouping"),
])
def test_contradictory_measurements_are_refused_in_a_line(isolated_home: Any, tmp_path: Path, capsys: Any, options: Any,
                                                          message: Any) -> None:
    from tyvo_tools import cli

    source = time_tagger_file(tmp_path / "source.bin", *itt1([0, 1, 2], [(0, 25.0 * STAMP)]))
    assert cli.main(["convert", str(source), "--to", "photon-hdf5", "-o", str(tmp_path / "out.h5"), *options]) == 1
    error = capsys.readouterr().err.splitlines()[-1]
    assert error.startswith("tyvo convert: error: ")
    assert message in error
    assert not (tmp_path / "out.h5").exists()
