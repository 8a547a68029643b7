#include "zest/driver/error_reporting.h"

#include <array>
#include <atomic>

namespace tyvo::zest {
namespace {

// Entry 0 for success, entry k + 1 for status 0x8000 + k.
constexpr std::array<const char*, 17> kMessages{{
    "Success (no error)",
    "Attempt to use illegal card handle",
    "Status code is out of range",
    "NULL was used illegally as one of the parameter values",
    "The requested device is being used by another application",
    "The requested card ID does not correspond to any devices in the system",
    "An unspecified internal error occurred while communicating with the driver",
    "Not enough memory to complete the requested operation",
    "File not found",
    "Error while reading file",
    "File format is not recognised",
    "Operation timed out",
    "The device driver has not been installed correctly",
    "One of the requested signals is an input and cannot be set",
    "One of the requested signals is an output and cannot be waited for",
    "The image handle does not point to valid configuration data",
    "The configuration part type does not match the FPGA fitted to this board",
}};

// Written by every card opening and read by every failing call, on any thread.
std::atomic<ZestErrorHandler> error_handler{nullptr};

}  // namespace

const char* zest_status_message(uint32_t status) noexcept {
  if (status == kZestSuccess) return kMessages[0];
  if (status >= kZestIllegalHandle && status < kZestMaxError) return kMessages[status - 0x7FFF];
  return kMessages[kZestIllegalStatusCode - 0x7FFF];
}

uint32_t zest_register_error_handler(ZestErrorHandler handler) noexcept {
  error_handler.store(handler);
  return kZestSuccess;
}

void report_failure(const char* function_name, ZestHandle card, uint32_t status) noexcept {
  if (status == kZestSuccess) return;
  if (ZestErrorHandler handler = error_handler.load())
    handler(function_name, card, status, zest_status_message(status));
}

}  // namespace tyvo::zest
