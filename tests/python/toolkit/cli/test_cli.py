"""The `tyvo` command as a scientist runs it: each command in a process of its own."""
import argparse
import json
import os
import struct
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import pytest

from named_pipes import NamedPipe
from tyvo_tools import cli, files
from tyvo_tools import words as card_words
from tyvo_tools.cli import _common, _inspect
from tyvo_tools.files import StoredFile, open_file

if TYPE_CHECKING:
    from acquired_files import AcquiredFiles

COMMANDS = ("simulate", "replay", "inspect", "convert", "plot", "correlate")


def tyvo(*args: object, cwd: Path, check: bool = True, encoding: str = "utf-8") -> "subprocess.CompletedProcess[str]":
    # UTF-8 unless a test asks for another: a Windows pipe's default code page has no τ.
    done = subprocess.run([sys.executable, "-m", "tyvo_tools", *map(str, args)], cwd=cwd, capture_output=True,
                          encoding=encoding, env=dict(os.environ, PYTHONIOENCODING=encoding), timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def written(done: Union[str, "subprocess.CompletedProcess[str]"], cwd: Path) -> Path:
    """The file a command reports it wrote (or a line it printed), as an absolute path."""
    text = done if isinstance(done, str) else done.stdout
    return (cwd / text.strip()).resolve()  # joining keeps an absolute path as it is


def test_help_lists_every_command(tmp_path: Path) -> None:
    listed = tyvo("--help", cwd=tmp_path).stdout
    assert all(command in listed for command in COMMANDS)


def test_simulate_replay_and_inspect(isolated_home: Path, tmp_path: Path) -> None:
    work = tmp_path / "session"
    work.mkdir()
    work = work.resolve()
    simulated = tyvo("simulate", "sample.bin", "--channels", "0", "1", "--dual", "--rates-hz", "2e6", "1e6",
                     "--lifetimes-ns", "2.5", "4", "--duration-ms", "250", "--markers", "L=1000", cwd=work)
    assert "sample.bin: " in simulated.stdout
    assert "dual 80 layout" in simulated.stdout
    description = json.loads((work / "sample.bin.json").read_text(encoding="utf-8"))
    assert description["channels"] == [0, 1]
    assert description["frequency_mhz"] == 80.0
    assert description["dual"]

    # Channels and frequency come from the description; the live line and the files are reported.
    replayed = tyvo("replay", "sample.bin", "--bin-width-us", "50000", "--acquisition-ms", "200", "--time-tagger",
                    cwd=work)
    lines = replayed.stdout.splitlines()
    assert lines[0] == f"replayed {work / 'sample.bin'} as spectroscopy of channels [0, 1]: 0.200 s of card time"
    files = dict(line.split(": ", 1) for line in lines[2:])
    assert set(files) == {"data file", "time-tagger file"}
    assert "[FAKE]" not in replayed.stdout  # the module's chatter stays out of the results
    data = open_file(files["data file"])
    assert data.histograms.shape == (4, 2, 256)
    totals = data.histograms.sum(axis=(0, 2))
    assert lines[1] == f"in the data file: ch0 {totals[0]:,} photons, 2.00 Mcps ch1 {totals[1]:,} photons, " \
                       f"{lines[1].rsplit(', ', 1)[1]}"
    assert lines[1].endswith(("1.00 Mcps", "999 kcps"))

    inspected = tyvo("inspect", files["data file"], cwd=work).stdout
    assert "spectroscopy data (SP01)" in inspected
    assert "records: 4" in inspected
    assert "time: 200 ms" in inspected
    assert f"channel 0: {totals[0]:,} photons" in inspected
    assert f"channel 1: {totals[1]:,} photons" in inspected

    raw = tyvo("inspect", "sample.bin", cwd=work).stdout
    assert "decoded as spectroscopy (dual layout, period 12.5 ns)" in raw
    assert "marker L: 250" in raw
    tagger = tyvo("inspect", files["time-tagger file"], cwd=work).stdout
    assert f"channel 1: {totals[1]:,} photons" in tagger
    assert "marker L: 201" in tagger  # 0 ms to 200 ms

    # Converted and plotted from the files the replay wrote.
    tyvo("convert", files["data file"], "--to", "csv", "-o", "decays.csv", cwd=work)
    table = np.loadtxt(work / "decays.csv", delimiter=",", skiprows=1)
    assert table.shape == (256, 4)
    assert table[:, 2:].sum(axis=0).tolist() == totals.tolist()
    assert written(tyvo("plot", files["data file"], "-o", "decays.png", cwd=work), work) == work / "decays.png"
    assert (work / "decays.png").read_bytes()[:4] == b"\x89PNG"


def test_convert_to_photon_hdf5(isolated_home: Path, tmp_path: Path) -> None:
    h5py = pytest.importorskip("h5py", reason="h5py is not installed (it cannot load under wine)")
    tyvo("simulate", "sample.bin", "--channels", "0", "1", "--dual", "--rates-hz", "2e6", "1e6", "--duration-ms", "60",
         cwd=tmp_path)
    replayed = tyvo("replay", "sample.bin", "--bin-width-us", "10000", "--acquisition-ms", "40", "--time-tagger",
                    cwd=tmp_path)
    files = dict(line.split(": ", 1) for line in replayed.stdout.splitlines()[2:])
    tagger = files["time-tagger file"]
    totals = open_file(files["data file"]).histograms.sum(axis=(0, 2)).tolist()

    hdf5 = tyvo("convert", tagger, "--to", "photon-hdf5", "-o", "tagger.h5", cwd=tmp_path)
    assert written(hdf5, tmp_path) == (tmp_path / "tagger.h5").resolve()
    whole = written(tyvo("convert", "sample.bin", "--to", "photon-hdf5", cwd=tmp_path), tmp_path)
    assert whole == (tmp_path / "sample.hdf5").resolve()
    with h5py.File(tmp_path / "tagger.h5") as converted, h5py.File(whole) as from_recording:
        detectors = converted["photon_data/detectors"][()]
        assert [np.count_nonzero(detectors == c) for c in (0, 1)] == totals
        # The replay stopped early: its photons are the recording's first ones.
        assert np.array_equal(detectors, from_recording["photon_data/detectors"][:len(detectors)])


@pytest.mark.parametrize(("args", "message"), [
    (("inspect", "missing.bin"), "No such file or directory"),
    (("inspect", "bad.json"), "content is not JSON"),
    (("plot", "bad.json", "-o", "out.png"), "content is not JSON"),
    (("replay", "words.bin"), "does not name its channels; give them (--channels"),
    (("replay", "words.bin", "--channels", "0"), "needs the laser frequency (--frequency-mhz"),
    (("simulate", "x.bin", "--rates-hz", "1", "2"), "--rates-hz: give one value, or one per channel (1)"),
    (("inspect", "empty.bin"), "empty.bin: empty file (0 bytes)"),
    (("replay", "empty.bin"), "empty.bin: empty file (0 bytes)"),
    (("inspect", "latin.bin"), "latin.bin: unknown magic 'IT\\xd02' (known: SP01, SPF1, STT1, IT02, ITT1, FCS1)"),
])
def test_errors_are_one_line_and_a_failure_status(tmp_path: Path, args: tuple[str, ...], message: str) -> None:
    (tmp_path / "bad.json").write_text("{", encoding="utf-8")
    (tmp_path / "words.bin").write_bytes(b"\0" * 8)
    (tmp_path / "empty.bin").write_bytes(b"")  # as a failed start of an acquisition used to leave
    (tmp_path / "latin.bin").write_bytes(b"IT\xd02" + struct.pack("<I", 2) + b"{}")  # a Latin-1 capital
    done = tyvo(*args, cwd=tmp_path, check=False)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.startswith(f"tyvo {args[0]}: error: ")


def test_a_mistyped_command_line_gets_usage(tmp_path: Path) -> None:
    done = tyvo("inspect", cwd=tmp_path, check=False)
    assert done.returncode == 2
    assert "usage: tyvo inspect" in done.stderr


def test_replay_as_intensity_tracing(isolated_home: Path, tmp_path: Path) -> None:
    tyvo("simulate", "trace.bin", "--as", "intensity", "--channels", "0", "1", "--rates-hz", "1e6", "5e5",
         "--duration-ms", "120", cwd=tmp_path)
    replayed = tyvo("replay", "trace.bin", "--as", "intensity", "--bin-width-us", "1000", "--acquisition-ms", "100",
                    cwd=tmp_path).stdout.splitlines()
    assert replayed[0].endswith("as intensity of channels [0, 1]: 0.100 s of card time")
    files = dict(line.split(": ", 1) for line in replayed[2:])
    data = open_file(files["data file"])
    assert data.counts.shape == (100, 2)
    totals = data.counts.sum(axis=0)
    assert replayed[1].startswith(f"in the data file: ch0 {totals[0]:,} photons, ")
    assert f"ch1 {totals[1]:,} photons, " in replayed[1]
    tyvo("plot", files["data file"], "-o", "trace.png", cwd=tmp_path)
    assert (tmp_path / "trace.png").stat().st_size > 10_000


CALIBRATION = {"bin_width_micros": 1000, "calibrations": [[[0.1, 0.9]]], "channels": [0], "curves": [[1] * 256],
               "harmonics": 1, "laser_period_ns": 12.5, "tau_ns": 2.5}
REPLAYS = [
    # (what, simulate options, replay options, the card time of the bins closed): each replay ends with its
    # recording, after the last bin closed and before the next live message was due
    ("with a reference file, live every 600 ms", ["--channels", "0", "--duration-ms", "190"],
     ["--bin-width-us", "20000", "--reference-file", "calibration.json"], 0.180),
    ("two channels, live every 100 ms", ["--channels", "0", "1", "--duration-ms", "160"],
     ["--bin-width-us", "50000"], 0.150),
]


@pytest.mark.parametrize(("simulated", "replayed", "seconds"), [case[1:] for case in REPLAYS],
                         ids=[c[0] for c in REPLAYS])
def test_replay_reports_what_the_data_file_holds(isolated_home: Path, tmp_path: Path, simulated: list[str],
                                                 replayed: list[str], seconds: float) -> None:
    (tmp_path / "calibration.json").write_text(json.dumps(CALIBRATION), encoding="utf-8")
    tyvo("simulate", "sample.bin", *simulated, cwd=tmp_path)
    lines = tyvo("replay", "sample.bin", *replayed, cwd=tmp_path).stdout.splitlines()
    data = open_file(dict(line.split(": ", 1) for line in lines[2:])["data file"])
    assert len(data.records) * data.header["bin_width_micros"] == seconds * 1e6
    assert lines[0].rsplit(": ", 1)[1] == f"{seconds:.3f} s of card time"
    totals = data.histograms.sum(axis=(0, 2))
    assert totals.min() > 0.9e6 * seconds  # 1e6 photons per second and channel
    assert lines[1].startswith("in the data file: ")
    for channel, total in zip(data.channels, totals):
        assert f"ch{channel} {total:,} photons, {_common._rate_text(total / seconds)}" in lines[1]


def _with_header(magic: bytes, header: dict[str, Any], records: bytes = b"") -> bytes:
    text = json.dumps(header).encode()
    return magic + struct.pack("<I", len(text)) + text + records


PHASOR_RECORDS = np.array([(1e8, 0, 1, 0.5, 0.4)], dtype=files.PHASOR_RECORD).tobytes()
INTENSITY_RECORDS = np.array([(1e6, (3, 4))], dtype=files.intensity_record(2)).tobytes()
INTENSITY = {"channels": [0, 1], "bin_width_micros": 1000, "acquisition_time_millis": None, "laser_period_ns": 25.0}
TAGGER_RECORDS = np.array([(0, 0.0, 12.45), (76, 0.0, 24.9)], dtype=card_words.SPECTROSCOPY_TAG_RECORD).tobytes()
FCS_CURVES = b'{"lag_index": [0, 1], "g2_correlations": [[[0, 1], [[0.5, 0.25]]]]}'

TAMPERED = [
    # (what, command and options, file, its content or None for a named pipe, what the message says)
    ("phasors with a laser period of 0", ("inspect",), "phasors.bin",
     _with_header(b"SPF1", {"channels": [0], "laser_period_ns": 0.0}, PHASOR_RECORDS),
     "the laser period 0.0 ns is not positive, so lifetimes are unknown"),
    ("phasors with a laser period of 0", ("plot", "-o", "out.png"), "phasors.bin",
     _with_header(b"SPF1", {"channels": [0], "laser_period_ns": 0.0}, PHASOR_RECORDS), "the laser period 0.0 ns"),
    ("intensity bin width of 0", ("inspect",), "data.bin",
     _with_header(b"IT02", dict(INTENSITY, bin_width_micros=0), INTENSITY_RECORDS),
     'header "bin_width_micros" is 0, not a positive whole number'),
    ("intensity bin width as text", ("plot", "-o", "out.png"), "data.bin",
     _with_header(b"IT02", dict(INTENSITY, bin_width_micros="1000"), INTENSITY_RECORDS),
     'header "bin_width_micros" is "1000"'),
    ("channel 300", ("inspect",), "tagger.bin",
     _with_header(b"STT1", {"channels": [0, 300], "laser_period_ns": 12.5}, TAGGER_RECORDS),
     'header "channels" is [0, 300]'),
    ("laser period as an object", ("plot", "-o", "out.png"), "tagger.bin",
     _with_header(b"STT1", {"channels": [0], "laser_period_ns": {"ns": 12.5}}, TAGGER_RECORDS),
     'header "laser_period_ns" is {"ns": 12.5}, not a number or null'),
    ("laser period as a list", ("convert", "--to", "csv"), "data.bin",
     _with_header(b"SP01", {"channels": [0], "bin_width_micros": 10, "laser_period_ns": [12.5]}),
     'header "laser_period_ns" is [12.5]'),
    ("lag of 1e999", ("convert", "--to", "csv"), "calc.json", b'{"lag_index": [0, 1e999], "g2_correlations": []}',
     "content holds a number out of range (1e999 is beyond a 64-bit float)"),
    ("nested 1,000 deep", ("inspect",), "calc.json",
     b'{"lag_index": ' + b"[" * 1000 + b"]" * 1000 + b', "g2_correlations": []}',
     "content is nested more than 16 levels deep"),
    ("FCS bin width of null", ("plot", "-o", "out.png"), "fcs.bin",
     _with_header(b"FCS1", {"bin_width": None}) + struct.pack("<I", len(FCS_CURVES)) + FCS_CURVES,
     'header "bin_width" is null, not a positive whole number'),
    ("named pipe", ("inspect",), "pipe.bin", None, "a named pipe, not a file"),
]


@pytest.mark.parametrize(("command", "name", "content", "message"), [case[1:] for case in TAMPERED],
                         ids=[f"{case[1][0]} {case[0]}" for case in TAMPERED])
def test_tampered_files_are_one_line_and_a_failure_status(tmp_path: Path, request: pytest.FixtureRequest,
                                                          command: tuple[str, ...], name: str, content: Optional[bytes],
                                                          message: str) -> None:
    path = tmp_path / name
    if content is None:
        pipe = NamedPipe(tmp_path, name)  # no writer ever comes: opening it would wait for ever
        request.addfinalizer(pipe.close)
        path = Path(pipe.path)
    else:
        path.write_bytes(content)
    done = tyvo(command[0], path, *command[1:], cwd=tmp_path, check=False)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1
    assert "Traceback" not in done.stderr
    assert done.stderr.startswith(f"tyvo {command[0]}: error: {path}: ")
    assert message in done.stderr
    assert not (tmp_path / "out.png").exists()
    assert not path.with_suffix(".csv").exists()


def test_an_unforeseen_failure_on_a_file_is_one_line_unless_debugging(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                                      capsys: pytest.CaptureFixture[str]) -> None:
    def broken(args: argparse.Namespace) -> int:
        raise ZeroDivisionError("float division by zero")

    monkeypatch.setattr(_inspect, "inspect", broken)
    monkeypatch.delenv("TYVO_DEBUG", raising=False)
    assert cli.main(["inspect", str(tmp_path / "any.bin")]) == 1
    assert capsys.readouterr().err == (f"tyvo inspect: error: {tmp_path / 'any.bin'}: cannot be read "
                                       f"(ZeroDivisionError: float division by zero; TYVO_DEBUG=1 shows where)\n")
    monkeypatch.setenv("TYVO_DEBUG", "1")
    with pytest.raises(ZeroDivisionError):
        cli.main(["inspect", str(tmp_path / "any.bin")])


UNFORESEEN = [
    # (what, the failure of input b.bin, what its line says after the file's name)
    ("a bug", TypeError("'NoneType' object is not subscriptable"),
     "cannot be read (TypeError: 'NoneType' object is not subscriptable; TYVO_DEBUG=1 shows where)"),
    ("a bug, its message in two lines", IndexError("index 3 is out of bounds\nfor axis 0"),
     "cannot be read (IndexError: index 3 is out of bounds for axis 0; TYVO_DEBUG=1 shows where)"),
    ("out of memory", MemoryError(), "out of memory"),
    ("out of memory in numpy", MemoryError("Unable to allocate 8.00 GiB for an array"),
     "out of memory (Unable to allocate 8.00 GiB for an array)"),
]


@pytest.mark.parametrize("inputs", [["b.bin"], ["a.bin", "b.bin", "c.bin"]], ids=["one input", "three inputs"])
@pytest.mark.parametrize(("error", "reason"), [case[1:] for case in UNFORESEEN], ids=[case[0] for case in UNFORESEEN])
def test_a_failing_input_is_reported_and_the_others_still_run(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                              capsys: pytest.CaptureFixture[str], inputs: list[str],
                                                              error: BaseException, reason: str) -> None:
    for name in inputs:
        (tmp_path / name).write_bytes(_with_header(b"IT02", INTENSITY, INTENSITY_RECORDS))
    opened = open_file

    def failing(path: Any, *args: Any, **kwargs: Any) -> StoredFile:
        if os.path.basename(path) == "b.bin":
            raise error
        return opened(path, *args, **kwargs)

    monkeypatch.setattr(_common, "open_file", failing)
    monkeypatch.delenv("TYVO_DEBUG", raising=False)
    assert cli.main(["inspect", *(str(tmp_path / name) for name in inputs)]) == 1
    done = capsys.readouterr()
    assert done.err == f"tyvo inspect: error: {tmp_path / 'b.bin'}: {reason}\n"
    # The inputs after the failing one are still inspected.
    assert [line for line in done.out.splitlines() if line.endswith(".bin")] == \
        [str(tmp_path / name) for name in inputs if name != "b.bin"]
    if not isinstance(error, MemoryError):  # a bug: TYVO_DEBUG=1 shows where, whichever input met it
        monkeypatch.setenv("TYVO_DEBUG", "1")
        with pytest.raises(type(error)):
            cli.main(["inspect", *(str(tmp_path / name) for name in inputs)])


@pytest.mark.skipif(os.name == "nt", reason="Windows names files in UTF-16: every name decodes")
def test_a_file_name_that_is_not_utf8_prints_readably_and_plots(isolated_home: Path, tmp_path: Path) -> None:
    name = os.fsdecode(b"\xff-trace.bin")  # Python carries the byte 0xff as the lone surrogate U+DCFF
    try:
        (tmp_path / name).write_bytes(_with_header(b"IT02", INTENSITY, INTENSITY_RECORDS))
    except (OSError, UnicodeEncodeError):
        pytest.skip("the file system takes only UTF-8 names")
    shown = str(tmp_path / "\\xff-trace.bin")
    inspected = tyvo("inspect", tmp_path / name, cwd=tmp_path).stdout
    assert inspected.splitlines()[0] == shown
    plotted = tyvo("plot", tmp_path / name, cwd=tmp_path)
    assert plotted.stdout == str(tmp_path / "\\xff-trace.png") + "\n"
    assert not plotted.stderr
    assert (tmp_path / os.fsdecode(b"\xff-trace.png")).read_bytes()[:4] == b"\x89PNG"
    # A failure names its input as readably.
    failed = tyvo("convert", tmp_path / name, tmp_path / os.fsdecode(b"\xfe.bin"), "--to", "csv", cwd=tmp_path,
                  check=False)
    assert failed.returncode == 1
    assert failed.stdout == str(tmp_path / "\\xff-trace.csv") + "\n"
    missing = tmp_path / "\\xfe.bin"
    assert failed.stderr.endswith(f"\ntyvo convert: error: {missing}: No such file or directory\n")
    # The module opens recordings by UTF-8 names only: the replay links the recording under one.
    recording = tmp_path / os.fsdecode(b"\xfc.bin")
    assert tyvo("simulate", recording, "--duration-ms", "30", cwd=tmp_path).stdout.startswith(
        str(tmp_path / "\\xfc.bin: "))
    replayed = tyvo("replay", recording, "--bin-width-us", "10000", cwd=tmp_path).stdout.splitlines()
    # The last 10 ms bin stays open: the recording holds no word past it.
    shown_recording = tmp_path.resolve() / "\\xfc.bin"
    assert replayed[0] == f"replayed {shown_recording} as spectroscopy of channels [0]: 0.020 s of card time"


CHANNEL_FORMS = [["0", "1"], ["0,1"], ["0,", "1"], ["0, 1"], ["0", ",1"]]
CHANNEL_OPTIONS = [
    # (command line, "{}" where the channel list goes, the attribute that receives it)
    (["simulate", "out.bin", "--channels", "{}", "--dual"], "channels"),
    (["replay", "--channels", "{}", "recording.bin"], "channels"),
    (["inspect", "--channels", "{}", "a.bin", "b.bin"], "channels"),
    (["convert", "a.bin", "b.bin", "--to", "photon-hdf5", "--donor", "{}", "--acceptor", "2"], "donor"),
    (["convert", "--spectral-ch", "{}", "a.bin", "b.bin", "--to", "photon-hdf5"], "spectral_ch"),
]


@pytest.mark.parametrize(("words", "attribute"), CHANNEL_OPTIONS, ids=[case[0][0] + " " + case[1] for case in
                                                                   CHANNEL_OPTIONS])
@pytest.mark.parametrize("form", CHANNEL_FORMS, ids=" ".join)
def test_channel_lists_read_alike_everywhere(words: list[str], attribute: str, form: list[str]) -> None:
    at = words.index("{}")
    args = cli.build_parser().parse_args(words[:at] + form + words[at + 1:])
    assert getattr(args, attribute) in ([0, 1], [[0, 1]])
    # The words after the list that are not channel numbers stay the command's files.
    if hasattr(args, "files"):
        assert [path.name for path in args.files] == ["a.bin", "b.bin"]


def test_output_a_code_page_cannot_carry_is_escaped(acquired_files: "AcquiredFiles", tmp_path: Path) -> None:
    done = tyvo("inspect", acquired_files.fcs_text, cwd=tmp_path, encoding="cp1252")
    assert "channel b delayed by \\u03c4" in done.stdout


def test_several_files_each_in_turn(acquired_files: "AcquiredFiles", tmp_path: Path) -> None:
    # The three FCS files of one run: the binary and the text export share their stem.
    files = [acquired_files.fcs_export, acquired_files.fcs_text, acquired_files.fcs_calculation]
    inspected = tyvo("inspect", *files, cwd=tmp_path).stdout
    assert [line for line in inspected.splitlines() if not line.startswith(" ")] == \
        [str(files[0]), "", str(files[1]), "", str(files[2])]
    assert inspected.count("lags: 307, 0 ns to 600 s (0 to 60,000,000 bins of 10 µs)") == 3
    assert inspected.count("lags at or past the end of") == 3
    assert "channel b delayed by τ" in inspected

    for command, output, made in [
        (("convert", "--to", "csv"), "out/{name}.csv", [f"out/{path.name}.csv" for path in files]),
        (("convert", "--to", "csv"), "csv/", None),  # fcs_<time>.bin and .txt would share one name
        (("convert", "--to", "csv"), "one.csv", None),  # one file for three inputs
        (("plot",), "{stem}-{name}.svg", [f"{path.stem}-{path.name}.svg" for path in files]),
    ]:
        done = tyvo(*command, *files, "-o", output, cwd=tmp_path, check=made is not None)
        if made is None:
            assert done.returncode == 1
            assert done.stderr.count("\n") == 1
            assert not done.stdout
            assert ("would both be written" if output == "csv/" else "names one file for 3 inputs") in done.stderr
            continue
        assert [written(line, tmp_path) for line in done.stdout.splitlines()] == [tmp_path / m for m in made]
        assert all((tmp_path / m).stat().st_size > 1000 for m in made)

    # A failing input is reported in its line; the others are still done, and the status tells.
    done = tyvo("convert", tmp_path / "missing.json", files[2], "--to", "csv", "-o", "late/", cwd=tmp_path,
                check=False)
    assert done.returncode == 1
    assert "missing.json: No such file or directory" in done.stderr
    assert done.stderr.count("tyvo convert: error: ") == 1
    assert (tmp_path / "late" / (files[2].stem + ".csv")).is_file()


def _small_scan(path: Path, seed: int = 1) -> Path:
    from tyvo_tools.simulate import ScanPlan, write_scan_recording

    write_scan_recording(path, ScanPlan(frames=1, lines=8, pixels=8, seed=seed))
    return path


def _calibration_file(path: Path, channels: Sequence[int] = (0,), tau_ns: float = 2.5) -> Path:
    from tyvo_tools.phasor import write_calibration

    curves = [[1000 - 3 * i for i in range(256)] for _ in channels]
    return write_calibration(path, bin_width_micros=1000, calibrations=[[[0.1, 0.9]] for _ in channels],
                             channels=list(channels), curves=curves, harmonics=1, laser_period_ns=12.5, tau_ns=tau_ns)


def _contents(folder: Path) -> dict[Path, bytes]:
    return {path.relative_to(folder): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize("args", [
    ("image", "scan.bin", "-o", "scan.bin"),
    ("image", "scan.bin", "-o", "{name}"),
    ("image", "scan.bin", "-o", "sub/../scan.bin"),
    ("image", "scan.bin", "-o", "link.ome.tif"),                              # a symlink to the recording
    ("image", "scan.bin", "-o", "hard.ome.tif"),                              # a hard link to it
    ("image", "scan.bin", "-o", "scan.bin.json"),                             # its description
    ("image", "scan.phasor.ome.tif", "-o", "scan.ome.tif"),                   # the phasor file beside the image
    ("image", "scan.bin", "--calibration", "reference.json", "-o", "reference.json"),
    ("image", "scan.bin", "other.bin", "-o", "{stem}.bin"),                   # one input over another
    ("calibrate", "reference.json", "-o", "reference.json"),
    ("calibrate", "reference.json", "-o", "link-to-reference.json"),
    ("calibrate", "data.bin", "-o", "data.bin"),
    ("calibrate", "again.whole-reference.calibration.json"),                   # its default output is itself
    ("convert", "scan.bin", "--to", "photon-hdf5", "-o", "link.ome.tif"),
    ("correlate", "data.bin", "-o", "data.bin"),
], ids=" ".join)
def test_no_command_writes_over_a_file_it_reads(acquired_files: "AcquiredFiles", tmp_path: Path,
                                                monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
                                                args: tuple[str, ...]) -> None:
    pytest.importorskip("tifffile")
    import shutil

    monkeypatch.chdir(tmp_path)
    _small_scan(tmp_path / "scan.bin")
    _small_scan(tmp_path / "other.bin", seed=2)
    _small_scan(tmp_path / "scan.phasor.ome.tif")  # a recording named like a phasor file
    (tmp_path / "sub").mkdir()
    _calibration_file(tmp_path / "reference.json")
    _calibration_file(tmp_path / "again.whole-reference.calibration.json")
    shutil.copyfile(acquired_files.reference.result.data_file, tmp_path / "data.bin")
    try:
        (tmp_path / "link.ome.tif").symlink_to(tmp_path / "scan.bin")
        (tmp_path / "link-to-reference.json").symlink_to(tmp_path / "reference.json")
        os.link(tmp_path / "scan.bin", tmp_path / "hard.ome.tif")
        # wine makes links it does not report as the same file afterwards
        linked = all(os.path.samefile(tmp_path / link, tmp_path / target) for link, target in
                     [("link.ome.tif", "scan.bin"), ("link-to-reference.json", "reference.json"),
                      ("hard.ome.tif", "scan.bin")])
    except (OSError, NotImplementedError):  # Windows without the right to make links
        linked = False
    if not linked and ("link" in " ".join(args) or "hard.ome.tif" in args):
        pytest.skip("no symlinks or hard links here")
    before = _contents(tmp_path)

    assert cli.main(list(args)) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1, error
    assert "writing it would destroy it" in error, error
    assert _contents(tmp_path) == before  # nothing written, nothing lost


def _suggested(error: str) -> list[str]:
    """The -o that a clash message suggests, as command-line words (none: no -o)."""
    suggestion = error.rsplit("e.g. ", 1)[1].strip()
    return [] if suggestion.startswith("leave out -o") else ["-o", suggestion[4:-1]]


@pytest.mark.parametrize(("names", "output"), [
    (("one/curves.json", "two/curves.json"), "out/"),   # one name in two folders
    (("curves.json", "curves.txt"), None),              # one stem beside each other
])
def test_a_clash_suggests_outputs_that_do_not_clash(acquired_files: "AcquiredFiles", tmp_path: Path,
                                                    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
                                                    names: tuple[str, ...], output: Optional[str]) -> None:
    import shutil

    monkeypatch.chdir(tmp_path)
    sources = {".json": acquired_files.fcs_calculation, ".txt": acquired_files.fcs_text}
    for name in names:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        shutil.copyfile(sources[Path(name).suffix], tmp_path / name)
    command = ["convert", *names, "--to", "csv"]
    assert cli.main(command + (["-o", output] if output else [])) == 1
    error = capsys.readouterr().err
    assert "would both be written to" in error, error
    assert "e.g. " in error, error
    assert cli.main(command + _suggested(error)) == 0
    assert len(capsys.readouterr().out.splitlines()) == 2


def test_a_full_disk_leaves_the_previous_image_and_its_phasor_file(tmp_path: Path, small_disk: Path,
                                                                   capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tifffile")
    from disk_space import fill_up

    first, second = _small_scan(tmp_path / "first.bin"), _small_scan(tmp_path / "second.bin", seed=2)
    image, phasors = small_disk / "scan.ome.tif", small_disk / "scan.phasor.ome.tif"
    assert cli.main(["image", str(first), "-o", str(image)]) == 0
    before = _contents(small_disk)
    fill_up(small_disk)
    assert cli.main(["image", str(second), "-o", str(image)]) == 1
    assert "No space left on device" in capsys.readouterr().err
    (small_disk / "filler").unlink()
    assert _contents(small_disk) == before
    assert {image, phasors} == set(small_disk.iterdir())


def test_an_image_and_its_phasor_file_are_replaced_together(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                            capsys: pytest.CaptureFixture[str]) -> None:
    """A phasor file that fails to be written leaves the previous image too: never a phasor file of another
    image beside it."""
    tifffile = pytest.importorskip("tifffile")

    first, second = _small_scan(tmp_path / "first.bin"), _small_scan(tmp_path / "second.bin", seed=2)
    out = tmp_path / "out"
    assert cli.main(["image", str(first), "-o", str(out / "scan.ome.tif")]) == 0
    before = _contents(out)
    write = tifffile.TiffWriter.write

    def full_at_the_phasors(self: Any, data: Any, *args: Any, metadata: Optional[dict[str, Any]] = None,
                            **kwargs: Any) -> Any:
        if (metadata or {}).get("Name") == "Phasor mean":
            raise OSError(28, "No space left on device")
        return write(self, data, *args, metadata=metadata, **kwargs)

    monkeypatch.setattr(tifffile.TiffWriter, "write", full_at_the_phasors)
    assert cli.main(["image", str(second), "-o", str(out / "scan.ome.tif")]) == 1
    assert "No space left on device" in capsys.readouterr().err
    assert _contents(out) == before


def test_a_calibration_of_other_channels_is_applied_with_a_warning(tmp_path: Path,
                                                                   capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tifffile")
    scan = _small_scan(tmp_path / "scan.bin")  # channel 0
    for channels, warned in (((0,), False), ((3,), True)):
        reference = _calibration_file(tmp_path / f"reference{channels[0]}.json", channels)
        assert cli.main(["image", str(scan), "--calibration", str(reference)]) == 0
        printed = capsys.readouterr()
        assert "(uncalibrated)" not in printed.out  # applied by position all the same
        warning = f"tyvo image: warning: {reference}: the calibration was taken on channels [3], but {scan} " \
                  f"holds channels [0]"
        assert (warning in printed.err) == warned, printed.err
