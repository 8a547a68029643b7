"""Bit layouts of the card's 32-bit event words, one per supported laser frequency.

Mirrors the extension module's decoding rules so that tools outside it read the
same words the same way; tests compare both.
"""
from dataclasses import dataclass
from typing import Optional

SUPPORTED_MHZ = (10.0, 20.0, 40.0, 80.0)
STAMP_MASK = 0x1FFF
STAMP_COUNTS = STAMP_MASK + 1  # counts per roll-over of the 13-bit time stamp
WRAP_MODULUS = 1 << 32  # the module counts roll-overs in 32 bits
STAMP_TO_PERIOD = 0.99609375  # each time-stamp count is 255/256 of a laser period
BIN_TO_PERIOD = 0.00390625    # 1/256


@dataclass(frozen=True)
class Layout:
    channel_bits: tuple[Optional[int], ...]  # None: the layout has no flag for that channel
    coarse_shift: int
    coarse_shift_second: Optional[int]
    coarse_mask: int
    marker_f_bit: int
    marker_l_bit: int
    marker_p_bit: int

    @property
    def step(self) -> int:
        return 256 // (self.coarse_mask + 1)

    @property
    def dual(self) -> bool:
        return self.coarse_shift_second is not None


def nearest_frequency(frequency_mhz: float) -> float:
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
    nearest = nearest_frequency(frequency_mhz)
    if nearest == 80.0:
        return _dual(5) if dual else _standard(3)
    if nearest == 40.0:
        return _dual(6) if dual else _standard(4)
    return _standard(5 if nearest == 20.0 else 6)


INTENSITY_LAYOUT_MHZ = 40.0  # live intensity tracing decodes every recording as 40 MHz (and a 25 ns period)


def live_dual(channels, frequency_mhz: float) -> bool:
    """Whether live spectroscopy decodes with a dual layout: channels exactly [0], [1] or [0, 1] at a
    frequency nearest 80 or 40 MHz. (The time-tagger conversion wants exactly 80.0 or 40.0: photons.dual_rule.)
    """
    return list(channels) in ([0], [1], [0, 1]) and nearest_frequency(frequency_mhz) in (80.0, 40.0)


def live_layout(acquisition: str, channels, frequency_mhz: float) -> Layout:
    """The layout a live acquisition ("spectroscopy" or "intensity") decodes its words with."""
    if acquisition == "intensity":
        return layout_for(INTENSITY_LAYOUT_MHZ)
    return layout_for(frequency_mhz, live_dual(channels, frequency_mhz))


def layout_name(layout: Layout) -> str:
    """How messages name a layout: "standard 80", "dual 40"."""
    width = layout.coarse_mask.bit_length()
    mhz = {3: 80, 4: 40, 5: 20, 6: 10}[width] if not layout.dual else {5: 80, 6: 40}[width]
    return f"{'dual' if layout.dual else 'standard'} {mhz}"
