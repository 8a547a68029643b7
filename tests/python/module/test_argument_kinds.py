"""Argument conversion as every function applies it, before any work."""
import contextlib

import pytest

import tyvo_suite as ts


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


def start_it(**overrides):
    arguments = {"enabled_channels": [0, 1], "bin_width_micros": 1000}
    arguments.update(overrides)
    return ts.start_intensity_tracing(**arguments)


def start_sp(**overrides):
    arguments = {"enabled_channels": [0], "bin_width_micros": 1000, "frequency_mhz": 80.0, "firmware_file": "fw.tyvo"}
    arguments.update(overrides)
    return ts.start_spectroscopy(**arguments)


def fcs(**overrides):
    arguments = {"correlations": [(0, 1)], "num_acquisitions": 1, "enabled_channels": [0, 1], "bin_width": 1,
                 "acquisition_time": 1, "export_data": False, "notes": ""}
    arguments.update(overrides)
    return ts.fluorescence_correlation_spectroscopy(**arguments)


# (call, exception class, parameter the message must name or None)
REFUSED = [
    # u32 and u64
    (lambda: ts.str_sum(-1, 1), OverflowError, "a"),
    (lambda: ts.str_sum(2**64, 1), OverflowError, "a"),
    (lambda: ts.str_sum(1, 1.0), TypeError, "b"),
    (lambda: ts.str_sum("1", 1), TypeError, "a"),
    (lambda: start_it(bin_width_micros=2**32), OverflowError, "bin_width_micros"),
    (lambda: start_it(bin_width_micros=-1), OverflowError, "bin_width_micros"),
    (lambda: start_it(output_frequency_ms=-5), OverflowError, "output_frequency_ms"),
    (lambda: start_it(acquisition_time_millis=1.5), TypeError, "acquisition_time_millis"),
    # bool: exactly True or False
    (lambda: start_it(write_bin=1), TypeError, "write_bin"),
    (lambda: start_it(time_tagger=0), TypeError, "time_tagger"),
    (lambda: start_sp(write_data=1), TypeError, "write_data"),
    # str
    (lambda: start_it(firmware_file=b"fw"), TypeError, "firmware_file"),
    (lambda: start_sp(firmware_file=None), TypeError, "firmware_file"),
    # float
    (lambda: start_sp(frequency_mhz="80"), TypeError, "frequency_mhz"),
    (lambda: start_sp(tau_ns=[1.0]), TypeError, "tau_ns"),
    # list: a str is not a list, nor is a non-sequence, and one bad item fails the list
    (lambda: start_it(enabled_channels="0123"), TypeError, "enabled_channels"),
    (lambda: start_it(enabled_channels=5), TypeError, "enabled_channels"),
    (lambda: start_it(enabled_channels={0, 1}), TypeError, "enabled_channels"),
    (lambda: start_it(enabled_channels=[0, "1"]), TypeError, "enabled_channels"),
    (lambda: start_it(enabled_channels=[0, -1]), OverflowError, "enabled_channels"),
    (lambda: ts.get_spectroscopy_firmware("sync", 80.0, "01"), TypeError, "channels"),
    # pair: only a tuple of exactly two
    (lambda: fcs(correlations=[[0, 1]]), TypeError, "correlations"),
    (lambda: fcs(correlations=[(0, 1, 2)]), TypeError, "correlations"),
    (lambda: fcs(correlations=[(0, -1)]), OverflowError, "correlations"),
    (lambda: fcs(export_data=None), TypeError, "export_data"),
    (lambda: ts.average_fluorescence_correlation_spectroscopy(-1), OverflowError, "num_acquisitions"),
    (lambda: ts.spectroscopy_time_tagger([0], 1, None), TypeError, "frequency_mhz"),
    (lambda: ts.intensity_time_tagger([0], 2**32), OverflowError, "bin_width_micros"),
    # binding: missing, repeated and unknown arguments
    (lambda: ts.str_sum(1), TypeError, "b"),
    (lambda: ts.str_sum(1, 2, 3), TypeError, None),
    (lambda: ts.str_sum(1, a=2), TypeError, "a"),
    (lambda: ts.str_sum(1, c=2), TypeError, "c"),
    (lambda: ts.read_from_queue(), TypeError, "process_data"),
]


@pytest.mark.parametrize(("call", "exception", "parameter"), REFUSED)
def test_refused_arguments(call, exception, parameter):
    with pytest.raises(exception) as raised:
        call()
    if parameter is not None:
        assert f"'{parameter}'" in str(raised.value)


def test_conversion_runs_in_signature_order_and_stops_at_the_first_failure():
    # tau_ns comes before harmonics: its TypeError wins over the later OverflowError.
    with pytest.raises(TypeError, match="'tau_ns'"):
        start_sp(tau_ns="x", harmonics=-1)
    with pytest.raises(TypeError, match="'enabled_channels'"):
        ts.start_intensity_tracing("01", -1)


ACCEPTED = [
    lambda: start_it(enabled_channels=(0, 1)),
    lambda: start_it(enabled_channels=range(3)),
    lambda: start_it(enabled_channels=[Index(3)], bin_width_micros=Index(2**32 - 1)),
    lambda: start_it(acquisition_time_millis=None, firmware_file=None, time_tagger=None, write_bin=None,
                     write_data=None, output_frequency_ms=None),
    lambda: start_it(write_bin=True, write_data=False, output_frequency_ms=2**64 - 1),
    lambda: start_sp(frequency_mhz=80, tau_ns=Floaty(), harmonics=Index(2)),
    lambda: fcs(correlations=((0, 1), (Index(1), 2))),
    lambda: ts.get_spectroscopy_firmware("in", 80.0, [0], None, "usb"),
    lambda: ts.spectroscopy_time_tagger([], 0, float("nan")),
]


@pytest.fixture
def no_card_setup(isolated_home, monkeypatch, tmp_path):
    """No simulation and firmware found locally: a start gets as far as looking for the card."""
    monkeypatch.delenv("TYVO_FAKE", raising=False)
    firmwares = tmp_path / "firmwares"
    firmwares.mkdir()
    (firmwares / "intensity_tracing_sma.tyvo").write_bytes(b"\0\x09")
    (firmwares / "fw.tyvo").write_bytes(b"\0\x09")
    monkeypatch.setenv("FIRMWARES_ROOT", str(firmwares))


@pytest.mark.parametrize("call", ACCEPTED)
def test_accepted_arguments_reach_the_body(call, no_card_setup):
    # Past conversion a call does its work: here it fails for want of a card or
    # of input files, but never with a conversion error.
    with contextlib.suppress(RuntimeError, ValueError):
        call()
