#pragma once

// How the library's errors reach Python, in one place: for each error the
// exception type and its message. Pure, so the table is testable without an
// interpreter; raise_error (python/raise_error.h) raises what it returns.
// Exceptions that are no library error are raised where they arise: argument
// conversion's, set_fake's checks, a refused exit handler, and C++ exceptions
// escaping a function body (python/function_entry.h).

#include <exception>
#include <string>

#include "common/errors.h"
#include "common/poisonable_mutex.h"
#include "experiments/detection_wait.h"
#include "experiments/fcs/fcs_run.h"
#include "process/app_folders.h"
#include "process/queue_message.h"

namespace tyvo::py {

enum class ExceptionType { RuntimeError, ValueError };

// A library error as Python receives it.
struct PythonError {
  ExceptionType type;
  std::string text;
};

PythonError python_error(const ZestError& error);
PythonError python_error(const ProcessError& error);
PythonError python_error(const PoisonError& error);
PythonError python_error(FirmwareError error);
PythonError python_error(const FolderError& error);
PythonError python_error(DetectionFailure failure);
PythonError python_error(const AcquisitionFailure& failure);
PythonError python_error(const FcsRunError& error);
// What a start or a detection caught while holding the process lock.
PythonError python_error(const std::exception& error);

// The errors that come as plain text, one function for each work that fails with one.
PythonError firmware_selection_error(const std::string& text);  // spectroscopy_firmware_name
PythonError fcs_averaging_error(const std::string& text);       // average_fcs_calculations

enum class TimeTaggerConversion { Spectroscopy, IntensityTracing };
PythonError time_tagger_conversion_error(TimeTaggerConversion conversion, const std::string& text);

}  // namespace tyvo::py
