#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "experiments/fcs/fcs_calculation.h"
#include "experiments/fcs/intensity_input.h"

namespace tyvo {

// How the names of stored calculations start.
inline constexpr std::string_view kFcsCalculationPrefix = "fcs_calc";

// "fcs_calc_" + the identifier in 8-4-4-4-12 lowercase hex groups + "_" + time + ".json".
std::string fcs_calculation_name(const std::array<uint8_t, 16>& identifier, const std::tm& local_time);

// Writes the record into the folder under a fresh random name; the path
// written, or the failure's text.
Result<std::string, std::string> write_fcs_calculation(const FcsCalculationData& data, const std::string& data_folder);
// The same into the `data` folder (created when missing), as a background job
// that prints its failure.
// When the file cannot be written whole, `input` (the intensity file the
// calculation came from) is moved back, so the calculation can be run again.
void save_fcs_calculation(FcsCalculationData data, std::optional<MovedInput> input = std::nullopt);

Result<FcsCalculationData, std::string> load_fcs_calculation(const std::filesystem::path& path);

}  // namespace tyvo
