from typing import Union

import pytest

from tyvo_tools.simulate import DetectionPlan, LaserTiming, RecordingPlan, ScanPlan
from tyvo_tools.words import STAMP_TO_PERIOD, layout_for, live_layout


@pytest.mark.parametrize(("frequency_mhz", "dual"),
                         [(80.0, False), (80.0, True), (40.0, True), (20.0, False), (33.3, False)])
def test_recordings_and_scans_time_their_words_alike(frequency_mhz: float, dual: bool) -> None:
    recording = RecordingPlan(frequency_mhz=frequency_mhz, dual=dual)
    scan = ScanPlan(frequency_mhz=frequency_mhz, dual=dual)
    assert recording.timing == scan.timing == LaserTiming(frequency_mhz, dual)
    assert recording.period_ns == scan.period_ns == 1000.0 / frequency_mhz
    assert recording.stamp_ns == scan.stamp_ns == pytest.approx(1000.0 / frequency_mhz * STAMP_TO_PERIOD)
    assert recording.layout == scan.layout == layout_for(frequency_mhz, dual)


@pytest.mark.parametrize(("timing", "message"), [
    (LaserTiming(0.0), "frequency_mhz must be positive"),
    (LaserTiming(float("nan")), "frequency_mhz must be positive"),
    (LaserTiming(20.0, dual=True), "the dual layouts exist only at 80 and 40 MHz"),
])
def test_every_plan_refuses_a_timing_it_cannot_make(timing: LaserTiming, message: str) -> None:
    plans: list[Union[RecordingPlan, ScanPlan, DetectionPlan]] = [
        RecordingPlan(frequency_mhz=timing.frequency_mhz, dual=bool(timing.dual)),
             ScanPlan(frequency_mhz=timing.frequency_mhz, dual=timing.dual)]
    if not timing.dual:
        plans.append(DetectionPlan(kind="frequency", frequency_mhz=timing.frequency_mhz))
    for plan in plans:
        with pytest.raises(ValueError, match=message):
            plan.validate()


def test_a_scan_without_a_chosen_layout_takes_the_one_live_spectroscopy_decodes() -> None:
    assert ScanPlan(frequency_mhz=80.0, channels=(0, 1), dual=None).timing.dual is None
    for channels in [(0,), (0, 1), (0, 5)]:
        assert ScanPlan(frequency_mhz=80.0, channels=channels).layout == live_layout("spectroscopy", channels, 80.0)
