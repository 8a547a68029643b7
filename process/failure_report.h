#pragma once

#include <string>

#include "common/console.h"
#include "process/result_queue.h"

namespace tyvo {

// What an acquisition could not keep: said on the error stream, and queued
// so the Python caller taking the results meets it before the End.
inline void report_failure(const std::string& text, ResultQueue& queue) {
  print_error_line(text);
  queue.push(AcquisitionFailure{text});
}

}  // namespace tyvo
