#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "experiments/fcs/fcs_calculation.h"

namespace tyvo {

// The stored form: one compact JSON object, keys in field order.
std::string fcs_calculation_json(const FcsCalculationData& data);

// Keys in any order, unknown keys ignored, all ten required once; null in a
// curve reads back as NaN, the value that was written as null.
Result<FcsCalculationData, std::string> parse_fcs_calculation(std::string_view json);

}  // namespace tyvo
