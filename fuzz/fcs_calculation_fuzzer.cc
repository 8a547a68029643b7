// Feeds arbitrary text to the reader of stored FCS calculations. What it
// accepts must survive being written back and read again unchanged: every
// field equal, every finite curve value to the bit, the others as NaN (they
// are stored as null).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "experiments/fcs/fcs_calculation_json.h"

using namespace tyvo;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool same_stored_value(double read, double read_back) {
  if (!std::isfinite(read)) return std::isnan(read_back);
  return std::memcmp(&read, &read_back, sizeof read) == 0;  // tells -0.0 from 0.0
}

bool same_curves(const std::vector<CorrelationCurve>& read, const std::vector<CorrelationCurve>& read_back) {
  if (read.size() != read_back.size()) return false;
  for (size_t c = 0; c < read.size(); ++c) {
    if (read[c].size() != read_back[c].size()) return false;
    for (size_t i = 0; i < read[c].size(); ++i) {
      if (!same_stored_value(read[c][i], read_back[c][i])) return false;
    }
  }
  return true;
}

bool same_calculation(const FcsCalculationData& read, const FcsCalculationData& read_back) {
  if (read.intensities_length != read_back.intensities_length || read.correlations != read_back.correlations ||
      read.num_acquisitions != read_back.num_acquisitions || read.enabled_channels != read_back.enabled_channels ||
      read.bin_width != read_back.bin_width || read.acquisition_time != read_back.acquisition_time ||
      read.notes != read_back.notes || read.export_data != read_back.export_data ||
      read.lag_index != read_back.lag_index || read.g2_correlations.size() != read_back.g2_correlations.size()) {
    return false;
  }
  for (size_t k = 0; k < read.g2_correlations.size(); ++k) {
    if (read.g2_correlations[k].pair != read_back.g2_correlations[k].pair ||
        !same_curves(read.g2_correlations[k].curves, read_back.g2_correlations[k].curves)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = parse_fcs_calculation(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) {
    check(!read.error().empty());
    return 0;
  }
  const std::string written = fcs_calculation_json(read.value());
  const auto read_back = parse_fcs_calculation(written);
  check(read_back.ok());
  check(same_calculation(read.value(), read_back.value()));
  // Written the same way twice: the stored form is one canonical text.
  check(fcs_calculation_json(read_back.value()) == written);
  return 0;
}
