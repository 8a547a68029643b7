#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "experiments/fcs/fcs_core.h"

namespace tyvo {

// The subfolder of `data` that holds the intensity files already correlated.
inline constexpr std::string_view kIntensityFolder = "fcs-intensity";

// Where the input file was moved from and to.
struct MovedInput {
  std::filesystem::path from;
  std::filesystem::path to;
};

struct IntensityTraces {
  TracesByChannel traces;
  uint64_t intensities_length = 0;
  bool file_found = false;
  std::optional<MovedInput> moved;
};

// Reads the newest intensity-tracing data file of the `data` folder (not
// created here) and moves it into its `fcs-intensity` subfolder, so the next
// call takes the next file. No file is no error: the traces are empty.
Result<IntensityTraces, std::string> load_intensity_traces(uint32_t bin_width, uint32_t acquisition_time);

// Puts an input back where a calculation that could not be saved took it
// from, unless another file has taken that name meanwhile.
void restore_input(const MovedInput& input);

}  // namespace tyvo
