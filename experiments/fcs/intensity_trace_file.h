#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "experiments/fcs/fcs_core.h"

namespace tyvo {

// The counts of an intensity-tracing data file, per channel of its header (a
// channel listed twice gets both columns); a trailing partial record is
// dropped, and a file without the header yields no traces.
Result<TracesByChannel, std::string> read_intensity_trace_file(const std::filesystem::path& path);

}  // namespace tyvo
