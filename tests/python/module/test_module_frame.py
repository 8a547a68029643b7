import inspect
import subprocess
import sys
import textwrap

import pytest

import tyvo_suite

FUNCTIONS = [
    ("str_sum", "(a, b)"),
    ("check_card", "()"),
    ("request_stop", "()"),
    ("start_intensity_tracing",
     "(enabled_channels, bin_width_micros, acquisition_time_millis=None, firmware_file=None, "
     "time_tagger=None, write_bin=None, write_data=None, output_frequency_ms=None)"),
    ("start_spectroscopy",
     "(enabled_channels, bin_width_micros, frequency_mhz, firmware_file, acquisition_time_millis=None, "
     "write_data=None, write_bin=None, time_tagger=None, tau_ns=None, reference_file=None, harmonics=None)"),
    ("read_from_queue", "(process_data)"),
    ("pull_from_queue", "()"),
    ("set_fake", "(fake_config)"),
    ("get_spectroscopy_firmware", "(sync, frequency_mhz, channels, channel=None, sync_connection=None)"),
    ("detect_laser_frequency", "()"),
    ("detect_channels_connections", "()"),
    ("get_version", "()"),
    ("fluorescence_correlation_spectroscopy",
     "(correlations, num_acquisitions, enabled_channels, bin_width, acquisition_time, export_data, notes)"),
    ("average_fluorescence_correlation_spectroscopy", "(num_acquisitions)"),
    ("spectroscopy_time_tagger", "(enabled_channels, bin_width_micros, frequency_mhz)"),
    ("intensity_time_tagger", "(enabled_channels, bin_width_micros)"),
]
CLASSES = ["IntensityTracingResult", "SpectroscopyResult", "IntensityData", "PostProcessingFCSInput",
           "GtCorrelationResult", "DetectedConnectionsOutput"]


def test_module_registers_exactly_the_surface_in_order():
    public = [name for name in vars(tyvo_suite) if not name.startswith("_")]
    assert public == [name for name, _ in FUNCTIONS] + CLASSES
    assert tyvo_suite.__doc__ is None


@pytest.mark.parametrize(("name", "signature"), FUNCTIONS)
def test_function_carries_only_its_text_signature(name, signature):
    function = getattr(tyvo_suite, name)
    assert str(inspect.signature(function)) == signature
    assert function.__text_signature__ == signature
    assert function.__doc__ is None


@pytest.mark.parametrize("name", ["check_card", "request_stop", "pull_from_queue", "get_version",
                                  "detect_laser_frequency", "detect_channels_connections"])
def test_functions_without_parameters_refuse_any_argument(name):
    with pytest.raises(TypeError):
        getattr(tyvo_suite, name)(None)


@pytest.mark.parametrize(("a", "b", "expected"), [
    (2, 3, "5"),
    (0, 0, "0"),
    (2**64 - 1, 1, "0"),
    (2**64 - 1, 2**64 - 1, str(2**64 - 2)),
    (True, 1, "2"),
])
def test_str_sum_adds_modulo_2_to_the_64(a, b, expected):
    assert tyvo_suite.str_sum(a, b) == expected
    assert tyvo_suite.str_sum(b=b, a=a) == expected


def test_get_version_never_changes():
    assert tyvo_suite.get_version() == "1.0.66"
    tyvo_suite.str_sum(1, 2)
    assert tyvo_suite.get_version() == "1.0.66"


def test_set_fake_prints_and_sets_the_variable_for_the_process(tmp_path):
    # In a child interpreter: the variable stays set for the rest of the process.
    # A grandchild reads it as any program started afterwards would. Bytes throughout: the
    # module prints UTF-8, whatever the console's code page.
    script = textwrap.dedent("""
        import subprocess, sys, tyvo_suite
        assert tyvo_suite.set_fake(r"C:\\sim\\config ü.txt") is None
        show = "import os, sys; sys.stdout.buffer.write(os.environ['TYVO_FAKE'].encode())"
        sys.stdout.buffer.write(subprocess.run([sys.executable, "-c", show], capture_output=True).stdout + b"\\n")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, check=True)
    assert result.stdout.decode().replace("\r\n", "\n") == \
        "Setting fake config: C:\\sim\\config ü.txt\nC:\\sim\\config ü.txt\n"


def test_set_fake_refuses_a_text_the_environment_cannot_hold():
    with pytest.raises(ValueError):  # noqa: PT011 - which words the message takes is the module's own
        tyvo_suite.set_fake("a\0b")
