#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "experiments/fcs/fcs_core.h"

namespace tyvo {

// The arguments of one FCS run.
struct FcsRequest {
  std::vector<ChannelPair> correlations;
  uint64_t num_acquisitions = 0;
  std::vector<uint64_t> enabled_channels;
  uint32_t bin_width = 0;
  uint32_t acquisition_time = 0;
  bool export_data = false;
  std::string notes;
};

// A failed FCS run: unreadable input (reported behind the input prefix), or a
// bin width without a lag set (reported as the lag set's own text).
struct FcsRunError {
  enum class Kind { Input, UnsupportedBinWidth };
  Kind kind = Kind::Input;
  std::string text;
};

// Reads the input, correlates the requested pairs on the pool and hands the
// record to the background saver; returns before the file is written.
Status<FcsRunError> run_fluorescence_correlation_spectroscopy(const FcsRequest& request);

}  // namespace tyvo
