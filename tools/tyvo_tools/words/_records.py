"""Per-photon records of the time-tagger files, and the codes their markers take."""
import numpy as np

__all__ = ["INTENSITY_TAG_RECORD", "MARKER_CODES", "MARKER_LETTERS", "SPECTROSCOPY_TAG_RECORD"]

# A record's code: the channel 0-7, or the marker's letter as an ASCII code. A word's markers
# follow its photons in this order.
MARKER_CODES: dict[str, int] = {"P": 80, "L": 76, "F": 70}
MARKER_LETTERS: dict[int, str] = {code: letter for letter, code in MARKER_CODES.items()}

SPECTROSCOPY_TAG_RECORD = np.dtype([("code", "u1"), ("micro_ns", "<f8"), ("macro_ns", "<f8")])
INTENSITY_TAG_RECORD = np.dtype([("code", "u1"), ("time_ns", "<f8")])
