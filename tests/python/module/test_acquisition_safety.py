"""Acquisitions under misuse and faults: nothing already stored is lost, nothing hangs."""
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tyvo_suite as ts
from acquisition_items import items_until_end
from disk_space import fill_up
from named_pipes import ON_WINDOWS
from profile_home import replay_next, use_as_profile
from tyvo_tools.files import open_file

# Standard 40 MHz layout, as intensity tracing decodes: channel 0 is bit 18.
CHANNEL_0 = 1 << 18


def words_every(counts_apart, n, flags=CHANNEL_0):
    counts = np.arange(1, n + 1, dtype=np.int64) * counts_apart
    return ((counts & 0x1FFF) | flags).astype("<u4")


class Simulation:
    """Replays through the simulation switch, in a scratch profile."""

    def __init__(self, home, tmp_path, monkeypatch):
        self.home, self.tmp_path, self.monkeypatch = home, tmp_path, monkeypatch
        self.firmware = tmp_path / "fw.tyvo"
        self.firmware.write_bytes(b"\0\x09")

    @property
    def data_folder(self):
        return self.home / ".tyvo-suite" / "data"

    def use_profile(self, folder):
        """The module's files go below `folder` from now on."""
        self.home = use_as_profile(folder, self.monkeypatch)

    def replay(self, source):
        replay_next(source, self.tmp_path, self.monkeypatch)

    def intensity(self, **options):
        return ts.start_intensity_tracing([0], 1000, firmware_file=str(self.firmware), **options)

    def spectroscopy(self, **options):
        return ts.start_spectroscopy([0], 1000, 40.0, str(self.firmware), **options)


@pytest.fixture
def simulation(isolated_home, tmp_path, monkeypatch):
    """A test that leaves its acquisition running or items queued stops it itself (see conftest)."""
    return Simulation(isolated_home, tmp_path, monkeypatch)


def run_script(script, *args):
    """`script` in a Python process of its own, so that a hang fails the test instead of stopping the run."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))


def folder_contents(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}


def test_a_refused_start_touches_no_file(simulation, named_pipe):
    simulation.replay(named_pipe)
    running = simulation.spectroscopy(time_tagger=True)
    before = folder_contents(simulation.data_folder)
    for start in (lambda: simulation.spectroscopy(time_tagger=True),
                  lambda: simulation.intensity(write_data=True, time_tagger=True)):
        with pytest.raises(RuntimeError, match=r"^ProcessAlreadyRunning$"):
            start()
    assert folder_contents(simulation.data_folder) == before

    named_pipe.write_and_close(words_every(1000, 40000).tobytes())
    items_until_end()
    # The running acquisition's files are whole: magic and header, then every record.
    assert open_file(running.data_file).records.size > 0
    assert open_file(running.time_tagger_file).kind == "time_tagger_spectroscopy"


def test_starts_within_one_second_never_share_a_file(simulation):
    # Files named after this second and the next two stand where the next start's files would go.
    simulation.data_folder.mkdir(parents=True)
    now = time.time()
    stamps = [time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(now + s)) for s in range(3)]
    for stamp in stamps:
        (simulation.data_folder / f"intensity-tracing_{stamp}.bin").write_bytes(b"earlier")
        (simulation.data_folder / f"intensity-tracing_{stamp}_2.bin").write_bytes(b"earlier")
    simulation.replay(words_every(1000, 4000))
    result = simulation.intensity(write_data=True)
    items_until_end()
    name = Path(result.data_file).name
    assert name in {f"intensity-tracing_{stamp}_3.bin" for stamp in stamps}
    assert open_file(result.data_file).counts.sum() > 0
    assert all(content == b"earlier" for name, content in folder_contents(simulation.data_folder).items()
               if name != Path(result.data_file).name)


START_AT_AN_INSTANT = """
import json, sys, time
import tyvo_suite as ts
at, firmware, told = float(sys.argv[1]), sys.argv[2], sys.argv[3]
while time.time() < at:
    pass
result = ts.start_intensity_tracing([0], 1000, firmware_file=firmware, write_data=True, time_tagger=True)
while ("end",) not in ts.pull_from_queue():
    time.sleep(0.001)
ts.request_stop()
with open(told, "w", encoding="utf-8") as note:  # not through stdout, which the module prints to too
    note.write(json.dumps([result.data_file, result.time_tagger_file]))
"""

PAIRS_STARTING_TOGETHER = int(os.environ.get("TYVO_TEST_PAIRS", "12"))


def test_processes_starting_in_the_same_instant_never_share_a_file(simulation):
    import json

    simulation.replay(words_every(1000, 4000))
    seen = set()
    for _ in range(PAIRS_STARTING_TOGETHER):
        # Both wait for the same instant, a little after a second begins, so their names collide.
        now = time.time()
        at = float(int(now) + (1 if now % 1.0 < 0.6 else 2)) + 0.02
        notes = [simulation.tmp_path / f"started-{len(seen)}-{i}.json" for i in range(2)]
        pair = [subprocess.Popen([sys.executable, "-c", START_AT_AN_INSTANT, str(at), str(simulation.firmware),
                                  str(note)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ))
                for note in notes]
        for process, note in zip(pair, notes):
            _, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
            files = json.loads(note.read_text(encoding="utf-8"))
            assert not seen & set(files), "a file was handed out twice"
            seen |= set(files)
    # Every file is whole and holds its own acquisition's photons.
    for name in seen:
        stored = open_file(name)
        if stored.kind == "intensity":
            assert stored.counts.sum() > 0, name
        else:
            assert stored.kind == "time_tagger_intensity", name
            assert stored.records.size == 4000, name


@pytest.mark.parametrize(("why", "prepare", "start", "message"), [
    ("firmware not found", lambda sim: sim.firmware.unlink(),
     lambda sim: sim.spectroscopy(time_tagger=True, write_bin=True), "NotDownloadable"),
    ("firmware not found", lambda sim: sim.firmware.unlink(),
     lambda sim: sim.intensity(write_data=True, time_tagger=True, write_bin=True), "NotDownloadable"),
    ("no card", lambda sim: sim.monkeypatch.delenv("TYVO_FAKE"),
     lambda sim: sim.intensity(write_data=True, time_tagger=True, write_bin=True), None),
    ("missing reference file", lambda sim: None,
     lambda sim: sim.spectroscopy(time_tagger=True, reference_file=str(sim.tmp_path / "none.json")),
     "REFERENCE_FILE_NOT_FOUND"),
])
def test_a_failed_start_removes_the_files_it_created(simulation, why, prepare, start, message):
    simulation.replay(words_every(1000, 4000))
    prepare(simulation)
    with pytest.raises(Exception, match=message):
        start(simulation)
    # Left behind, empty files would be the newest of their kind for every "newest file" look-up.
    left = [os.path.join(d, f) for d, _, files in os.walk(simulation.home / ".tyvo-suite") for f in files]
    assert left == [], why


STILL_WRITING = """
import sys, time
import tyvo_suite as ts
firmware, told = sys.argv[1], sys.argv[2]
result = ts.start_intensity_tracing([0], 1000, firmware_file=firmware, write_data=True)
with open(told + ".part", "w", encoding="utf-8") as note:  # not through stdout, which the module prints to too
    note.write(result.data_file)
import os; os.replace(told + ".part", told)
while ("end",) not in ts.pull_from_queue():
    time.sleep(0.001)
ts.request_stop()
"""


def test_fcs_in_another_process_passes_over_the_file_an_acquisition_writes(simulation, named_pipe):
    simulation.replay(named_pipe)
    told = simulation.tmp_path / "data_file.txt"
    writer = subprocess.Popen([sys.executable, "-c", STILL_WRITING, str(simulation.firmware), str(told)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        deadline = time.monotonic() + 120
        while not told.exists():
            assert writer.poll() is None, "the acquisition did not start"
            assert time.monotonic() < deadline, "the acquisition did not start"
            time.sleep(0.01)
        data_file = told.read_text(encoding="utf-8")
        # An older, finished trace beside it is the one to take.
        finished = Path(data_file).with_name("intensity-tracing_2024-01-01_10-00-00.bin")
        shutil.copyfile(data_file, finished)
        os.utime(finished, (1_000_000, 1_000_000))
        ts.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 1000, 100, False, "")
        assert not finished.exists()
        assert os.path.exists(data_file), "the file was taken from under its writer"
    finally:
        named_pipe.write_and_close()  # end of stream: the acquisition ends by itself
        writer.communicate(timeout=120)
    assert writer.returncode == 0
    assert open_file(data_file).kind == "intensity"


def test_a_calibration_of_other_channels_is_applied_with_a_warning(simulation, capfd):
    import json

    reference = simulation.tmp_path / "reference.json"
    reference.write_text(json.dumps({"harmonics": 1, "channels": [1], "calibrations": [[[0.1, 0.9]]]}),
                         encoding="utf-8")
    simulation.replay(words_every(1000, 4000))
    simulation.spectroscopy(reference_file=str(reference))
    items_until_end()
    out = capfd.readouterr().out
    assert ("Warning: the reference file was taken on channels [1], this acquisition uses [0]: "
            "its calibrations are applied by position in the channel list") in out

    simulation.replay(words_every(1000, 4000))
    reference.write_text(json.dumps({"harmonics": 1, "channels": [0], "calibrations": [[[0.1, 0.9]]]}),
                         encoding="utf-8")
    simulation.spectroscopy(reference_file=str(reference))
    items_until_end()
    assert "Warning" not in capfd.readouterr().out


START_WITHOUT_FILE_DESCRIPTORS = """
import resource, sys
import tyvo_suite as ts
firmware = sys.argv[1]
hold = []
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
try:
    while True:
        hold.append(open(firmware, "rb"))
except OSError:
    pass
hold.pop().close()
hold.pop().close()
try:
    ts.start_intensity_tracing([0], 1000, firmware_file=firmware, write_data=True, time_tagger=True)
except RuntimeError as error:
    print("raised", error)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="limits open files as POSIX does")
def test_a_start_out_of_file_descriptors_says_so(simulation):
    simulation.replay(words_every(1000, 4000))
    done = run_script(START_WITHOUT_FILE_DESCRIPTORS, simulation.firmware)
    assert "raised" in done.stdout, done.stdout + done.stderr
    assert "Too many open files" in done.stdout + done.stderr


STOP_A_REPLAY_THAT_GETS_NO_DATA = """
import os, sys, time
import tyvo_suite as ts
pipe, firmware = sys.argv[1], sys.argv[2]
ts.start_intensity_tracing([0], 1000, firmware_file=firmware)
time.sleep(0.3)
ts.request_stop()
print("stopped")
ts.start_intensity_tracing([0], 1000, firmware_file=firmware)  # left running: the exit ends it
"""


def test_a_replay_of_a_pipe_without_writer_stops_and_exits(simulation, named_pipe):
    simulation.replay(named_pipe)
    # Were the stop to wait for the pipe, it would wait for ever.
    done = run_script(STOP_A_REPLAY_THAT_GETS_NO_DATA, named_pipe, simulation.firmware)
    assert done.returncode == 0, done.stderr
    assert "stopped" in done.stdout


def test_a_pipe_as_the_simulation_configuration_is_refused(simulation, named_pipe, capfd):
    simulation.monkeypatch.setenv("TYVO_FAKE", str(named_pipe))
    with pytest.raises(RuntimeError, match=r"^InternalError$"):
        simulation.intensity()
    assert "[FAKE] Error reading fake file: a named pipe, not a file" in capfd.readouterr().out


def test_a_recording_that_cannot_be_opened_is_a_failure_not_an_empty_run(simulation, capfd):
    # `echo path > config` writes a line break after the path; it is taken as part of the name.
    recording = simulation.tmp_path / "recording.bin"
    words_every(1000, 100).tofile(recording)
    config = simulation.tmp_path / "fake.txt"
    config.write_bytes(str(recording).encode() + b"\n")
    simulation.monkeypatch.setenv("TYVO_FAKE", str(config))
    simulation.intensity()
    taken = items_until_end(failures_in_place=True)
    assert [type(item) for item in taken[-2:]] == [RuntimeError, tuple]
    assert taken[-1] == ("end",)
    assert str(taken[-2]).startswith("Error opening recording: ")
    assert "ends in a line break" in str(taken[-2])
    assert "Error opening recording: " in capfd.readouterr().err


def test_a_full_disk_reaches_the_consumer_loop(simulation, small_disk, capfd):
    simulation.use_profile(small_disk)
    # 200,000 photons make 3.4 MB of time-tagger records: far more than the disk holds.
    simulation.replay(words_every(1000, 200_000))
    result = simulation.intensity(write_data=True, time_tagger=True)
    taken = items_until_end(failures_in_place=True)
    failures = [item for item in taken if isinstance(item, RuntimeError)]
    # The time-tagger file fills the disk; the data file, written in the same
    # place, may fail with it. Each file's failure is raised once, all of them
    # just before the end.
    texts = [str(failure) for failure in failures]
    assert "Error writing time tagger file: No space left on device" in texts
    assert sorted(set(texts)) == sorted(texts)
    assert set(texts) <= {"Error writing time tagger file: No space left on device",
                          "Error writing data file: No space left on device"}
    assert taken[-1 - len(failures):-1] == failures
    assert "Error writing time tagger file: No space left on device" in capfd.readouterr().err
    # The data file was written from the start: its header is there, whatever came after.
    assert Path(result.data_file).read_bytes()[:4] == b"IT02"


def test_a_calibration_the_disk_cannot_take_leaves_no_file(simulation, small_disk):
    simulation.use_profile(small_disk)
    simulation.data_folder.mkdir(parents=True)
    fill_up(small_disk)
    simulation.replay(words_every(1000, 4000))
    result = simulation.spectroscopy(tau_ns=2.5)
    failures = [str(item) for item in items_until_end(failures_in_place=True) if isinstance(item, RuntimeError)]
    calibration = result.data_file + ".calibration.json"
    assert failures == ["Error writing data file: No space left on device",
                        f"Error writing calibration file: cannot write {calibration}: No space left on device"]
    # Neither a cut-off calibration, which a later run would take as its reference, nor a temporary file.
    assert sorted(path.name for path in simulation.data_folder.iterdir()) == [Path(result.data_file).name]


def test_read_from_queue_raises_the_failure(simulation, small_disk):
    simulation.use_profile(small_disk)
    simulation.replay(words_every(1000, 200_000))
    simulation.intensity(time_tagger=True)
    with pytest.raises(RuntimeError, match=r"^Error writing time tagger file: No space left on device$"):
        ts.read_from_queue(lambda *args: None)
    ts.request_stop()  # the End is still queued


def test_an_interrupt_in_the_callback_ends_read_from_queue(simulation):
    simulation.replay(words_every(1000, 40_000))
    simulation.intensity()

    def interrupted(*args):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ts.read_from_queue(interrupted)
    ts.request_stop()  # the acquisition still runs


INTERRUPT_WHILE_RESULTS_FLOW = """
import os, signal, sys, threading, time
import numpy as np
import tyvo_suite as ts
pipe, firmware = sys.argv[1], sys.argv[2]
done = threading.Event()
counts = np.arange(1, 100_001, dtype=np.int64) * 1000
block = ((counts & 0x1FFF) | (1 << 18)).astype("<u4").tobytes()

def feed():  # results keep coming until read_from_queue has given up
    if os.name == "nt":
        return  # only the process serving a Windows pipe writes to it: the test's
    try:
        with open(pipe, "wb") as stream:
            while not done.is_set():
                stream.write(block)
    except BrokenPipeError:
        pass  # the replay was stopped

# A shell's background job starts with SIGINT ignored; Ctrl-C is Python's own here.
signal.signal(signal.SIGINT, signal.default_int_handler)
ts.start_spectroscopy([0], 1000, 40.0, firmware)
threading.Thread(target=feed, daemon=True).start()

def interrupt():  # Ctrl-C: Windows raises it in the C runtime on a thread of its own (os.kill would end the process)
    if os.name == "nt":
        signal.raise_signal(signal.SIGINT)
    else:
        os.kill(os.getpid(), signal.SIGINT)

threading.Timer(0.5, interrupt).start()
try:
    ts.read_from_queue(lambda *args: None)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
done.set()
ts.request_stop()
"""


def test_ctrl_c_ends_read_from_queue_while_results_flow(simulation, named_pipe):
    simulation.replay(named_pipe)
    if ON_WINDOWS:  # the script's words, from the process serving the pipe
        counts = np.arange(1, 100_001, dtype=np.int64) * 1000
        block = ((counts & 0x1FFF) | (1 << 18)).astype("<u4").tobytes()
        threading.Thread(target=named_pipe.write_until_reader_leaves, args=(block,), daemon=True).start()
    done = run_script(INTERRUPT_WHILE_RESULTS_FLOW, named_pipe, simulation.firmware)
    outcome = [line for line in done.stdout.splitlines() if line in ("interrupted", "returned")]
    assert outcome == ["interrupted"], done.stderr


START_OUT_OF_MEMORY = """
import resource, sys
import tyvo_suite as ts
firmware = sys.argv[1]

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 20), hard))  # less than the experiment's buffers
try:
    ts.start_spectroscopy([0, 1, 2, 3, 4, 5, 6, 7], 1000, 40.0, firmware, time_tagger=True, tau_ns=1.0)
    print("started")
except (MemoryError, RuntimeError) as error:
    print("failed:", type(error).__name__)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
ts.request_stop()
print("queue:", ts.pull_from_queue())
ts.start_intensity_tracing([0], 1000, firmware_file=firmware)
ts.request_stop()
print("usable")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the address space as Linux does")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer aborts on a refused allocation instead of throwing")
def test_a_start_out_of_memory_leaves_the_module_usable(simulation):
    simulation.replay(words_every(1000, 4000))
    done = run_script(START_OUT_OF_MEMORY, simulation.firmware)
    lines = [line for line in done.stdout.splitlines() if line.startswith(("failed", "started", "queue", "usable"))]
    assert lines == ["failed: MemoryError", "queue: []", "usable"], done.stdout + done.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="Windows paths are always Unicode")
def test_paths_below_a_profile_folder_named_in_another_encoding(simulation, tmp_path):
    simulation.use_profile(Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9")))
    simulation.replay(words_every(1000, 4000))
    result = simulation.intensity(write_data=True)
    items_until_end()
    # As os.fsdecode names it: usable with open() and os.path.
    assert result.data_file.startswith(str(simulation.home))
    assert "\udce9" in result.data_file
    assert open_file(result.data_file).counts.sum() > 0
