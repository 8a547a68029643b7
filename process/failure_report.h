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

// The same for a failure met while something else failed (memory running
// out, say): a report that cannot be made is dropped rather than thrown.
inline void report_failure_noexcept(const char* what, const char* why, ResultQueue& queue) noexcept {
  try {
    report_failure(std::string(what) + why, queue);
  } catch (...) {
  }
}

}  // namespace tyvo
