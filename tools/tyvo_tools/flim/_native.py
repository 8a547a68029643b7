"""The toolkit's compiled helper, loaded with ctypes.

A plain C library beside this file (tools/native/, built with the module and installed into the
wheel's tyvo_tools/flim/). Where it is missing, or
TYVO_TOOLS_NO_NATIVE=1 is set, `scan_placement()` is None and the toolkit takes its numpy path, which
gives the same results to the bit. TYVO_TOOLS_NATIVE_DIR names another folder to load it from (a
sanitized build's, for the tests).

The structs' fields are not repeated here: the library describes them (`tyvo_scan_placement_fields`,
made from the one field list of tools/native/scan_placement.h), and the ctypes classes are built from
that description, their size checked against the library's.
"""
import ctypes
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .._native_library import DISABLE_VARIABLE, FOLDER_VARIABLE, NativeLibrary

__all__ = ["DISABLE_VARIABLE", "FOLDER_VARIABLE", "ScanPlacement", "scan_placement"]

LIBRARY_NAME = "tyvo_scan_placement"
ABI = 2  # TYVO_SCAN_PLACEMENT_ABI of tools/native/scan_placement.h

# Statuses of tyvo_place_scan
DONE, FRAME_MARKER = 0, 1
TOO_MANY_LINES, TOO_MANY_PIXELS, PIXEL_BEFORE_LINE, SHORT_LINE, SHORT_FRAME, LINE_OVERLAP, BAD_ARGUMENT = range(2, 9)
MAX_ENTRIES = 32
LAYOUT_STRUCT, STATE_STRUCT = 0, 1  # TYVO_SCAN_LAYOUT_STRUCT, TYVO_SCAN_STATE_STRUCT

_u32 = ctypes.c_uint32
_TYPES: dict[str, Any] = {"i64": ctypes.c_int64, "u32": _u32, "u32_ptr": ctypes.POINTER(_u32)}
# The state fields a new placement starts at -1 (the rest at 0), as the header says.
_START_AT_MINUS_ONE = ("count", "frame", "line", "pixel", "pixel_end", "next_slice")


def _structure(library: ctypes.CDLL, which: int, name: str) -> Optional[type[ctypes.Structure]]:
    """The ctypes class of one of the library's structs, from the library's own field list.

    None when the list is unreadable or gives another size than the library's.
    """
    text = library.tyvo_scan_placement_fields(which)
    if not text:
        return None
    fields = []
    for pair in text.decode("ascii").split(","):
        code, _, field = pair.partition(" ")
        if code not in _TYPES or not field.isidentifier():
            return None
        fields.append((field, _TYPES[code]))
    cls = type(name, (ctypes.Structure,), {"_fields_": fields})
    if ctypes.sizeof(cls) != library.tyvo_scan_placement_size(which):
        return None
    return cls


@dataclass(frozen=True)
class Library:
    """The loaded library with the ctypes classes of its structs."""

    cdll: ctypes.CDLL
    path: Path
    Layout: type[ctypes.Structure]
    State: type[ctypes.Structure]

    def start_state(self) -> Any:
        """A state as a new placement starts from."""
        return self.State(**dict.fromkeys(_START_AT_MINUS_ONE, -1))

    def copy_state(self, state: Any) -> Any:
        """An independent copy of `state`."""
        return self.State.from_buffer_copy(state)


def scan_placement() -> Optional[Library]:
    """The library, or None (missing, of another ABI, or disabled by TYVO_TOOLS_NO_NATIVE=1)."""
    return _LIBRARY.get()


def _prepare(library: ctypes.CDLL, path: Path) -> Optional[Library]:
    try:
        describe = library.tyvo_scan_placement_fields
        size = library.tyvo_scan_placement_size
    except AttributeError:  # a library older than the struct descriptions
        return None
    describe.restype, describe.argtypes = ctypes.c_char_p, [ctypes.c_int32]
    size.restype, size.argtypes = ctypes.c_int64, [ctypes.c_int32]
    layout, state = _structure(library, LAYOUT_STRUCT, "Layout"), _structure(library, STATE_STRUCT, "State")
    if layout is None or state is None:
        return None
    library.tyvo_place_scan.restype = ctypes.c_int32
    library.tyvo_place_scan.argtypes = [
        ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64, ctypes.POINTER(layout), ctypes.POINTER(state),
        np.ctypeslib.ndpointer(np.uint32, flags=("C_CONTIGUOUS", "WRITEABLE")),
        np.ctypeslib.ndpointer(np.uint64, flags=("C_CONTIGUOUS", "WRITEABLE")),
        np.ctypeslib.ndpointer(np.uint64, flags=("C_CONTIGUOUS", "WRITEABLE")),
        ctypes.c_int32]
    return Library(library, path, layout, state)


_LIBRARY = NativeLibrary(LIBRARY_NAME, __file__, "tyvo_scan_placement_abi", ABI, _prepare)


class ScanPlacement:
    """One scan's words placed by the library, call by call, into arrays numpy owns.

    `decay` (entries × (lines × pixels + 1) × 256, each entry's row 0 fly-back), `frame_counts` (entries
    × (lines × pixels + 1), the frame under way) and `unframed` (entries): photons before the first frame.
    """

    def __init__(self, library: Library, words: npt.NDArray[np.uint32], *, lines: int, pixels: int,
                 pixel_dwell: int, line_markers: bool, marker_bits: Sequence[int], coarse_bits: int,
                 bin_offset: int, flag_masks: Sequence[int], bin_shifts: Sequence[int]):
        for name, value in (("lines", lines), ("pixels", pixels), ("pixel_dwell", pixel_dwell)):
            if not 1 <= value < 2 ** 63:  # ctypes would cut a larger number to 64 bits without a word
                raise ValueError(f"{name} must lie in 1 to 2^63 - 1, not {value}")
        self.library = library
        self.words = words
        self._address = words.ctypes.data if len(words) else None
        self._flag_masks = np.ascontiguousarray(flag_masks, dtype=np.uint32)
        self._bin_shifts = np.ascontiguousarray(bin_shifts, dtype=np.uint32)
        f, l, p = marker_bits  # noqa: E741
        self.layout = library.Layout(
            lines=lines, pixels=pixels, pixel_dwell=pixel_dwell, line_markers=int(line_markers), marker_f=1 << f,
            marker_l=1 << l, marker_p=1 << p, coarse_bits=coarse_bits, bin_offset=bin_offset,
            entries=len(self._flag_masks), flag_masks=self._flag_masks.ctypes.data_as(ctypes.POINTER(_u32)),
            bin_shifts=self._bin_shifts.ctypes.data_as(ctypes.POINTER(_u32)))
        entries, row = len(self._flag_masks), lines * pixels + 1
        self.decay = np.zeros(entries * row * 256, np.uint32)
        self.frame_counts = np.zeros(entries * row, np.uint64)
        self.unframed = np.zeros(entries, np.uint64)
        self.state = library.start_state()

    @staticmethod
    def supports(words: npt.NDArray[Any], entries: int, pixel_dwell: int) -> bool:
        """Whether the library can place these words: native uint32 in one block, 1 to 32 entries."""
        return bool(words.dtype == np.dtype("=u4") and words.ndim == 1 and words.flags.c_contiguous
                    and 1 <= entries <= MAX_ENTRIES and pixel_dwell >= 1)

    def run(self, stop: int, state: Optional[Any] = None, subtract: bool = False,
            frame_counts: Optional[npt.NDArray[np.uint64]] = None) -> int:
        """Places words up to `stop`; a status (DONE, FRAME_MARKER or an error), `state` advanced."""
        state = self.state if state is None else state
        counts = self.frame_counts if frame_counts is None else frame_counts
        status: int = self.library.cdll.tyvo_place_scan(
            self._address, len(self.words), stop, ctypes.byref(self.layout), ctypes.byref(state), self.decay,
            counts, self.unframed, int(subtract))
        return status

    def take_back(self, since: Any) -> None:
        """Takes the words placed from `since` to the end out of the decays again (an unfinished frame)."""
        scratch = np.zeros_like(self.frame_counts)
        unframed = self.unframed.copy()
        status = self.run(len(self.words), self.library.copy_state(since), subtract=True, frame_counts=scratch)
        self.unframed = unframed
        if status != DONE:
            raise RuntimeError(f"taking an unfinished frame back stopped with status {status}")
