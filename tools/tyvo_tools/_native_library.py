"""Finding and loading the toolkit's compiled helpers (plain C libraries, tools/native/) with ctypes.

Each helper is installed beside the sub-package that uses it. TYVO_TOOLS_NO_NATIVE=1 turns them all off
(the toolkit then takes its numpy paths, which give the same results); TYVO_TOOLS_NATIVE_DIR names one
folder to load them all from instead (a sanitized build's, for the tests). A library is loaded once per
folder, and refused when it reports another interface version than its caller was written for.
"""
import ctypes
import os
from collections.abc import Callable
from pathlib import Path
from typing import Generic, Optional, TypeVar

import numpy as np

__all__ = ["DISABLE_VARIABLE", "FOLDER_VARIABLE", "NativeLibrary"]

DISABLE_VARIABLE = "TYVO_TOOLS_NO_NATIVE"
FOLDER_VARIABLE = "TYVO_TOOLS_NATIVE_DIR"

Loaded = TypeVar("Loaded")


class NativeLibrary(Generic[Loaded]):
    """One helper library: where it is looked for, its interface check and what its caller builds on it.

    Parameters
    ----------
    name : str
        The file's name without prefix or suffix (tyvo_scan_placement).
    beside : str
        A file of the sub-package the library is installed beside (its ``__file__``).
    abi_function, abi : str, int
        The library's function returning its interface version, and the version expected.
    prepare : callable
        Builds the caller's view of a loaded library of the right version (argument types, struct
        classes), or returns None to refuse it.
    """

    def __init__(self, name: str, beside: str, abi_function: str, abi: int,
                 prepare: Callable[[ctypes.CDLL, Path], Optional[Loaded]]):
        self.name = name
        self.folder = str(Path(beside).parent)
        self.abi_function = abi_function
        self.abi = abi
        self.prepare = prepare
        self.loaded: dict[str, Optional[Loaded]] = {}  # folder -> the library loaded from it, None if none

    def get(self) -> Optional[Loaded]:
        """The library, or None (missing, of another interface, or disabled by TYVO_TOOLS_NO_NATIVE=1)."""
        if os.environ.get(DISABLE_VARIABLE, "").strip() not in ("", "0"):
            return None
        folder = os.environ.get(FOLDER_VARIABLE, "").strip() or self.folder
        if folder not in self.loaded:
            self.loaded[folder] = self._load(folder)
        return self.loaded[folder]

    def _load(self, folder: str) -> Optional[Loaded]:
        try:
            library = np.ctypeslib.load_library(self.name, folder)
        except OSError:
            return None
        try:
            abi = getattr(library, self.abi_function)
        except AttributeError:
            return None
        abi.restype, abi.argtypes = ctypes.c_int32, []
        if abi() != self.abi:
            return None
        return self.prepare(library, Path(library._name))
