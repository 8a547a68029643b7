#pragma once

#include <cstdint>

#include "zest/driver/zest_driver.h"

namespace tyvo::zest {

// Hands a failure to the error handler, if one is set; success is not reported.
void report_failure(const char* function_name, ZestHandle card, uint32_t status) noexcept;

}  // namespace tyvo::zest
