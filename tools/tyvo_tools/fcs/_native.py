"""The exact lag sums of tools/native/lag_sums.h, loaded with ctypes (see tyvo_tools._native_library).

Where the library is missing, or TYVO_TOOLS_NO_NATIVE=1 is set, `lag_sums_library()` is None and the
correlator takes its numpy path, which agrees to rounding.
"""
import ctypes
from pathlib import Path
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .._native_library import DISABLE_VARIABLE, FOLDER_VARIABLE, NativeLibrary

__all__ = ["DISABLE_VARIABLE", "FOLDER_VARIABLE", "LagSums", "lag_sums_library"]

LIBRARY_NAME = "tyvo_lag_sums"
ABI = 1  # TYVO_LAG_SUMS_ABI of tools/native/lag_sums.h

# Statuses of tyvo_lag_sums
DONE, BAD_ARGUMENT, NEGATIVE_COUNT, TOO_LARGE, NO_PATH = range(5)
# Its paths: the fastest this processor runs, the plain loop, AVX2
BEST, SCALAR, AVX2 = 0, 1, 2

INT16_MAX = 2 ** 15 - 1
INT32_MAX = 2 ** 31 - 1


class LagSums:
    """The loaded library."""

    def __init__(self, cdll: ctypes.CDLL, path: Path):
        self.cdll = cdll
        self.path = path

    def usable(self, path: int) -> bool:
        """Whether this processor runs `path` (BEST, SCALAR or AVX2)."""
        return bool(self.cdll.tyvo_lag_sums_path_usable(path))

    def sums(self, x: npt.NDArray[Any], y: npt.NDArray[Any], lags: npt.NDArray[np.int64], segment_bins: int = 0,
             segments: int = 0, path: int = BEST) -> Optional[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]]:
        """Σ x[t]·y[t+k] per lag, over the whole traces and over each segment, as (whole, segments × lags).

        A segment's products have both bins inside it: `segments` segments of `segment_bins` bins. x and y
        are int16 or int32 arrays of one type and length, counts 0 or more. None when the sums could
        overflow 64 bits.
        """
        if x.dtype != y.dtype or x.dtype not in (np.dtype(np.int16), np.dtype(np.int32)) or len(x) != len(y):
            raise TypeError("the lag sums take two int16 or int32 traces of one length")
        x, y = np.ascontiguousarray(x), np.ascontiguousarray(y)
        lags = np.ascontiguousarray(lags, dtype=np.int64)
        whole = np.empty(len(lags), np.int64)
        parts = np.empty((max(segments, 0), len(lags)), np.int64)
        status = self.cdll.tyvo_lag_sums(
            x.ctypes.data, y.ctypes.data, len(x), x.dtype.itemsize, lags.ctypes.data, len(lags), segment_bins,
            segments, whole.ctypes.data, parts.ctypes.data if parts.size else None, path)
        if status == TOO_LARGE:
            return None
        if status != DONE:
            raise ValueError(f"the compiled lag sums refused their input (status {status})")
        return whole, parts


def lag_sums_library() -> Optional[LagSums]:
    """The library, or None (missing, of another ABI, or disabled by TYVO_TOOLS_NO_NATIVE=1)."""
    return _LIBRARY.get()


def _prepare(library: ctypes.CDLL, path: Path) -> Optional[LagSums]:
    try:
        function, usable = library.tyvo_lag_sums, library.tyvo_lag_sums_path_usable
    except AttributeError:
        return None
    i64, i32, pointer = ctypes.c_int64, ctypes.c_int32, ctypes.c_void_p
    function.restype = i32
    function.argtypes = [pointer, pointer, i64, i32, pointer, i64, i64, i64, pointer, pointer, i32]
    usable.restype, usable.argtypes = i32, [i32]
    return LagSums(library, path)


_LIBRARY = NativeLibrary(LIBRARY_NAME, __file__, "tyvo_lag_sums_abi", ABI, _prepare)
