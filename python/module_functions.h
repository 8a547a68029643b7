#pragma once

// The bodies of the module's functions, one file per concern. Each receives the
// call's arguments (or none) and returns a new reference or nullptr with a
// Python exception set.

#include "python/py_ref.h"

namespace tyvo::py {

// basic_functions.cc
PyObject* str_sum(PyObject* args, PyObject* kwargs);
PyObject* set_fake(PyObject* args, PyObject* kwargs);
PyObject* get_version();

// acquisition_control.cc
PyObject* check_card();
PyObject* request_stop();
PyObject* start_intensity_tracing(PyObject* args, PyObject* kwargs);
PyObject* start_spectroscopy(PyObject* args, PyObject* kwargs);

// result_delivery.cc
PyObject* read_from_queue(PyObject* args, PyObject* kwargs);
PyObject* pull_from_queue();

// firmware_functions.cc
PyObject* get_spectroscopy_firmware(PyObject* args, PyObject* kwargs);

// detection_functions.cc
PyObject* detect_laser_frequency();
PyObject* detect_channels_connections();

// fcs_functions.cc
PyObject* fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs);
PyObject* average_fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs);

// time_tagger_functions.cc
PyObject* spectroscopy_time_tagger(PyObject* args, PyObject* kwargs);
PyObject* intensity_time_tagger(PyObject* args, PyObject* kwargs);

}  // namespace tyvo::py
