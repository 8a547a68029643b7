"""The `tyvo` command as a scientist runs it: each command in a process of its own."""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from named_pipes import NamedPipe
from pathlib import Path

from tyvo_tools import cli
from tyvo_tools import file_layouts as kinds
from tyvo_tools.readers import open_file

COMMANDS = ("simulate", "replay", "inspect", "convert", "plot")


def tyvo(*args, cwd, check=True, encoding="utf-8"):
    # UTF-8 unless a test asks for another: a Windows pipe's default code page has no τ.
    done = subprocess.run([sys.executable, "-m", "tyvo_tools", *map(str, args)], cwd=cwd, capture_output=True,
                          encoding=encoding, env=dict(os.environ, PYTHONIOENCODING=encoding), timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def written(done, cwd):
    """The file a command reports it wrote (or a line it printed), as an absolute path."""
    text = done if isinstance(done, str) else done.stdout
    return (cwd / text.strip()).resolve()  # joining keeps an absolute path as it is


def test_help_lists_every_command(tmp_path):
    listed = tyvo("--help", cwd=tmp_path).stdout
    assert all(command in listed for command in COMMANDS)


def test_simulate_replay_and_inspect(isolated_home, tmp_path):
    work = tmp_path / "session"
    work.mkdir()
    work = work.resolve()
    simulated = tyvo("simulate", "sample.bin", "--channels", "0", "1", "--dual", "--rates-hz", "2e6", "1e6",
                     "--lifetimes-ns", "2.5", "4", "--duration-ms", "250", "--markers", "L=1000", cwd=work)
    assert "sample.bin: " in simulated.stdout and "dual 80 layout" in simulated.stdout
    description = json.loads((work / "sample.bin.json").read_text(encoding="utf-8"))
    assert description["channels"] == [0, 1] and description["frequency_mhz"] == 80.0 and description["dual"]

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
    assert lines[1] == f"delivered live: ch0 {totals[0]:,} photons, 2.00 Mcps ch1 {totals[1]:,} photons, " \
                       f"{lines[1].rsplit(', ', 1)[1]}"
    assert lines[1].endswith(("1.00 Mcps", "999 kcps"))

    inspected = tyvo("inspect", files["data file"], cwd=work).stdout
    assert "spectroscopy data (SP01)" in inspected and "records: 4" in inspected and "time: 200 ms" in inspected
    assert f"channel 0: {totals[0]:,} photons" in inspected and f"channel 1: {totals[1]:,} photons" in inspected

    raw = tyvo("inspect", "sample.bin", cwd=work).stdout
    assert "decoded as spectroscopy (dual layout, period 12.5 ns)" in raw and "marker L: 250" in raw
    tagger = tyvo("inspect", files["time-tagger file"], cwd=work).stdout
    assert f"channel 1: {totals[1]:,} photons" in tagger and "marker L: 201" in tagger  # 0 ms to 200 ms

    # Converted and plotted from the files the replay wrote.
    tyvo("convert", files["data file"], "--to", "csv", "-o", "decays.csv", cwd=work)
    table = np.loadtxt(work / "decays.csv", delimiter=",", skiprows=1)
    assert table.shape == (256, 4) and table[:, 2:].sum(axis=0).tolist() == totals.tolist()
    assert written(tyvo("plot", files["data file"], "-o", "decays.png", cwd=work), work) == work / "decays.png"
    assert (work / "decays.png").read_bytes()[:4] == b"\x89PNG"


def test_convert_to_photon_hdf5(isolated_home, tmp_path):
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


@pytest.mark.parametrize("args, message", [
    (("inspect", "missing.bin"), "No such file or directory"),
    (("inspect", "bad.json"), "content is not JSON"),
    (("plot", "bad.json", "-o", "out.png"), "content is not JSON"),
    (("replay", "words.bin"), "does not name its channels; give them (--channels"),
    (("replay", "words.bin", "--channels", "0"), "needs the laser frequency (--frequency-mhz"),
    (("simulate", "x.bin", "--rates-hz", "1", "2"), "--rates-hz: give one value, or one per channel (1)"),
])
def test_errors_are_one_line_and_a_failure_status(tmp_path, args, message):
    (tmp_path / "bad.json").write_text("{", encoding="utf-8")
    (tmp_path / "words.bin").write_bytes(b"\0" * 8)
    done = tyvo(*args, cwd=tmp_path, check=False)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and message in done.stderr and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"tyvo {args[0]}: error: ")


def test_a_mistyped_command_line_gets_usage(tmp_path):
    done = tyvo("inspect", cwd=tmp_path, check=False)
    assert done.returncode == 2 and "usage: tyvo inspect" in done.stderr


def test_replay_as_intensity_tracing(isolated_home, tmp_path):
    tyvo("simulate", "trace.bin", "--as", "intensity", "--channels", "0", "1", "--rates-hz", "1e6", "5e5",
         "--duration-ms", "120", cwd=tmp_path)
    replayed = tyvo("replay", "trace.bin", "--as", "intensity", "--bin-width-us", "1000", "--acquisition-ms", "100",
                    cwd=tmp_path).stdout.splitlines()
    assert replayed[0].endswith("as intensity of channels [0, 1]: 0.100 s of card time")
    files = dict(line.split(": ", 1) for line in replayed[2:])
    data = open_file(files["data file"])
    assert data.counts.shape == (100, 2)
    totals = data.counts.sum(axis=0)
    assert replayed[1].startswith(f"delivered live: ch0 {totals[0]:,} photons, ")
    assert f"ch1 {totals[1]:,} photons, " in replayed[1]
    tyvo("plot", files["data file"], "-o", "trace.png", cwd=tmp_path)
    assert (tmp_path / "trace.png").stat().st_size > 10_000


def _with_header(magic, header, records=b""):
    text = json.dumps(header).encode()
    return magic + struct.pack("<I", len(text)) + text + records


PHASOR_RECORDS = np.array([(1e8, 0, 1, 0.5, 0.4)], dtype=kinds.PHASOR_RECORD).tobytes()
INTENSITY_RECORDS = np.array([(1e6, (3, 4))], dtype=kinds.intensity_record(2)).tobytes()
INTENSITY = {"channels": [0, 1], "bin_width_micros": 1000, "acquisition_time_millis": None, "laser_period_ns": 25.0}
TAGGER_RECORDS = np.array([(0, 0.0, 12.45), (76, 0.0, 24.9)], dtype=kinds.SPECTROSCOPY_TAG_RECORD).tobytes()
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


@pytest.mark.parametrize("command, name, content, message", [case[1:] for case in TAMPERED],
                         ids=[f"{case[1][0]} {case[0]}" for case in TAMPERED])
def test_tampered_files_are_one_line_and_a_failure_status(tmp_path, request, command, name, content, message):
    path = tmp_path / name
    if content is None:
        pipe = NamedPipe(tmp_path, name)  # no writer ever comes: opening it would wait for ever
        request.addfinalizer(pipe.close)
        path = Path(pipe.path)
    else:
        path.write_bytes(content)
    done = tyvo(command[0], path, *command[1:], cwd=tmp_path, check=False)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"tyvo {command[0]}: error: {path}: ") and message in done.stderr
    assert not (tmp_path / "out.png").exists() and not path.with_suffix(".csv").exists()


def test_an_unforeseen_failure_on_a_file_is_one_line_unless_debugging(tmp_path, monkeypatch, capsys):
    def broken(args):
        raise ZeroDivisionError("float division by zero")

    monkeypatch.setattr(cli, "inspect", broken)
    monkeypatch.delenv("TYVO_DEBUG", raising=False)
    assert cli.main(["inspect", str(tmp_path / "any.bin")]) == 1
    assert capsys.readouterr().err == (f"tyvo inspect: error: {tmp_path / 'any.bin'}: cannot be read "
                                       f"(ZeroDivisionError: float division by zero; TYVO_DEBUG=1 shows where)\n")
    monkeypatch.setenv("TYVO_DEBUG", "1")
    with pytest.raises(ZeroDivisionError):
        cli.main(["inspect", str(tmp_path / "any.bin")])


CHANNEL_FORMS = [["0", "1"], ["0,1"], ["0,", "1"], ["0, 1"], ["0", ",1"]]
CHANNEL_OPTIONS = [
    # (command line, "{}" where the channel list goes, the attribute that receives it)
    (["simulate", "out.bin", "--channels", "{}", "--dual"], "channels"),
    (["replay", "--channels", "{}", "recording.bin"], "channels"),
    (["inspect", "--channels", "{}", "a.bin", "b.bin"], "channels"),
    (["convert", "a.bin", "b.bin", "--to", "photon-hdf5", "--donor", "{}", "--acceptor", "2"], "donor"),
    (["convert", "--spectral-ch", "{}", "a.bin", "b.bin", "--to", "photon-hdf5"], "spectral_ch"),
]


@pytest.mark.parametrize("words, attribute", CHANNEL_OPTIONS, ids=[case[0][0] + " " + case[1] for case in
                                                                   CHANNEL_OPTIONS])
@pytest.mark.parametrize("form", CHANNEL_FORMS, ids=" ".join)
def test_channel_lists_read_alike_everywhere(words, attribute, form):
    at = words.index("{}")
    args = cli.build_parser().parse_args(words[:at] + form + words[at + 1:])
    assert getattr(args, attribute) in ([0, 1], [[0, 1]])
    # The words after the list that are not channel numbers stay the command's files.
    if hasattr(args, "files"):
        assert [path.name for path in args.files] == ["a.bin", "b.bin"]


def test_output_a_code_page_cannot_carry_is_escaped(acquired_files, tmp_path):
    done = tyvo("inspect", acquired_files.fcs_text, cwd=tmp_path, encoding="cp1252")
    assert "channel b delayed by \\u03c4" in done.stdout


def test_several_files_each_in_turn(acquired_files, tmp_path):
    # The three FCS files of one run: the binary and the text export share their stem.
    files = [acquired_files.fcs_export, acquired_files.fcs_text, acquired_files.fcs_calculation]
    inspected = tyvo("inspect", *files, cwd=tmp_path).stdout
    assert [line for line in inspected.splitlines() if not line.startswith(" ")] == \
        [str(files[0]), "", str(files[1]), "", str(files[2])]
    assert inspected.count("lags: 307, 0 ns to 600 s (0 to 60,000,000 bins of 10 µs)") == 3
    assert inspected.count("lags at or past the end of") == 3 and "channel b delayed by τ" in inspected

    for command, output, made in [
        (("convert", "--to", "csv"), "out/{name}.csv", [f"out/{path.name}.csv" for path in files]),
        (("convert", "--to", "csv"), "csv/", None),  # fcs_<time>.bin and .txt would share one name
        (("convert", "--to", "csv"), "one.csv", None),  # one file for three inputs
        (("plot",), "{stem}-{name}.svg", [f"{path.stem}-{path.name}.svg" for path in files]),
    ]:
        done = tyvo(*command, *files, "-o", output, cwd=tmp_path, check=made is not None)
        if made is None:
            assert done.returncode == 1 and done.stderr.count("\n") == 1 and not done.stdout
            assert ("would both be written" if output == "csv/" else "names one file for 3 inputs") in done.stderr
            continue
        assert [written(line, tmp_path) for line in done.stdout.splitlines()] == [tmp_path / m for m in made]
        assert all((tmp_path / m).stat().st_size > 1000 for m in made)

    # A failing input is reported in its line; the others are still done, and the status tells.
    done = tyvo("convert", tmp_path / "missing.json", files[2], "--to", "csv", "-o", "late/", cwd=tmp_path,
                check=False)
    assert done.returncode == 1 and "missing.json: No such file or directory" in done.stderr
    assert done.stderr.count("tyvo convert: error: ") == 1 and (tmp_path / "late" / (files[2].stem + ".csv")).is_file()
