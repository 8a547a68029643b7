#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "experiments/fcs/fcs_core.h"

namespace tyvo {

// The stored record of one FCS run, and the averaged result built from such
// records: the same fields, in the order of their JSON keys.
struct FcsCalculationData {
  uint64_t intensities_length = 0;
  std::vector<ChannelPair> correlations;
  uint64_t num_acquisitions = 0;
  std::vector<uint64_t> enabled_channels;
  uint32_t bin_width = 0;
  uint32_t acquisition_time = 0;
  std::string notes;
  bool export_data = false;
  LagIndex lag_index;
  std::vector<PairCorrelations> g2_correlations;
};

}  // namespace tyvo
