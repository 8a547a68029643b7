"""The module used the way the guide uses it, for `mypy --strict` against the stubs.

Never run, only type-checked (scripts/check_stubs.sh). `assert_type` pins what
each call returns; each `type: ignore[...]` line is a call the module refuses at
run time, and strict mode's unused-ignore warning fails the check if the stubs
ever let it through.
"""
from typing import TYPE_CHECKING, List, Literal, Optional, Tuple

from typing_extensions import assert_type

import tyvo_suite as ts

if TYPE_CHECKING:
    from tyvo_suite import EndItem, IntensityTracingItem, PhasorsItem, QueueItem, SpectroscopyItem


def intensity_tracing(config: str) -> List[int]:
    ts.set_fake(config)
    result = ts.start_intensity_tracing([0, 1], 1000, 10000, write_data=True, time_tagger=True)
    assert_type(result.data_file, Optional[str])
    assert_type(result.bin_file, Optional[str])
    assert_type(result.time_tagger_file, Optional[str])
    totals = [0] * 8
    ended = False
    while not ended:
        items: List["QueueItem"] = ts.pull_from_queue()
        for item in items:
            if len(item) == 1:
                end: "EndItem" = item
                assert_type(end[0], Literal["end"])
                ended = True
            elif len(item) == 2 and isinstance(item[0], tuple):
                counts: "IntensityTracingItem" = item
                (time_ns,), channel_counts = counts
                assert_type(time_ns, float)
                for channel, count in enumerate(channel_counts):
                    totals[channel] += count
    ts.request_stop()
    return totals


def every_argument() -> None:
    ts.start_intensity_tracing(
        enabled_channels=(0, 1),
        bin_width_micros=1000,
        acquisition_time_millis=None,
        firmware_file="intensity_tracing_sma.tyvo",
        time_tagger=False,
        write_bin=True,
        write_data=None,
        output_frequency_ms=50,
    )
    ts.start_spectroscopy(
        enabled_channels=[0],
        bin_width_micros=100000,
        frequency_mhz=80,
        firmware_file="firmware.tyvo",
        acquisition_time_millis=2000,
        write_data=True,
        write_bin=False,
        time_tagger=None,
        tau_ns=2.5,
        reference_file=None,
        harmonics=2,
    )


def spectroscopy(firmware: str) -> List[Tuple[float, float]]:
    calibration = ts.start_spectroscopy([0], 100000, 80.0, firmware, 2000, tau_ns=2.5)
    assert_type(calibration.data_file, str)
    assert_type(calibration.bin_file, Optional[str])
    ts.request_stop()
    ts.start_spectroscopy([0], 100000, 80.0, firmware, 2000, reference_file=calibration.data_file + ".calibration.json")
    points: List[Tuple[float, float]] = []
    for item in ts.pull_from_queue():
        if len(item) == 4:
            phasors: "PhasorsItem" = item
            (tag,), (channel,), (harmonic,), pairs = phasors
            assert_type(tag, Literal["sp_phasors"])
            assert_type(channel, int)
            assert_type(harmonic, int)
            points.extend(pairs)
        elif len(item) == 3:
            histogram: "SpectroscopyItem" = item
            assert_type(histogram[2], Tuple[int, ...])
    return points


def live_callback() -> None:
    seen: List[float] = []

    def process_data(time_ns: float, index: int, counts: List[int]) -> None:
        seen.append(time_ns + index + sum(counts))

    assert_type(ts.read_from_queue(process_data), None)
    assert_type(ts.read_from_queue(process_data=lambda time_ns, index, counts: None), None)


def detections_and_firmware() -> None:
    assert_type(ts.check_card(), int)
    assert_type(ts.detect_laser_frequency(), float)
    connections = ts.detect_channels_connections()
    assert_type(connections.sma_channels, List[int])
    assert_type(connections.usb_laser_sync_out, bool)
    assert_type(ts.get_spectroscopy_firmware("in", 80.0, [0]), str)
    ts.get_spectroscopy_firmware(sync="out", frequency_mhz=20, channels=(0, 1), channel="usb", sync_connection=None)


def post_processing() -> None:
    assert_type(ts.intensity_time_tagger([0, 1], 1000), str)
    assert_type(ts.spectroscopy_time_tagger([0], 100, 80.0), str)
    assert_type(ts.fluorescence_correlation_spectroscopy([(0, 1), (0, 0)], 3, [0, 1], 10, 10000, True, ""), None)
    averaged = ts.average_fluorescence_correlation_spectroscopy(3)
    assert_type(averaged.lag_index, List[int])
    assert_type(averaged.g2_correlations, List[Tuple[Tuple[int, int], List[List[float]]]])
    assert_type(averaged.notes, str)
    assert_type(ts.get_version(), str)
    assert_type(ts.str_sum(2, 3), str)


def result_classes() -> None:
    data = ts.IntensityData(3, [1, 2, 3])
    assert_type(data.index, int)
    assert_type(data.data, List[int])
    result = ts.GtCorrelationResult(lag_index=[0, 1], g2_correlations=[])
    assert_type(result.g2_correlations, List[Tuple[ts.Correlation, List[float]]])
    for correlation, curve in result.g2_correlations:
        assert_type(correlation.intensity1_index, int)
        ts.GtCorrelationResult([0], [(correlation, curve)])
    fcs_input: Optional[ts.PostProcessingFCSInput] = None
    if fcs_input is not None:
        assert_type(fcs_input.intensities, List[ts.IntensityData])


def refused_calls(result: ts.SpectroscopyResult, data: ts.IntensityData) -> None:
    ts.start_spectroscopy([0], 100, 80.0, "f.tyvo", write_data=1)  # type: ignore[arg-type]
    ts.start_intensity_tracing("0123", 1000)  # type: ignore[arg-type]
    ts.start_intensity_tracing([0], 1000.0)  # type: ignore[arg-type]
    ts.get_spectroscopy_firmware("IN", 80.0, [0])  # type: ignore[arg-type]
    ts.get_spectroscopy_firmware("in", 80.0, [0], channel="SMA")  # type: ignore[arg-type]
    ts.fluorescence_correlation_spectroscopy([[0, 1]], 1, [0], 10, 1000, True, "")  # type: ignore[list-item]
    ts.set_fake(None)  # type: ignore[arg-type]
    ts.check_card(0)  # type: ignore[call-arg]
    ts.str_sum(a=1, c=2)  # type: ignore[call-arg]
    ts.read_from_queue(lambda time_ns: None)  # type: ignore[arg-type, misc]
    ts.IntensityData(3, "123")  # type: ignore[arg-type]
    data.index = 4  # type: ignore[misc]
    result.data_file = ""  # type: ignore[misc]
    name: str = result.bin_file  # type: ignore[assignment]
    del name
