"""Named pipes of the system's own kind for the tests: a FIFO on POSIX, \\\\.\\pipe\\... on Windows.

A FIFO is a file that any process opens to write; a Windows named pipe is
served by the process that created it, which writes to whichever reader
connects. `NamedPipe` gives both the same use: the path for a replay or a
tool, then `write_and_close` from the test's own process.
"""
import contextlib
import itertools
import os
import sys
from pathlib import Path
from typing import Optional

ON_WINDOWS = sys.platform == "win32"
_numbers = itertools.count()

# winbase.h; _winapi lacks some of these names on older Pythons.
_PIPE_ACCESS_OUTBOUND = 0x2
_PIPE_TYPE_BYTE_WAIT = 0x0
_ERROR_PIPE_CONNECTED = 535

# The Windows calls stand in `sys.platform` blocks, the form type checkers take a platform from.
if sys.platform == "win32":
    import _winapi
    import ctypes

    def _connect(server: int) -> None:
        """Wait for a reader."""
        try:
            _winapi.ConnectNamedPipe(server)
        except OSError as error:
            if error.winerror != _ERROR_PIPE_CONNECTED:  # connected before the call: the usual case
                raise

    def _flush(handle: int) -> None:
        """Wait until the reader has read everything written (FlushFileBuffers)."""
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.FlushFileBuffers.argtypes = [ctypes.c_void_p]
        if not kernel32.FlushFileBuffers(handle):
            error = ctypes.get_last_error()
            raise ctypes.WinError(error)


class NamedPipe(os.PathLike[str]):
    """A named pipe nobody writes to yet: a reader that opens it waits for data until `write_and_close`."""

    def __init__(self, folder: Path, name: str = "stream.fifo") -> None:
        self._server: Optional[int] = None
        if sys.platform == "win32":
            self.path = f"\\\\.\\pipe\\tyvo-test-{os.getpid()}-{next(_numbers)}-{name}"
            self._server = _winapi.CreateNamedPipe(self.path, _PIPE_ACCESS_OUTBOUND, _PIPE_TYPE_BYTE_WAIT, 1,
                                                   65536, 65536, 0, _winapi.NULL)
        else:
            self.path = str(folder / name)
            os.mkfifo(self.path)

    def __fspath__(self) -> str:
        return self.path

    def __str__(self) -> str:
        return self.path

    def write_and_close(self, data: bytes = b"") -> None:
        """Wait for a reader, write `data` and end the stream; BrokenPipeError if the reader has gone."""
        if sys.platform == "win32":
            server = self._serving()
            _connect(server)
            try:
                self._write(data)
                _flush(server)  # closed with data unread, the pipe would drop it
            finally:
                self.close()
        else:
            with open(self.path, "wb") as stream:
                stream.write(data)

    def _serving(self) -> int:
        """The server's handle (Windows), while the pipe is not let go."""
        if self._server is None:
            raise BrokenPipeError("the pipe was let go")
        return self._server

    if sys.platform == "win32":

        def _write(self, data: bytes) -> None:
            view = memoryview(data)
            while view:
                written, _ = _winapi.WriteFile(self._serving(), view.tobytes())
                view = view[written:]

    def write_until_reader_leaves(self, block: bytes) -> None:
        """Wait for a reader, then write `block` again and again until the reader has gone."""
        try:
            if sys.platform == "win32":
                _connect(self._serving())
                while True:
                    self._write(block)
            else:
                with open(self.path, "wb") as stream:
                    while True:
                        stream.write(block)
        except OSError:
            pass  # the reader has gone, or the pipe was let go

    def close_if_read(self) -> None:
        """End the stream of a reader if one has the pipe open, without waiting for one."""
        if sys.platform == "win32":
            self.close()
        else:
            with contextlib.suppress(OSError):  # no reader
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))

    def close(self) -> None:
        """Let the pipe go (Windows: the server's end; the FIFO goes with its folder)."""
        if sys.platform == "win32" and self._server is not None:
            server, self._server = self._server, None
            _winapi.CloseHandle(server)
