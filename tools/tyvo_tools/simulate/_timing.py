"""The laser timing a synthetic recording is made at: one home for its period, stamp count and layout."""

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Optional

from ..words import STAMP_TO_PERIOD, Layout, layout_for, live_layout, nearest_frequency


@dataclass(frozen=True)
class LaserTiming:
    """The laser's repetition frequency and the word layout a recording is made with.

    Every plan of the simulator takes its laser period, its time-stamp count and
    its layout from here, so that recordings and scans time their words alike.

    Parameters
    ----------
    frequency_mhz : float
        The laser's repetition frequency in MHz.
    dual : bool or None
        True for the dual layout, False for the standard one, None for the layout
        live spectroscopy decodes the recording's channels with at this frequency.

    Examples
    --------
    >>> timing = LaserTiming(80.0)
    >>> timing.period_ns, round(timing.stamp_ns, 6)
    (12.5, 12.451172)
    >>> timing.counts_of(1.0)  # whole stamp counts in a microsecond
    80
    """

    frequency_mhz: float = 80.0
    dual: Optional[bool] = False

    @property
    def period_ns(self) -> float:
        """The laser period in ns."""
        return (1.0 / self.frequency_mhz) * 1000.0

    @property
    def stamp_ns(self) -> float:
        """One count of the card's time stamp in ns: 255/256 of a laser period."""
        return self.period_ns * STAMP_TO_PERIOD

    def counts_of(self, microseconds: float) -> int:
        """A duration as the whole number of stamp counts it spans.

        Parameters
        ----------
        microseconds : float
            The duration in µs.

        Returns
        -------
        int
            The nearest whole number of stamp counts.
        """
        return round(float(microseconds) * 1000.0 / self.stamp_ns)

    def layout(self, channels: Sequence[int]) -> Layout:
        """The word layout of a recording of `channels` at this timing.

        Parameters
        ----------
        channels : sequence of int
            The recording's channels; they choose the layout only when `dual` is None.

        Returns
        -------
        Layout
            The bit layout the recording's words are made with.
        """
        if self.dual is None:
            return live_layout("spectroscopy", channels, self.frequency_mhz)
        return layout_for(self.frequency_mhz, self.dual)

    def check(self) -> None:
        """Raise unless a recording can be made at this timing.

        Raises
        ------
        ValueError
            The frequency is not positive, or a dual layout is asked for where none exists.
        """
        if not (math.isfinite(self.frequency_mhz) and self.frequency_mhz > 0):
            raise ValueError("frequency_mhz must be positive")
        if self.dual and nearest_frequency(self.frequency_mhz) not in (80.0, 40.0):
            raise ValueError("the dual layouts exist only at 80 and 40 MHz")


class TimedPlan:
    """The timing every plan of laser-timed words takes from its frequency, layout choice and channels."""

    frequency_mhz: float
    dual: Optional[bool]
    channels: Sequence[int]

    @property
    def timing(self) -> LaserTiming:
        """The laser timing the words are made at."""
        return LaserTiming(self.frequency_mhz, self.dual)

    @property
    def period_ns(self) -> float:
        """The laser period in ns."""
        return self.timing.period_ns

    @property
    def stamp_ns(self) -> float:
        """One time-stamp count in ns."""
        return self.timing.stamp_ns

    @property
    def layout(self) -> Layout:
        """The bit layout of the words."""
        return self.timing.layout(self.channels)
