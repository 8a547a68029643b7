#include "zest/driver/error_reporting.h"

#include <atomic>

namespace tyvo::zest {
namespace {

// Written by every card opening and read by every failing call, on any thread.
std::atomic<ZestErrorHandler> error_handler{nullptr};

}  // namespace

const char* zest_status_message(uint32_t status) noexcept {
  // The limits and every value the driver does not define read as an illegal status code.
  if (const char* message = ZestStatus{static_cast<int32_t>(status)}.message()) return message;
  return ZestStatus{ZestStatus::kIllegalStatusCode}.message();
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
