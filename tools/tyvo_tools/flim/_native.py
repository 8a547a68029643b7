"""The toolkit's compiled helper: a plain C library beside this file (tools/native/, built with the
module and installed into the wheel's tyvo_tools/), loaded with ctypes. Where it is missing, or
TYVO_TOOLS_NO_NATIVE=1 is set, `scan_placement()` is None and the toolkit takes its numpy path, which
gives the same results to the bit.
"""
import ctypes
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Optional

import numpy as np

DISABLE_VARIABLE = "TYVO_TOOLS_NO_NATIVE"
LIBRARY_NAME = "tyvo_scan_placement"
ABI = 1  # TYVO_SCAN_PLACEMENT_ABI of tools/native/scan_placement.h

# Statuses of tyvo_place_scan
DONE, FRAME_MARKER = 0, 1
TOO_MANY_LINES, TOO_MANY_PIXELS, PIXEL_BEFORE_LINE, SHORT_LINE, SHORT_FRAME, LINE_OVERLAP, BAD_ARGUMENT = range(2, 9)
MAX_ENTRIES = 32

_i64, _u32 = ctypes.c_int64, ctypes.c_uint32


class Layout(ctypes.Structure):
    _fields_ = [("lines", _i64), ("pixels", _i64), ("pixel_dwell", _i64), ("line_markers", _i64),
                ("marker_f", _u32), ("marker_l", _u32), ("marker_p", _u32), ("coarse_bits", _u32),
                ("bin_offset", _u32), ("entries", _u32),
                ("flag_masks", ctypes.POINTER(_u32)), ("bin_shifts", ctypes.POINTER(_u32))]


class State(ctypes.Structure):
    _fields_ = [(name, _i64) for name in (
        "next_word", "count", "wraps", "previous_stamp", "frame", "line", "pixel", "pixel_id", "pixel_end",
        "line_start", "next_slice", "next_slice_count", "frame_marker_passed",
        "error_word", "error_frame", "error_line", "error_pixel", "error_counts")]

    @classmethod
    def start(cls) -> "State":
        return cls(count=-1, frame=-1, line=-1, pixel=-1, pixel_end=-1, next_slice=-1)

    def copy(self) -> "State":
        return State.from_buffer_copy(self)


_loaded = None  # the library once loaded, False when it could not be


def scan_placement() -> Optional[ctypes.CDLL]:
    """The library, or None (missing, of another ABI, or disabled by TYVO_TOOLS_NO_NATIVE=1)."""
    global _loaded
    if os.environ.get(DISABLE_VARIABLE, "").strip() not in ("", "0"):
        return None
    if _loaded is None:
        _loaded = _load() or False
    return _loaded or None


def _load() -> Optional[ctypes.CDLL]:
    try:
        library = np.ctypeslib.load_library(LIBRARY_NAME, str(Path(__file__).parent))
    except OSError:
        return None
    library.tyvo_scan_placement_abi.restype = ctypes.c_int32
    library.tyvo_scan_placement_abi.argtypes = []
    if library.tyvo_scan_placement_abi() != ABI:
        return None
    library.tyvo_place_scan.restype = ctypes.c_int32
    library.tyvo_place_scan.argtypes = [
        ctypes.c_void_p, _i64, _i64, ctypes.POINTER(Layout), ctypes.POINTER(State),
        np.ctypeslib.ndpointer(np.uint32, flags="C_CONTIGUOUS,WRITEABLE"),
        np.ctypeslib.ndpointer(np.uint64, flags="C_CONTIGUOUS,WRITEABLE"),
        np.ctypeslib.ndpointer(np.uint64, flags="C_CONTIGUOUS,WRITEABLE"),
        ctypes.c_int32]
    return library


class ScanPlacement:
    """One scan's words placed by the library, call by call, into arrays numpy owns: `decay`
    (entries × (lines × pixels + 1) × 256, each entry's row 0 fly-back), `frame_counts` (entries ×
    (lines × pixels + 1), the frame under way) and `unframed` (entries): photons before the first frame.
    """

    def __init__(self, library: ctypes.CDLL, words: np.ndarray, *, lines: int, pixels: int, pixel_dwell: int,
                 line_markers: bool, marker_bits: Sequence[int], coarse_bits: int, bin_offset: int,
                 flag_masks: Sequence[int], bin_shifts: Sequence[int]):
        for name, value in (("lines", lines), ("pixels", pixels), ("pixel_dwell", pixel_dwell)):
            if not 1 <= value < 2 ** 63:  # ctypes would cut a larger number to 64 bits without a word
                raise ValueError(f"{name} must lie in 1 to 2^63 - 1, not {value}")
        self.library = library
        self.words = words
        self._address = words.ctypes.data if len(words) else None
        self._flag_masks = np.ascontiguousarray(flag_masks, dtype=np.uint32)
        self._bin_shifts = np.ascontiguousarray(bin_shifts, dtype=np.uint32)
        f, l, p = marker_bits
        self.layout = Layout(lines, pixels, pixel_dwell, int(line_markers), 1 << f, 1 << l, 1 << p, coarse_bits,
                             bin_offset, len(self._flag_masks),
                             self._flag_masks.ctypes.data_as(ctypes.POINTER(_u32)),
                             self._bin_shifts.ctypes.data_as(ctypes.POINTER(_u32)))
        entries, row = len(self._flag_masks), lines * pixels + 1
        self.decay = np.zeros(entries * row * 256, np.uint32)
        self.frame_counts = np.zeros(entries * row, np.uint64)
        self.unframed = np.zeros(entries, np.uint64)
        self.state = State.start()

    @staticmethod
    def supports(words: np.ndarray, entries: int, pixel_dwell: int) -> bool:
        return (words.dtype == np.dtype("=u4") and words.ndim == 1 and words.flags.c_contiguous
                and 1 <= entries <= MAX_ENTRIES and pixel_dwell >= 1)

    def run(self, stop: int, state: Optional[State] = None, subtract: bool = False,
            frame_counts: Optional[np.ndarray] = None) -> int:
        """Places words up to `stop`; a status (DONE, FRAME_MARKER or an error), `state` advanced."""
        state = self.state if state is None else state
        counts = self.frame_counts if frame_counts is None else frame_counts
        return self.library.tyvo_place_scan(self._address, len(self.words), stop, ctypes.byref(self.layout),
                                            ctypes.byref(state), self.decay, counts, self.unframed, int(subtract))

    def take_back(self, since: State) -> None:
        """Takes the words placed from `since` to the end out of the decays again (an unfinished frame)."""
        scratch = np.zeros_like(self.frame_counts)
        unframed = self.unframed.copy()
        status = self.run(len(self.words), since.copy(), subtract=True, frame_counts=scratch)
        self.unframed = unframed
        if status != DONE:
            raise RuntimeError(f"taking an unfinished frame back stopped with status {status}")
