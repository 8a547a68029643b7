"""The setup detections replayed from recordings of the detection firmwares' words."""
import contextlib
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tyvo_suite
from named_pipes import ON_WINDOWS

N_80MHZ = 81_919  # one word: 65,536 laser periods lasting N + 1 ticks of 10 ns
N_40MHZ = 163_839
SIMULATION_LINE = re.compile(r"\[FAKE\] |Fake content: ")


def bit(index):
    return 1 << index


def _read_from(descriptor, offset):
    """The bytes of the descriptor's file from `offset` on, without moving its own position."""
    if hasattr(os, "pread"):
        data = b""
        while chunk := os.pread(descriptor, 1 << 20, offset + len(data)):
            data += chunk
        return data
    # Windows: a handle of our own on the same file. Its name comes from the system, and the
    # capture file was opened to be deleted on close, so deletion must be shared too.
    import ctypes
    import msvcrt
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateFileW.restype = wintypes.HANDLE
    kernel32.CreateFileW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, wintypes.LPVOID,
                                     wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE]
    kernel32.GetFinalPathNameByHandleW.argtypes = [wintypes.HANDLE, wintypes.LPWSTR, wintypes.DWORD,
                                                   wintypes.DWORD]
    name = ctypes.create_unicode_buffer(32768)
    if not kernel32.GetFinalPathNameByHandleW(msvcrt.get_osfhandle(descriptor), name, len(name), 0):
        raise ctypes.WinError(ctypes.get_last_error())
    generic_read, share_all, open_existing = 0x80000000, 0x7, 3
    handle = kernel32.CreateFileW(name.value, generic_read, share_all, None, open_existing, 0, None)
    if handle in (None, wintypes.HANDLE(-1).value):
        raise ctypes.WinError(ctypes.get_last_error())
    with os.fdopen(msvcrt.open_osfhandle(handle, os.O_RDONLY), "rb") as file:
        file.seek(offset)
        return file.read()


class Console:
    """Standard output as the module writes it, read as it grows.

    Replay threads keep printing while a test reads. Emptying the capture on
    each read (readouterr) can lose or split a line written meanwhile, so the
    capture file behind descriptor 1 is only ever read, at our own offset.
    """

    def __init__(self):
        self.file_identity = None
        self.offset = 0
        self.pending = ""  # complete lines not yet handed out
        self.partial = b""  # a line still being written
        self.reader_ends = 0

    def take(self):
        descriptor = os.dup(1)
        try:
            status = os.fstat(descriptor)
            if (status.st_dev, status.st_ino) != self.file_identity:
                self.file_identity = (status.st_dev, status.st_ino)
                self.offset, self.partial = 0, b""
            data = _read_from(descriptor, self.offset)
            self.offset += len(data)
        finally:
            os.close(descriptor)
        complete, _, self.partial = (self.partial + data).rpartition(b"\n")
        if complete:
            text = complete.decode() + "\n"
            self.reader_ends += text.count("[FAKE] End of reader thread")
            self.pending += text

    def lines(self):
        """The detections' own lines since the last call, without the simulation's."""
        self.take()
        lines = [line for line in self.pending.splitlines() if not SIMULATION_LINE.match(line)]
        self.pending = ""
        return lines

    def wait_for_reader_ends(self, count):
        """Blocks until `count` simulated acquisitions have ended in all (their End is queued)."""
        deadline = time.monotonic() + 30.0
        self.take()
        while self.reader_ends < count:
            assert time.monotonic() < deadline, "the replay did not end within 30 s"
            time.sleep(0.01)
            self.take()


@pytest.fixture
def setup(isolated_home, tmp_path, monkeypatch, capfd):
    """Firmware folder with both detection firmwares; `record(words)` makes the next start replay them.

    capfd keeps descriptor 1 on one capture file for the whole test.
    """
    firmwares = tmp_path / "firmwares"
    firmwares.mkdir()
    for name in ("channels_detection.tyvo", "frequency_meter.tyvo"):
        (firmwares / name).write_bytes(b"\x00")
    monkeypatch.setenv("FIRMWARES_ROOT", str(firmwares))
    monkeypatch.setenv("FIRMWARES_URL", "https://127.0.0.1:1/")  # a missing firmware fails fast
    config = tmp_path / "fake.txt"

    class Setup:
        firmware_folder = firmwares

        @staticmethod
        def replay(path):
            config.write_text(str(path), encoding="utf-8")
            monkeypatch.setenv("TYVO_FAKE", str(config))

        @staticmethod
        def record(words):
            recording = tmp_path / "recording.bin"
            np.asarray(words, dtype="<u4").tofile(recording)
            Setup.replay(recording)
            return recording

    Setup.console = Console()
    Setup.console.lines()
    yield Setup
    tyvo_suite.request_stop()


@pytest.mark.parametrize(("words", "frequency_mhz", "period_line", "frequency_line"), [
    ([N_80MHZ] * 30, 80.0, "Laser period: 12.5ns", "Frequency: 80MHz"),
    ([N_40MHZ] * 30, 40.0, "Laser period: 25ns", "Frequency: 40MHz"),
    ([N_80MHZ | 0xFE00_0000] * 30, 80.0, "Laser period: 12.5ns", "Frequency: 80MHz"),
    ([0x1FF_FFFF] * 10 + [N_80MHZ] * 20, 80.0, "Laser period: 12.5ns", "Frequency: 80MHz"),
    ([N_80MHZ] * 30 + [0], 80.0, "Laser period: 12.5ns", "Frequency: 80MHz"),  # complete after 30
    ([0] * 10 + [N_80MHZ] * 10 + [N_40MHZ] * 10, 60.0, "Laser period: 16.666666666666668ns", "Frequency: 60MHz"),
    ([N_80MHZ] * 10, float("nan"), "Laser period: NaNns", "Frequency: NaNMHz"),
    ([N_80MHZ] * 4, 0.0, "Laser period: infns", "Frequency: 0MHz"),
    ([], 0.0, "Laser period: infns", "Frequency: 0MHz"),
])
def test_laser_frequency(setup, words, frequency_mhz, period_line, frequency_line):
    setup.record(words)
    measured = tyvo_suite.detect_laser_frequency()
    assert type(measured) is float
    assert measured == frequency_mhz or (np.isnan(measured) and np.isnan(frequency_mhz))
    lines = setup.console.lines()
    assert lines[:2] == [period_line, frequency_line]
    assert re.fullmatch(r"Elapsed time: \d+ms", lines[2])
    assert lines[3:] == ["End of experiment"]


def _complete_recording():
    # The first half is not looked at, whatever it holds; the analysis starts
    # from 0, not from the word before its half.
    words = np.full(1_000_000, 0xFFFF_FFFF, dtype=np.uint32)
    second = np.zeros(500_000, dtype=np.uint32)
    second[0] = bit(25) | bit(12) | bit(3)   # SMA channel 3; USB channel 0 and sync out rise
    second[1] = bit(28) | bit(30)            # SMA channel 0, SMA line; both USB inputs fall
    second[2] = bit(14) | bit(15)            # USB line and frame rise ...
    second[3:] = bit(14)                     # ... frame falls, line stays high: one toggle only
    words[500_000:] = second
    return words


def _beyond_a_million():
    words = np.zeros(1_000_008, dtype=np.uint32)
    words[1_000_000:] = 0xFFFF_FFFF  # after completion: never read
    return words


NOTHING = {"sma_channels": [], "usb_channels": [], "sma_frame": False, "usb_frame": False, "sma_line": False,
           "usb_line": False, "sma_pixel": False, "usb_pixel": False, "sma_laser_sync_in": False,
           "usb_laser_sync_in": False, "usb_laser_sync_out": False}


@pytest.mark.parametrize(("words", "expected"), [
    (_complete_recording(), dict(NOTHING, sma_channels=[3, 0], usb_channels=[0], sma_line=True, usb_frame=True,
                                 usb_laser_sync_out=True)),
    (_beyond_a_million(), NOTHING),
    ([bit(28)], dict(NOTHING, sma_channels=[0])),
    ([bit(12), 0], dict(NOTHING, usb_channels=[0])),
    ([bit(12)] * 9, NOTHING),
    ([bit(31) | bit(29) | bit(20), bit(13) | bit(4), 0], dict(NOTHING, sma_frame=True, sma_pixel=True,
                                                              sma_laser_sync_in=True, usb_pixel=True,
                                                              usb_laser_sync_in=True)),
    ([], NOTHING),  # no signal is still an answer
], ids=["complete", "beyond a million", "sma channel 0", "usb pulse", "usb held high", "flags", "empty"])
def test_channels_connections(setup, words, expected):
    setup.record(words)
    detected = tyvo_suite.detect_channels_connections()
    assert type(detected) is tyvo_suite.DetectedConnectionsOutput
    assert {name: getattr(detected, name) for name in expected} == expected

    def text(value):
        return "[" + ", ".join(map(str, value)) + "]" if isinstance(value, list) else str(value).lower()

    assert setup.console.lines() == [
        f"Detected SMA channels: {text(expected['sma_channels'])}",
        f"Detected USB channels: {text(expected['usb_channels'])}",
        f"Detected SMA pixel: {text(expected['sma_pixel'])}",
        f"Detected USB pixel: {text(expected['usb_pixel'])}",
        f"Detected SMA line: {text(expected['sma_line'])}",
        f"Detected USB line: {text(expected['usb_line'])}",
        f"Detected SMA frame: {text(expected['sma_frame'])}",
        f"Detected USB frame: {text(expected['usb_frame'])}",
        f"Detected USB Sync In: {text(expected['usb_laser_sync_in'])}",
        f"Detected USB Sync Out: {text(expected['usb_laser_sync_out'])}",
        f"Detected SMA Sync In: {text(expected['sma_laser_sync_in'])}",
        "End of experiment",
    ]


DETECTIONS = [tyvo_suite.detect_laser_frequency, tyvo_suite.detect_channels_connections]
FIRMWARE_NAMES = {tyvo_suite.detect_laser_frequency: "frequency_meter.tyvo",
                  tyvo_suite.detect_channels_connections: "channels_detection.tyvo"}


def _firmware_missing(setup, detection, monkeypatch, tmp_path):
    (setup.firmware_folder / FIRMWARE_NAMES[detection]).unlink()


def _no_simulation(setup, detection, monkeypatch, tmp_path):
    monkeypatch.delenv("TYVO_FAKE", raising=False)


def _simulation_file_missing(setup, detection, monkeypatch, tmp_path):
    monkeypatch.setenv("TYVO_FAKE", str(tmp_path / "no-such-config.txt"))


@pytest.mark.parametrize("detection", DETECTIONS)
@pytest.mark.parametrize(("arrange", "printed", "message"), [
    (_firmware_missing, "Error resolving firmware: NotDownloadable", "NotDownloadable"),
    (_no_simulation, "Error starting experiment: ZestError(CardNotFound)", "ZestError(CardNotFound)"),
    (_simulation_file_missing, "Error starting experiment: InternalError", "InternalError"),
])
def test_failed_start(setup, monkeypatch, tmp_path, detection, arrange, printed, message):
    setup.record([N_80MHZ] * 30)
    arrange(setup, detection, monkeypatch, tmp_path)
    with pytest.raises(RuntimeError) as raised:
        detection()
    assert str(raised.value) == message
    assert setup.console.lines()[-1] == printed


@pytest.mark.parametrize("detection", DETECTIONS)
def test_start_while_another_acquisition_runs(setup, named_pipe, detection):
    pipe = named_pipe
    setup.replay(pipe)
    firmware = setup.firmware_folder / "frequency_meter.tyvo"
    tyvo_suite.start_intensity_tracing([0], 1000, firmware_file=str(firmware))
    try:
        with pytest.raises(RuntimeError) as raised:
            detection()
        assert str(raised.value) == "ProcessAlreadyRunning"
        assert setup.console.lines()[-1] == "Error starting experiment: ProcessAlreadyRunning"
    finally:
        pipe.write_and_close()  # end of stream: the first acquisition ends by itself
        setup.console.wait_for_reader_ends(1)


def test_messages_left_in_the_queue_come_first(setup, tmp_path):
    # Each step starts its own replay; its messages stay queued for the next step.
    recording = setup.record([N_80MHZ] * 30)
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    setup.replay(empty)
    tyvo_suite.start_intensity_tracing([0], 1000, firmware_file=str(setup.firmware_folder / "frequency_meter.tyvo"))
    setup.console.wait_for_reader_ends(1)
    setup.console.lines()
    setup.replay(recording)

    steps = [
        # (detection, queue before the call, result or raised text, lines printed)
        (tyvo_suite.detect_laser_frequency, "End", 0.0, ["End of experiment"]),
        (tyvo_suite.detect_channels_connections, "LaserFrequency, End", "Unexpected message", []),
        (tyvo_suite.detect_channels_connections, "End, DetectedConnections, End", "No detected connections",
         ["End of experiment"]),
        (tyvo_suite.detect_laser_frequency, "DetectedConnections, End, DetectedConnections, End",
         "Unexpected message", []),
    ]
    for number, (detection, queued, outcome, lines) in enumerate(steps, start=2):
        if isinstance(outcome, str):
            with pytest.raises(RuntimeError) as raised:
                detection()
            assert str(raised.value) == outcome, queued
        else:
            assert detection() == outcome, queued
        setup.console.wait_for_reader_ends(number)
        assert setup.console.lines() == lines, queued


# Writes the stream into the pipe after a delay, from a process of its own.
LATE_FEEDER = "import sys, time; time.sleep(75); open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))"


def test_other_threads_run_while_a_detection_waits(setup, named_pipe):
    # The stream comes through a pipe fed by another Python thread: the
    # detection can only see its words if that thread runs meanwhile.
    pipe = named_pipe
    setup.replay(pipe)
    words = np.full(30, N_80MHZ, dtype="<u4").tobytes()

    def feed():
        with contextlib.suppress(BrokenPipeError):  # the acquisition already ended without these words
            pipe.write_and_close(words)

    # Were the interpreter lock kept, the feeder could not write, the
    # detection would give up after a minute and its stop would wait on the
    # FIFO for good; the late feeder then unblocks it, so the test fails
    # instead of hanging. (Only the process serving a Windows pipe writes to
    # it, and there a stop ends the wait by itself.)
    late_feeder = None
    if not ON_WINDOWS:
        late_feeder = subprocess.Popen([sys.executable, "-c", LATE_FEEDER, str(pipe), words.hex()])
    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        assert tyvo_suite.detect_laser_frequency() == 80.0
    finally:
        if late_feeder is not None:
            late_feeder.kill()
            late_feeder.wait()
        feeder.join()
