#include "python/error_mapping.h"

#include <utility>

namespace tyvo::py {
namespace {

PythonError runtime_error(std::string text) { return {ExceptionType::RuntimeError, std::move(text)}; }
PythonError value_error(std::string text) { return {ExceptionType::ValueError, std::move(text)}; }

}  // namespace

PythonError python_error(const ZestError& error) { return runtime_error(error.debug_text()); }

PythonError python_error(const ProcessError& error) { return runtime_error(error.debug_text()); }

PythonError python_error(const PoisonError& error) { return runtime_error(std::string(error.debug_text())); }

PythonError python_error(FirmwareError error) { return runtime_error(std::string(debug_text(error))); }

PythonError python_error(const FolderError& error) { return runtime_error(error.message); }

PythonError python_error(DetectionFailure failure) { return runtime_error(std::string(failure_text(failure))); }

PythonError python_error(const AcquisitionFailure& failure) { return runtime_error(failure.text); }

// Unreadable input is reported behind the input prefix; a bin width without a
// lag set as the lag set's own text.
PythonError python_error(const FcsRunError& error) {
  if (error.kind == FcsRunError::Kind::Input) return value_error("Error retrieving intensities data: " + error.text);
  return value_error(error.text);
}

PythonError python_error(const std::exception& error) { return runtime_error(error.what()); }

PythonError firmware_selection_error(const std::string& text) { return value_error(text); }

PythonError fcs_averaging_error(const std::string& text) {
  return value_error("Error retrieving FCS calculations data: " + text);
}

PythonError time_tagger_conversion_error(TimeTaggerConversion conversion, const std::string& text) {
  const char* prefix = conversion == TimeTaggerConversion::Spectroscopy
                           ? "Error during Spectroscopy time tagger processing: "
                           : "Error during Intensity Tracing time tagger processing: ";
  return runtime_error(prefix + text);
}

}  // namespace tyvo::py
