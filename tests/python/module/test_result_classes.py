import inspect
import pydoc
import re

import pytest

import fcs_reference as ref
import tyvo_suite as ts


def without_layout(text):
    return re.sub(r"[\s|]", "", text)


@pytest.fixture
def constructible_classes(isolated_home):
    """The three classes with a constructor; PostProcessingFCSOutput only as the type of an FCS average."""
    stored = isolated_home / ".tyvo-suite" / "data" / "fcs_calc_a.json"
    stored.parent.mkdir(parents=True)
    stored.write_text(ref.calculation_json(1, [(0, 0)], 1, [0], 1, 1, "", False, [0], [((0, 0), [[1.0]])]),
                      encoding="utf-8")
    average = ts.average_fluorescence_correlation_spectroscopy(1)
    return {cls.__name__: cls for cls in (ts.IntensityData, ts.GtCorrelationResult, type(average))}


@pytest.mark.parametrize(("name", "signature"), [
    ("IntensityData", "(index, data)"),
    ("GtCorrelationResult", "(lag_index, g2_correlations)"),
    ("PostProcessingFCSOutput", "(export_data, num_acquisitions, correlations, enabled_channels, bin_width, "
                                "acquisition_time, lag_index, notes, intensities_length, g2_correlations)"),
])
def test_constructors_carry_their_text_signature(constructible_classes, name, signature):
    cls = constructible_classes[name]
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "tyvo_suite")
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    assert not cls.__doc__
    # help() shows the call; Python 3.13 breaks a long one over lines in its margin.
    assert without_layout(name + signature) in without_layout(pydoc.render_doc(cls, renderer=pydoc.plaintext))


@pytest.mark.parametrize("cls", [ts.IntensityTracingResult, ts.SpectroscopyResult, ts.PostProcessingFCSInput,
                                 ts.DetectedConnectionsOutput])
def test_classes_without_constructor_cannot_be_created(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None


def test_intensity_data_reads_back_fresh_lists():
    data = ts.IntensityData(3, [1, 2, 3])
    assert (data.index, data.data) == (3, [1, 2, 3])
    first = data.data
    first.append(4)
    assert data.data == [1, 2, 3]
    assert data.data is not data.data
    same = ts.IntensityData(index=2**64 - 1, data=(0,))
    assert (same.index, same.data) == (2**64 - 1, [0])


@pytest.mark.parametrize(("args", "exception"), [
    ((3, "123"), TypeError),
    ((-1, [1]), OverflowError),
    ((1, [2**64]), OverflowError),
    ((1.0, [1]), TypeError),
])
def test_intensity_data_refuses_bad_arguments(args, exception):
    with pytest.raises(exception):
        ts.IntensityData(*args)


def test_attributes_are_read_only():
    data = ts.IntensityData(3, [1])
    with pytest.raises(AttributeError):
        data.index = 4
    with pytest.raises(AttributeError):
        data.other = 1
    with pytest.raises(AttributeError):
        del data.data


def test_gt_correlation_result():
    result = ts.GtCorrelationResult([0, 1], [])
    assert (result.lag_index, result.g2_correlations) == ([0, 1], [])
    with pytest.raises(OverflowError):
        ts.GtCorrelationResult([2**31], [])
    assert ts.GtCorrelationResult([-2**31], []).lag_index == [-2**31]
    with pytest.raises(TypeError):
        ts.GtCorrelationResult([0], [(1, [1.0])])
    with pytest.raises(TypeError):
        ts.GtCorrelationResult([0], [[None, [1.0]]])
    with pytest.raises(TypeError):
        ts.GtCorrelationResult("01", [])
