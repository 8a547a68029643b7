#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "experiments/fcs/fcs_calculation.h"

namespace tyvo {

// Averages the first curve of every pair over the newest `num_acquisitions`
// stored calculations; starts the export in the background when the newest
// asks for it.
Result<FcsCalculationData, std::string> average_fcs_calculations(uint64_t num_acquisitions);

}  // namespace tyvo
