// The extension module: sixteen functions in their fixed order, then the
// public result classes. Nothing else is created at import.

#include <array>
#include <string>

#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/process_slot.h"
#include "python/result_classes.h"
#include "python/signatures.h"

namespace tyvo::py {
namespace {

using namespace signatures;

const std::array kFunctions{
    entry<str_sum>(kStrSum),
    entry<check_card>(kCheckCard),
    entry<request_stop>(kRequestStop),
    entry<start_intensity_tracing>(kStartIntensityTracing),
    entry<start_spectroscopy>(kStartSpectroscopy),
    entry<read_from_queue>(kReadFromQueue),
    entry<pull_from_queue>(kPullFromQueue),
    entry<set_fake>(kSetFake),
    entry<get_spectroscopy_firmware>(kGetSpectroscopyFirmware),
    entry<detect_laser_frequency>(kDetectLaserFrequency),
    entry<detect_channels_connections>(kDetectChannelsConnections),
    entry<get_version>(kGetVersion),
    entry<fluorescence_correlation_spectroscopy>(kFluorescenceCorrelationSpectroscopy),
    entry<average_fluorescence_correlation_spectroscopy>(kAverageFluorescenceCorrelationSpectroscopy),
    entry<spectroscopy_time_tagger>(kSpectroscopyTimeTagger),
    entry<intensity_time_tagger>(kIntensityTimeTagger),
};

// Python keeps pointers into these for the life of the module.
std::array<std::string, kFunctions.size()> docs;
std::array<PyMethodDef, kFunctions.size() + 1> methods;
std::array<std::string, kFunctions.size()> names;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tyvo_suite", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    const FunctionEntry& function = kFunctions[i];
    names[i] = std::string(function.signature->name);
    docs[i] = function.signature->doc();
    methods[i] = {names[i].c_str(), function.function, function.flags, docs[i].c_str()};
  }
  methods.back() = {nullptr, nullptr, 0, nullptr};
  module_def.m_methods = methods.data();

  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module || !register_result_classes(module.get())) return nullptr;
  // An acquisition still running when the interpreter exits is stopped in
  // order, so its files end complete.
  if (Py_AtExit(&stop_acquisition_at_exit) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register the exit handler");
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace tyvo::py

PyMODINIT_FUNC PyInit_tyvo_suite() {
  try {
    return tyvo::py::create_module();
  } catch (...) {
    return tyvo::py::raise_from_current_exception();
  }
}
