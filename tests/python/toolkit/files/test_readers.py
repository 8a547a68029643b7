"""The toolkit's readers and raw-recording decoder against the files the module writes.

Each file is checked against another account of the same data by the module (queue items, a second
file, a returned value, the module's own conversion), so a wrong offset, type or order shows.
"""
import errno
import json
import os
import struct
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from acquired_files import (
    BIN_US,
    CHANNELS,
    FCS_NOTES,
    FCS_PAIRS,
    FREQUENCY_MHZ,
    HARMONICS,
    INTENSITY_MS,
    LIFETIMES_NS,
    converted_by_module,
)
from named_pipes import ON_WINDOWS, NamedPipe
from tyvo_tools import files
from tyvo_tools.files import FCS_TEXT_EXPORT, FileFormatError, count_rates_hz, decay_curves, open_file, photon_totals
from tyvo_tools.phasor import modulation_lifetime_ns, phase_lifetime_ns
from tyvo_tools.words import decode_recording


def test_spectroscopy_data_phasors_and_calibration(acquired_files: Any) -> None:
    reference, sample = acquired_files.reference, acquired_files.sample
    data = open_file(reference.result.data_file)
    calibration = open_file(reference.result.data_file + ".calibration.json")
    assert data.kind == files.SPECTROSCOPY
    assert isinstance(data.records, np.memmap)
    assert data.header["data_file"] == reference.result.data_file
    assert data.channels == list(CHANNELS)
    assert data.histograms.shape == (2, 2, 256)
    assert data.times_ns.tolist() == [1e8, 2e8]
    # The calibration's curves are the whole acquisition's histograms; the live messages are its pieces.
    assert np.array_equal(data.histograms.sum(axis=0), calibration.records["curve"])
    for index, channel in enumerate(CHANNELS):
        live = sum(np.asarray(item[2]) for item in reference.items if len(item) == 3 and item[0] == (channel,))
        assert np.array_equal(data.histograms[:, index].sum(axis=0), live)
        assert decay_curves(data)[channel].tolist() == data.histograms[:, index].sum(axis=0).tolist()
        assert decay_curves(data, start_ns=1.5e8)[channel].tolist() == data.histograms[1, index].tolist()
    assert calibration.kind == files.CALIBRATION
    assert calibration.records["channel"].tolist() == list(CHANNELS)
    assert calibration.records["calibration"].shape == (2, HARMONICS, 2)
    assert calibration.header["tau_ns"] == 2.5

    sample_data = open_file(sample.result.data_file)
    phasors = open_file(sample_data.header["phasors_file"])
    assert phasors.kind == files.PHASORS
    assert phasors.header["file_type"] == "phasors"
    delivered = [(channel, harmonic, g, s) for tag, (channel,), (harmonic,), points in
                 (item for item in sample.items if item[0] == ("sp_phasors",)) for g, s in points]
    stored = list(zip(phasors.records["channel"].tolist(), phasors.records["harmonic"].tolist(),
                      phasors.records["g"].tolist(), phasors.records["s"].tolist()))
    assert sorted(stored) == sorted(delivered)
    assert len(stored) == 8 * len(CHANNELS) * HARMONICS
    # Calibrated against a 2.5 ns reference, each channel shows its own lifetime at both harmonics.
    for channel, lifetime_ns in zip(CHANNELS, LIFETIMES_NS):
        for harmonic in range(1, HARMONICS + 1):
            chosen = (phasors.records["channel"] == channel) & (phasors.records["harmonic"] == harmonic)
            g, s = phasors.records["g"][chosen].mean(), phasors.records["s"][chosen].mean()
            assert phase_lifetime_ns(g, s, FREQUENCY_MHZ, harmonic) == pytest.approx(lifetime_ns, rel=0.06)
            assert modulation_lifetime_ns(g, s, FREQUENCY_MHZ, harmonic) == pytest.approx(lifetime_ns, rel=0.06)


def test_time_tagger_files_match_the_decoded_recordings(acquired_files: Any) -> None:
    # A live acquisition with a time limit writes a prefix of what the whole recording decodes to.
    for acquisition, intensity in ((acquired_files.reference, False), (acquired_files.sample, False),
                                   (acquired_files.intensity, True)):
        tagger = open_file(acquisition.result.time_tagger_file)
        decoded = decode_recording(acquisition.recording, tagger.channels, None if intensity else FREQUENCY_MHZ,
                                   intensity, chunk_words=4096)
        assert 0 < len(tagger.records) <= len(decoded)
        assert tagger.records.tobytes() == decoded[:len(tagger.records)].tobytes()
        raw = open_file(acquisition.recording)
        assert raw.kind == files.RAW
        assert raw.records.dtype == np.dtype("<u4")
        assert raw.header == {}
        assert raw.records.tobytes() == acquisition.recording.read_bytes()

    intensity_tagger = open_file(acquired_files.intensity.result.time_tagger_file)
    assert intensity_tagger.kind == files.INTENSITY_TIME_TAGGER
    rates = count_rates_hz(intensity_tagger)
    # Both channels see the same fluctuating emitter, so their ratio is far steadier than either rate.
    assert rates[0] == pytest.approx(1e6, rel=0.1)
    assert rates[0] / rates[1] == pytest.approx(2.0, rel=0.02)


def test_intensity_data_and_fcs_files(acquired_files: Any) -> None:
    data = open_file(acquired_files.intensity_data)
    bins = INTENSITY_MS * 1000 // BIN_US
    assert data.kind == files.INTENSITY
    assert data.counts.shape == (bins, 2)
    assert data.path.read_bytes() == acquired_files.intensity_data_bytes
    delivered = np.sum([item[1] for item in acquired_files.intensity.items if item != ("end",)], axis=0)
    assert list(photon_totals(data).values()) == delivered[:2].tolist()
    assert np.array_equal(data.times_ns, np.arange(1, bins + 1) * BIN_US * 1e3)

    export = open_file(acquired_files.fcs_export)
    stored = open_file(acquired_files.fcs_calculation)
    assert export.kind == files.FCS_EXPORT
    assert stored.kind == files.FCS_CALCULATION
    assert export.header == {"acquisition_time": INTENSITY_MS, "bin_width": BIN_US,
                             "correlations": [list(pair) for pair in FCS_PAIRS], "enabled_channels": [0, 1],
                             "notes": FCS_NOTES, "num_acquisitions": 1}
    assert stored.header["intensities_length"] == bins
    assert stored.header["export_data"] is True


def same_bits(a: Any, b: Any) -> bool:
    return np.array_equal(np.asarray(a, np.float64).view(np.uint64), np.asarray(b, np.float64).view(np.uint64))


FCS_FILES = [
    # (file of the acquisitions, its kind, which of the module's curves per pair it holds)
    (lambda files: files.fcs_export, files.FCS_EXPORT, slice(None)),  # the average, then the run's curve
    (lambda files: files.fcs_text, FCS_TEXT_EXPORT, slice(0, 1)),      # the average alone
    (lambda files: files.fcs_calculation, files.FCS_CALCULATION, slice(1, 2)),  # the run's curve
]


@pytest.mark.parametrize(("which", "kind", "held"), FCS_FILES, ids=["FCS1", "text export", "stored calculation"])
def test_fcs_curves_with_lag_times_and_nan_past_the_traces_end(acquired_files: Any, which: Any, kind: Any,
                                                               held: Any) -> None:
    stored = open_file(which(acquired_files))
    average = acquired_files.fcs_average
    lags = np.asarray(average.lag_index)
    assert stored.kind == kind
    assert stored.records["lag"].tolist() == lags.tolist()
    # The module counts lags in bins: the first lag after 0 is 10 bins of 10 µs.
    assert stored.bin_width_us == BIN_US
    assert stored.lag_s[1] == 100e-6
    assert same_bits(stored.lag_s, lags * BIN_US / 1e6)
    past = lags >= INTENSITY_MS * 1000 // BIN_US
    assert np.count_nonzero(~past) > 100
    assert past.any()
    assert sorted(stored.pairs) == sorted(pair for pair, _ in average.g2_correlations)
    for pair, curves in average.g2_correlations:
        module = np.asarray(curves[held])
        read = stored.curves(pair)
        assert read.shape == module.shape
        assert np.all(module[:, past] == 0.0)
        assert np.isnan(read[:, past]).all()
        assert same_bits(read[:, ~past], module[:, ~past])


def test_a_multi_gigabyte_file_opens_without_being_read(tmp_path: Path) -> None:
    header = json.dumps({"channels": [0, 1], "bin_width_micros": 1, "acquisition_time_millis": None,
                         "laser_period_ns": 25.0}, separators=(",", ":")).encode()
    path = tmp_path / "intensity.bin"
    with open(path, "wb") as out:
        out.write(b"IT02" + struct.pack("<I", len(header)) + header)
        out.write(struct.pack("<dII", 1000.0, 7, 9))
        out.truncate(out.tell() + 16 * 300_000_000)  # sparse: 4.8 GB of records nobody wrote
        out.seek(0, os.SEEK_END)
        out.write(struct.pack("<dII", 2000.0, 5, 6))
    data = open_file(path)
    assert isinstance(data.records, np.memmap)
    assert len(data.records) == 300_000_002
    assert data.counts[0].tolist() == [7, 9]
    assert data.counts[-1].tolist() == [5, 6]
    assert data.times_ns[-1] == 2000.0


DECODER_CASES = [
    # (channels, frequency, dual recording, intensity)
    ([0, 1], 80.0, True, False),
    ([1], 40.0, True, False),
    ([2, 0, 5], 80.0, False, False),
    ([0, 1], 79.9, False, False),   # near 80 is not exactly 80: standard layout
    ([1, 0], 80.0, False, False),   # [1, 0] does not qualify for the dual layout
    ([0, 3, 3], 20.0, False, False),  # a channel listed twice gives two records per photon
    ([0, 1, 7], 10.0, False, False),
    ([0, 1], None, False, True),
]


@pytest.mark.parametrize(("channels", "frequency_mhz", "dual", "intensity"), DECODER_CASES)
def test_decoder_agrees_with_the_module_conversion(isolated_home: Any, channels: Any, frequency_mhz: Any, dual: Any,
                                                   intensity: Any) -> None:
    recording, converted = converted_by_module(isolated_home, channels, None if intensity else frequency_mhz, dual)
    # Chunks of 1000 words cross many stamp roll-overs, so the tracker must carry over exactly.
    decoded = decode_recording(recording, channels, frequency_mhz, intensity, chunk_words=1000)
    assert len(decoded) > 10_000
    assert converted.records.tobytes() == decoded.tobytes()
    assert set(np.unique(decoded["code"]).tolist()) == set(channels) | {80, 76, 70}


def _damaged(source: Any, tmp_path: Path, change: Any) -> Path:
    data = bytearray(Path(source).read_bytes())
    # A name of its own each time: Windows cannot rewrite a file that is still mapped.
    path = tmp_path / f"damaged{len(list(tmp_path.iterdir()))}{os.path.splitext(source)[1]}"
    path.write_bytes(bytes(change(data)))
    return path


def _header_end(data: Any) -> Any:
    return 8 + struct.unpack_from("<I", data, 4)[0]


MALFORMED = [
    ("wrong magic", lambda d: b"XP01" + d[4:], "unknown magic 'XP01'"),
    ("magic with a Latin-1 capital", lambda d: b"IT\xd02" + d[4:], "unknown magic 'IT\\xd02' (known: SP01,"),
    ("magic with superscript digits", lambda d: b"\xb2\xb3\xb9\xc9" + d[4:], "unknown magic '\\xb2\\xb3\\xb9\\xc9'"),
    ("truncated header", lambda d: d[:_header_end(d) - 3], "truncated header"),
    ("only the magic", lambda d: d[:6], "truncated header"),
    ("header not JSON", lambda d: d[:8] + b"#" * (_header_end(d) - 8) + d[_header_end(d):], "header is not JSON"),
    ("header not an object", lambda d: d[:4] + struct.pack("<I", 2) + b"[]", "header is not a JSON object"),
    ("trailing partial record", lambda d: d + b"\x01\x02\x03", "trailing partial record: 3 bytes after 2 records"),
]


@pytest.mark.parametrize(("problem", "change", "message"), MALFORMED, ids=[case[0] for case in MALFORMED])
def test_malformed_files_are_refused_with_the_file_and_the_problem(acquired_files: Any, tmp_path: Path,
                                                                   problem: Any, change: Any, message: Any) -> None:
    path = _damaged(acquired_files.reference.result.data_file, tmp_path, change)
    with pytest.raises(FileFormatError) as raised:
        open_file(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert message in str(raised.value)


def test_a_partial_record_can_be_read_past_on_request(acquired_files: Any, tmp_path: Path) -> None:
    original = open_file(acquired_files.reference.result.time_tagger_file)
    path = _damaged(original.path, tmp_path, lambda d: d + b"\x01" * 16)
    opened = open_file(path, allow_partial=True)
    assert opened.trailing_bytes == 16
    assert opened.records.tobytes() == original.records.tobytes()
    raw = _damaged(acquired_files.intensity.recording, tmp_path, lambda d: d + b"\x01")
    with pytest.raises(FileFormatError, match="trailing partial record: 1 bytes"):
        open_file(raw)
    assert open_file(raw, allow_partial=True).trailing_bytes == 1


@pytest.mark.parametrize(("name", "content", "message"), [
    ("calc.json", b"{\"lag_index\": [0, 1", "content is not JSON"),
    ("calc.json", b"{\"lag_index\": [0, NaN]}", "content is not JSON"),
    ("calc.json", b"{\"notes\": \"\"}", "JSON of no known kind"),
    ("calc.json", b"{\"lag_index\": [0, 1], \"g2_correlations\": [[[0, 1], [[0.5]]]]}", "malformed correlation"),
    ("calibration.json", b"{\"calibrations\": [[[0.1, 0.9]]], \"channels\": [0, 1], \"harmonics\": 1, "
                         b"\"curves\": []}", "malformed calibration"),
    ("fcs.bin", b"FCS1\x02\x00\x00\x00{}\x02\x00\x00\x00{}", "malformed correlation"),
    ("fcs.bin", b"FCS1\x02\x00\x00\x00{}\x40\x00\x00\x00{}", "truncated header"),
    ("fcs.txt", b"Tau       Ch1 - Ch2                \n0\t0.5\t0.25\n", "line 2 has 2 values for 1 labels"),
    ("fcs.txt", b"Tau       Ch0 - Ch1                \n0\t0.5\n", "counts channels from 1"),
    ("fcs.txt", b"Tau       Ch1 - Ch2                \n0\tabc\n", "line 2: could not convert"),
    ("fcs.txt", b"Tau       Ch1 to Ch2               \n0\t0.5\n", "is not Tau and ChA - ChB labels"),
])
def test_malformed_json_and_fcs_files(tmp_path: Path, name: Any, content: Any, message: Any) -> None:
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(FileFormatError, match=message):
        open_file(path)


def test_a_path_in_the_home_folder_may_start_with_a_tilde(acquired_files: Any, tmp_path: Path,
                                                          monkeypatch: pytest.MonkeyPatch) -> None:
    for variable in ("HOME", "USERPROFILE"):  # where ~ leads on POSIX and on Windows
        monkeypatch.setenv(variable, str(tmp_path))
    stored = tmp_path / "copy.bin"
    stored.write_bytes(acquired_files.intensity_data_bytes)
    assert open_file("~/copy.bin").counts.shape == open_file(acquired_files.intensity_data).counts.shape


@pytest.mark.parametrize("kind", [None, files.RAW], ids=["recognised", "read as a raw recording"])
def test_an_empty_file_is_refused(tmp_path: Path, kind: Any) -> None:
    empty = tmp_path / "spectroscopy_2026-01-01_00-00-00.bin"  # as a failed start of an acquisition used to leave
    empty.write_bytes(b"")
    with pytest.raises(FileFormatError) as raised:
        open_file(empty, kind=kind)
    assert str(raised.value) == f"{empty}: empty file (0 bytes): neither a file of the module nor a recording of " \
                                f"the card's words"


@pytest.mark.parametrize("error", [OSError(errno.ENOMEM, "Not enough space"), OSError(errno.EINVAL, "Invalid")],
                         ids=["out of address space", "cannot be mapped"])
def test_a_map_that_fails_names_the_file(acquired_files: Any, monkeypatch: pytest.MonkeyPatch,
                                         error: Any) -> None:
    def failing(*args: Any, **kwargs: Any) -> None:
        raise error

    monkeypatch.setattr(np, "memmap", failing)
    with pytest.raises(FileFormatError) as raised:
        open_file(acquired_files.intensity_data)
    # Out of memory says so: Windows' own words for it read as a full disk.
    expected = "out of memory" if error.errno == errno.ENOMEM else os.strerror(error.errno)
    assert str(raised.value) == f"{acquired_files.intensity_data}: {expected}"


def test_missing_files_and_folders(tmp_path: Path) -> None:
    with pytest.raises(FileFormatError, match="No such file or directory"):
        open_file(tmp_path / "missing.bin")
    with pytest.raises(FileFormatError, match="Is a directory"):
        open_file(tmp_path)


def _with_header(magic: Any, header: Any, records: Any = b'') -> Any:
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    return magic + struct.pack("<I", len(text)) + text + records


INTENSITY_HEADER = {"channels": [0, 1], "bin_width_micros": 1000, "acquisition_time_millis": None,
                    "laser_period_ns": 25.0}
CALIBRATION = {"bin_width_micros": 1000, "calibrations": [[[0.1, 0.9]]], "channels": [0], "curves": [[1] * 256],
               "harmonics": 1, "laser_period_ns": 12.5, "tau_ns": 2.5}
DEEP = b"[" * 1000 + b"]" * 1000

TAMPERED = [
    # (what, files written (the first is opened), what the message says)
    ("header nested 1,000 deep", {"data.bin": _with_header(b"IT02", b'{"channels": ' + DEEP + b"}")},
     "header is nested more than 16 levels deep"),
    ("calculation nested 1,000 deep", {"calc.json": b'{"lag_index": ' + DEEP + b', "g2_correlations": []}'},
     "content is nested more than 16 levels deep"),
    ("1e999 in a header", {"data.bin": _with_header(b"IT02", b'{"channels": [0], "laser_period_ns": 1e999}')},
     "header holds a number out of range (1e999 is beyond a 64-bit float)"),
    ("integer past 64 bits in a header", {"data.bin": _with_header(b"IT02", dict(INTENSITY_HEADER,
                                                                                 bin_width_micros=2 ** 64))},
     "header holds a number out of range (18446744073709551616 does not fit in 64 bits)"),
    ("lag past int64 in a stored result", {"calc.json": json.dumps({"lag_index": [0, 2 ** 63],
                                                                    "g2_correlations": []}).encode()},
     "malformed correlation curves"),
    ("count past int64 in a calibration", {"calibration.json": json.dumps(dict(CALIBRATION,
                                                                               curves=[[1e300] * 256])).encode()},
     "malformed calibration"),
    ("harmonics of -1", {"calibration.json": json.dumps(dict(CALIBRATION, harmonics=-1)).encode()},
     'content "harmonics" is -1, not a positive whole number'),
    ("bin width of 0", {"data.bin": _with_header(b"IT02", dict(INTENSITY_HEADER, bin_width_micros=0))},
     'header "bin_width_micros" is 0, not a positive whole number'),
    ("laser period of the wrong type", {"phasors.bin": _with_header(b"SPF1", {"channels": [0],
                                                                              "laser_period_ns": "12.5"})},
     'header "laser_period_ns" is "12.5", not a number or null'),
    ("channels of non-integers", {"tagger.bin": _with_header(b"STT1", {"channels": [0, 1.5]})},
     """header "channels" is [0, 1.5], not a list of the card's channels 0-7"""),
    ("channel past 7", {"tagger.bin": _with_header(b"ITT1", {"channels": [0, 300]})},
     """header "channels" is [0, 300], not a list of the card's channels 0-7"""),
    ("more channel entries than a record holds", {"data.bin": _with_header(b"SP01", {"channels": [0] * 2_100_000})},
     "header lists 2,100,000 channel entries, too many for one record"),
    ("FCS bin width of the wrong type", {"fcs.bin": _with_header(b"FCS1", {"bin_width": "10"}) + b"\x02\0\0\0{}"},
     'header "bin_width" is "10", not a positive whole number'),
    ("recording described with a text for its channels",
     {"words.bin": b"\0" * 8, "words.bin.json": b'{"channels": "01", "frequency_mhz": 80.0}'},
     """description "channels" is "01", not a list of the card's channels 0-7"""),
]


@pytest.mark.parametrize(("files", "message"), [case[1:] for case in TAMPERED], ids=[case[0] for case in TAMPERED])
def test_tampered_files_are_refused_with_the_file_and_a_short_reason(tmp_path: Path, files: Any, message: Any) -> None:
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    path = tmp_path / next(iter(files))
    with pytest.raises(FileFormatError) as raised:
        open_file(path)
    # A recording's description is named as itself, <recording>.json.
    assert str(raised.value).startswith(str(path))
    assert message in str(raised.value)
    assert "\n" not in str(raised.value)
    assert len(raised.value.problem) < 120


def test_only_regular_files_are_opened(tmp_path: Path) -> None:
    pipe = NamedPipe(tmp_path, "pipe.bin")
    # On POSIX a writer holds the pipe open with a first read's worth of words in it, so a reader that did
    # open the pipe fails here rather than waiting for ever. (A Windows pipe serves one reader: once looked
    # at, it is busy for any other.)
    writer = None if ON_WINDOWS else os.open(pipe, os.O_RDWR | os.O_NONBLOCK)
    try:
        if writer is not None:
            os.write(writer, b"\0" * 4096)
        with pytest.raises(FileFormatError, match=r"pipe\.bin: a named pipe, not a file$"):
            open_file(pipe)
        if writer is None:  # a fresh one, for a first look again
            pipe.close()
            pipe = NamedPipe(tmp_path, "pipe.bin")
        with pytest.raises(FileFormatError, match=r"pipe\.bin: a named pipe, not a file$"):
            open_file(pipe, kind=files.RAW)
    finally:
        if writer is not None:
            os.close(writer)
        pipe.close()
    with pytest.raises(FileFormatError, match=r": a character device, not a file$"):
        open_file(os.devnull)
