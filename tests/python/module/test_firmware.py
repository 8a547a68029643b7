import contextlib
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
from collections.abc import Iterator

import pytest

import tyvo_suite as ts


def _field(key, data, length_bytes=2):
    return key + len(data).to_bytes(length_bytes, "big") + data


# A bitstream file for the card's FPGA: only a body that parses as one is stored.
FIRMWARE = (bytes.fromhex("00090ff00ff00ff00ff0000001") + _field(b"a", b"tyvo_top\x00")
            + _field(b"b", b"7a35tcpg236\x00") + _field(b"c", b"2026/01/01\x00") + _field(b"d", b"12:00:00\x00")
            + _field(b"e", bytes(range(256)) * 64, 4))
NAME = "spectroscopy_80_chsma_in_sysma_100ps.tyvo"

# The repository runs in its own process: get_spectroscopy_firmware keeps the
# interpreter lock while it downloads, so a server thread in this process
# could never answer. The first path segment picks the behaviour.
SERVER = r"""
import http.server, ssl, sys, time

cert_chain, log_path, firmware_path = sys.argv[1:4]
with open(firmware_path, "rb") as stored:
    firmware = stored.read()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.path + "\n")
        _, kind, rest = self.path.split("/", 2)
        if kind == "ok":
            self.reply(200, firmware)
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "missing":
            self.reply(404, b"<html><body>Not found</body></html>", "text/html")
        elif kind == "html":
            self.reply(200, b"\n<!DOCTYPE html><html><body>Sign in</body></html>", "text/html")
        elif kind == "empty":
            self.reply(200, b"")
        elif kind == "drop":
            # Announce ten times the bytes sent, then hang up.
            self.send_response(200)
            self.send_header("Content-Length", str(10 * len(firmware)))
            self.end_headers()
            self.wfile.write(firmware)
            self.wfile.flush()
            self.close_connection = True
        elif kind == "trickle":
            # The whole firmware, two bytes a second.
            self.send_response(200)
            self.send_header("Content-Length", str(len(firmware)))
            self.end_headers()
            try:
                for at in range(0, len(firmware), 2):
                    self.wfile.write(firmware[at:at + 2])
                    self.wfile.flush()
                    time.sleep(1.0)
            except OSError:
                pass  # the client gave up
        else:
            self.reply(500, b"")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert_chain)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def _under_wine() -> bool:
    if sys.platform != "win32":
        return False
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


UNDER_WINE = _under_wine()


class Repository:
    def __init__(self, port, ca_bundle, log):
        self.port = port
        self.ca_bundle = ca_bundle
        self.log = log

    def url(self, kind, host="127.0.0.1"):
        return f"https://{host}:{self.port}/{kind}/"

    def requests(self):
        return self.log.read_text(encoding="utf-8").splitlines() if self.log.exists() else []


@pytest.fixture(scope="module")
def repository(tmp_path_factory):
    import trustme

    folder = tmp_path_factory.mktemp("repository")
    ca = trustme.CA()
    ca_bundle = folder / "ca.pem"
    cert_chain = folder / "server.pem"
    ca.cert_pem.write_to_path(str(ca_bundle))
    ca.issue_cert("127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(cert_chain))
    log = folder / "requests.log"
    firmware = folder / "served.bit"  # in a file: as hex it would be longer than a Windows command line may be
    firmware.write_bytes(FIRMWARE)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(cert_chain), str(log), str(firmware)],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().strip()
        assert port, "the test repository did not start"
        _await_handshake(int(port), ca_bundle, server)
        yield Repository(int(port), str(ca_bundle), log)
    finally:
        server.terminate()
        server.wait()


def _await_handshake(port, ca_bundle, server, within_s=60.0):
    """Waits until the repository completes a TLS handshake, so that a server slow to come up (as under
    wine on a busy machine) is awaited, and one that cannot serve fails here, saying so, rather than as
    download errors in every test."""
    context = ssl.create_default_context(cafile=str(ca_bundle))
    deadline = time.monotonic() + within_s
    while True:
        assert server.poll() is None, f"the test repository stopped (exit status {server.returncode})"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5.0) as connection, \
                    context.wrap_socket(connection, server_hostname="127.0.0.1"):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@pytest.fixture
def firmwares(isolated_home, monkeypatch):
    """The default firmware folder, with the lab's variables cleared."""
    for name in ("FIRMWARES_ROOT", "FIRMWARES_URL", "SSL_CERT_FILE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    return isolated_home / ".tyvo-suite" / "firmwares"


def trust(monkeypatch, repository, variable="CURL_CA_BUNDLE"):
    monkeypatch.setenv(variable, repository.ca_bundle)


@pytest.mark.parametrize(("args", "kwargs", "name"), [
    (("in", 80.0, [0]), {}, "spectroscopy_80_chsma_in_sysma_100ps.tyvo"),
    (("out", 20.0, [0, 1]), {"channel": "usb"}, "spectroscopy_20_chusb_out_sysma.tyvo"),
    (("out", 10.0, [0], None, "usb"), {}, "spectroscopy_10_chsma_out_syusb.tyvo"),
    (("in", 60, [1]), {}, "spectroscopy_40_chsma_in_sysma_100ps.tyvo"),
    (("in", 30.0, [0]), {}, "spectroscopy_20_chsma_in_sysma.tyvo"),
    (("in", 40.0, (0, 1)), {}, "spectroscopy_40_chsma_in_sysma_100ps.tyvo"),
    (("in", 80.0, [1, 0]), {}, "spectroscopy_80_chsma_in_sysma.tyvo"),
    (("in", 80.0, []), {}, "spectroscopy_80_chsma_in_sysma.tyvo"),
])
def test_selection_names_the_firmware(firmwares, monkeypatch, tmp_path, args, kwargs, name):
    root = tmp_path / "lab firmwares"
    root.mkdir()
    (root / name).write_bytes(FIRMWARE)
    monkeypatch.setenv("FIRMWARES_ROOT", str(root))
    monkeypatch.setenv("FIRMWARES_URL", "https://127.0.0.1:1/")  # any wrong name fails fast
    assert ts.get_spectroscopy_firmware(*args, **kwargs) == str(root / name)


@pytest.mark.parametrize(("args", "kwargs", "message"), [
    (("IN", 80.0, [0]), {}, "sync must be 'in' or 'out'"),
    (("both", 80.0, [0]), {"channel": "SMA"}, "sync must be 'in' or 'out'"),
    (("in", 80.0, [0]), {"channel": "SMA"}, "channel must be 'sma' or 'usb'"),
    (("out", 80.0, [0]), {"channel": "", "sync_connection": "x"}, "channel must be 'sma' or 'usb'"),
    (("in", 80.0, [0]), {"sync_connection": "fiber"}, "sync_connection must be 'sma' or 'usb'"),
])
def test_refused_selection_resolves_nothing(firmwares, capfd, args, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as raised:
        ts.get_spectroscopy_firmware(*args, **kwargs)
    assert str(raised.value) == message
    assert capfd.readouterr().out == ""
    assert not firmwares.parent.exists()


@pytest.mark.parametrize(("kind", "ca_variable"), [("ok", "CURL_CA_BUNDLE"), ("redirect", "SSL_CERT_FILE")])
def test_download_lands_once(firmwares, monkeypatch, repository, kind, ca_variable):
    trust(monkeypatch, repository, ca_variable)
    monkeypatch.setenv("FIRMWARES_URL", repository.url(kind))
    before = len(repository.requests())

    path = ts.get_spectroscopy_firmware("in", 80.0, [0])
    assert path == str(firmwares / NAME)
    assert os.listdir(firmwares) == [NAME]
    assert (firmwares / NAME).read_bytes() == FIRMWARE
    asked = repository.requests()[before:]
    assert asked[-1] == f"/ok/{NAME}"

    assert ts.get_spectroscopy_firmware("in", 80.0, [0]) == path
    assert len(repository.requests()) == before + len(asked)


@pytest.mark.parametrize(("kind", "trusted", "host", "error"), [
    ("missing", True, "127.0.0.1", "NotDownloadable"),
    ("html", True, "127.0.0.1", "ErrorDownloading"),
    ("empty", True, "127.0.0.1", "ErrorDownloading"),
    ("drop", True, "127.0.0.1", "ErrorDownloading"),
    pytest.param("ok", False, "127.0.0.1", "NotDownloadable",  # certificate from an unknown CA
                 marks=pytest.mark.skipif(UNDER_WINE, reason="wine's Schannel takes any server certificate when no "
                                          "CA file is named: Windows' own store is not consulted")),
    ("ok", True, "localhost", "NotDownloadable"),  # certificate for another host name
])
def test_failed_download_leaves_nothing(firmwares, monkeypatch, capfd, repository, kind, trusted, host, error):
    if trusted:
        trust(monkeypatch, repository)
    monkeypatch.setenv("FIRMWARES_URL", repository.url(kind, host))

    for _ in range(2):  # a failure stores nothing that a second resolution could pick up
        with pytest.raises(RuntimeError) as raised:
            ts.get_spectroscopy_firmware("in", 80.0, [0])
        assert str(raised.value) == error
        assert capfd.readouterr().out == f"Error resolving firmware: {error}\n"
        assert os.listdir(firmwares) == []


@contextlib.contextmanager
def ctrl_c_after(seconds: float) -> Iterator[None]:
    """Ctrl-C after `seconds`, from outside: this process's threads wait for the interpreter lock meanwhile."""
    if sys.platform != "win32":
        # From another process, as a terminal sends it.
        send = "import os, signal, sys, time; time.sleep(float(sys.argv[2])); os.kill(int(sys.argv[1]), signal.SIGINT)"
        interrupt = subprocess.Popen([sys.executable, "-c", send, str(os.getpid()), str(seconds)])
        try:
            yield
        finally:
            interrupt.wait()
        return
    # Windows delivers Ctrl-C by raising SIGINT in the C runtime on a thread of the system's own (os.kill
    # cannot send it, and a console's Ctrl-C would reach every process on it): a system timer does just that.
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateTimerQueueTimer.argtypes = [ctypes.POINTER(wintypes.HANDLE), wintypes.HANDLE, ctypes.c_void_p,
                                               ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, wintypes.ULONG]
    kernel32.DeleteTimerQueueTimer.argtypes = [wintypes.HANDLE, wintypes.HANDLE, wintypes.HANDLE]
    raise_signal = ctypes.cast(ctypes.CDLL("ucrtbase")["raise"], ctypes.c_void_p)
    timer = wintypes.HANDLE()
    execute_only_once = 0x8
    if not kernel32.CreateTimerQueueTimer(ctypes.byref(timer), None, raise_signal, signal.SIGINT,
                                          int(seconds * 1000), 0, execute_only_once):
        raise ctypes.WinError(ctypes.get_last_error())
    try:
        yield
    finally:
        kernel32.DeleteTimerQueueTimer(None, timer, wintypes.HANDLE(-1))  # waits for the timer's end


def test_ctrl_c_ends_a_download(firmwares, monkeypatch, capfd, repository):
    trust(monkeypatch, repository)
    monkeypatch.setenv("FIRMWARES_URL", repository.url("trickle"))
    # A run started as a shell's background job inherits SIGINT ignored: Ctrl-C is made Python's own.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with ctrl_c_after(1.0), pytest.raises(KeyboardInterrupt):
            ts.get_spectroscopy_firmware("in", 80.0, [0])
    finally:
        signal.signal(signal.SIGINT, previous)
    # Ended by the interrupt itself, not by a download that failed and reported it.
    assert "Error resolving firmware" not in capfd.readouterr().out
    assert os.listdir(firmwares) == []
