"""Bit layouts of the card's 32-bit event words, one per supported laser frequency.

Mirrors the extension module's decoding rules so that tools outside it read the
same words the same way; tests compare both.
"""
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Optional

__all__ = [
    "BIN_TO_PERIOD",
    "INTENSITY_LAYOUT_MHZ",
    "INTENSITY_PERIOD_NS",
    "MICRO_BINS",
    "STAMP_COUNTS",
    "STAMP_MASK",
    "STAMP_TO_PERIOD",
    "SUPPORTED_MHZ",
    "WRAP_MODULUS",
    "Layout",
    "layout_for",
    "layout_name",
    "live_dual",
    "live_layout",
    "marker_bits",
    "nearest_frequency",
]

SUPPORTED_MHZ = (10.0, 20.0, 40.0, 80.0)
STAMP_MASK = 0x1FFF
STAMP_COUNTS = STAMP_MASK + 1  # counts per roll-over of the 13-bit time stamp
WRAP_MODULUS = 1 << 32  # the module counts roll-overs in 32 bits
MICRO_BINS = 256  # micro-time bins per time stamp (the fine field is a byte)
STAMP_TO_PERIOD = 0.99609375  # each time-stamp count is 255/256 of a laser period
BIN_TO_PERIOD = 0.00390625    # 1/256
# Live intensity tracing decodes every recording with the 40 MHz layout, and its times with a 25 ns period.
INTENSITY_LAYOUT_MHZ = 40.0
INTENSITY_PERIOD_NS = 25.0


@dataclass(frozen=True)
class Layout:
    """Where a word of one layout keeps its fields.

    A word holds the 13-bit time stamp in bits 0-12 (its low byte is the fine
    field), a coarse field (two in a dual layout) and one flag bit per channel
    and per marker P, L, F.

    Parameters
    ----------
    channel_bits : tuple of int or None
        The flag bit of channels 0-7; None where the layout has no flag for a channel.
    coarse_shift, coarse_shift_second : int, int or None
        Where the coarse field starts; the second one only in a dual layout.
    coarse_mask : int
        The coarse field's mask once shifted down (2**width - 1).
    marker_f_bit, marker_l_bit, marker_p_bit : int
        The markers' flag bits.
    """

    channel_bits: tuple[Optional[int], ...]
    coarse_shift: int
    coarse_shift_second: Optional[int]
    coarse_mask: int
    marker_f_bit: int
    marker_l_bit: int
    marker_p_bit: int

    @property
    def step(self) -> int:
        """Micro-time bins per coarse count: 256 / 2**width, a power of two."""
        return MICRO_BINS // (self.coarse_mask + 1)

    @property
    def dual(self) -> bool:
        """Whether words carry a second coarse field, for the channels other than 0."""
        return self.coarse_shift_second is not None


def marker_bits(layout: Layout) -> dict[str, int]:
    """The flag bit of each marker letter, in the order a word's marker records follow its photons.

    Parameters
    ----------
    layout : Layout
        The words' layout.

    Returns
    -------
    dict of str to int
        "P", "L" and "F" to their bit.

    Examples
    --------
    >>> marker_bits(layout_for(80.0))
    {'P': 22, 'L': 21, 'F': 13}
    """
    return {"P": layout.marker_p_bit, "L": layout.marker_l_bit, "F": layout.marker_f_bit}


def nearest_frequency(frequency_mhz: float) -> float:
    """The supported laser frequency nearest `frequency_mhz` (the lower one on a tie).

    Parameters
    ----------
    frequency_mhz : float
        Any frequency in MHz.

    Returns
    -------
    float
        One of `SUPPORTED_MHZ`.

    Examples
    --------
    >>> nearest_frequency(50.0)
    40.0
    """
    best = SUPPORTED_MHZ[0]
    for candidate in SUPPORTED_MHZ:
        if abs(frequency_mhz - candidate) < abs(frequency_mhz - best):
            best = candidate
    return best


def _standard(width: int) -> Layout:
    flag = 14 + width
    return Layout((flag, flag + 1, flag + 2, flag + 3, flag + 6, flag + 7, flag + 8, flag + 9),
                  14, None, (1 << width) - 1, 13, flag + 4, flag + 5)


def _dual(width: int) -> Layout:
    second = 15 + width
    return Layout((14 + width, second + width) + (None,) * 6,
                  14, second, (1 << width) - 1, 13, second + width + 1, second + width + 2)


def layout_for(frequency_mhz: float, dual: bool = False) -> Layout:
    """The layout of the words at the supported frequency nearest `frequency_mhz`.

    Parameters
    ----------
    frequency_mhz : float
        The laser frequency in MHz.
    dual : bool, optional
        The dual layout (two coarse fields, channels 0 and 1 only); it exists at 80 and 40 MHz,
        and is ignored at the other frequencies.

    Returns
    -------
    Layout
        The words' layout.

    Examples
    --------
    >>> layout = layout_for(80.0)
    >>> layout_name(layout), layout.step, layout.channel_bits[:2]
    ('standard 80', 32, (17, 18))
    >>> layout_name(layout_for(39.0, dual=True))
    'dual 40'
    """
    nearest = nearest_frequency(frequency_mhz)
    if nearest == 80.0:
        return _dual(5) if dual else _standard(3)
    if nearest == 40.0:
        return _dual(6) if dual else _standard(4)
    return _standard(5 if nearest == 20.0 else 6)


def live_dual(channels: Sequence[int], frequency_mhz: float) -> bool:
    """Whether live spectroscopy decodes with a dual layout.

    It does for channels exactly [0], [1] or [0, 1] at a frequency nearest 80 or 40 MHz. (The
    time-tagger conversion wants exactly 80.0 or 40.0: `dual_rule`.)

    Parameters
    ----------
    channels : sequence of int
        The acquisition's channels, in order.
    frequency_mhz : float
        The laser frequency in MHz.

    Returns
    -------
    bool
        Whether the dual layout applies.
    """
    return list(channels) in ([0], [1], [0, 1]) and nearest_frequency(frequency_mhz) in (80.0, 40.0)


def live_layout(acquisition: str, channels: Sequence[int], frequency_mhz: float) -> Layout:
    """The layout a live acquisition decodes its words with.

    Parameters
    ----------
    acquisition : str
        "spectroscopy" or "intensity" (which always decodes as 40 MHz).
    channels : sequence of int
        The acquisition's channels, in order.
    frequency_mhz : float
        The laser frequency in MHz.

    Returns
    -------
    Layout
        The words' layout.
    """
    if acquisition == "intensity":
        return layout_for(INTENSITY_LAYOUT_MHZ)
    return layout_for(frequency_mhz, live_dual(channels, frequency_mhz))


def layout_name(layout: Layout) -> str:
    """How messages name a layout: "standard 80", "dual 40".

    Parameters
    ----------
    layout : Layout
        One of the layouts `layout_for` gives.

    Returns
    -------
    str
        The layout's kind and frequency.
    """
    width = layout.coarse_mask.bit_length()
    mhz = {3: 80, 4: 40, 5: 20, 6: 10}[width] if not layout.dual else {5: 80, 6: 40}[width]
    return f"{'dual' if layout.dual else 'standard'} {mhz}"
