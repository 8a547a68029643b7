#include "experiments/fcs/fcs_calculation_average.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "experiments/fcs/data_folder_files.h"
#include "experiments/fcs/export_data.h"
#include "experiments/fcs/fcs_calculation_files.h"

namespace fs = std::filesystem;

namespace tyvo {

Result<FcsCalculationData, std::string> average_fcs_calculations(uint64_t num_acquisitions) {
  auto folder = data_folder_to_read();
  if (!folder) return Err(std::move(folder).error());
  auto stored = newest_with_prefix(folder.value(), kFcsCalculationPrefix);
  if (!stored) return Err(std::move(stored).error());
  const std::vector<fs::path>& paths = stored.value();
  if (paths.empty()) return Err(std::string("no stored FCS calculation in the data folder"));

  auto newest = load_fcs_calculation(paths.front());
  if (!newest) return Err(std::move(newest).error());
  FcsCalculationData result = std::move(newest).value();

  // Pairs in the order they are first met, each with its curves newest first.
  std::vector<PairCorrelations> gathered;
  const size_t used = static_cast<size_t>(std::min<uint64_t>(num_acquisitions, paths.size()));
  for (size_t i = 0; i < used; ++i) {
    auto calculation = load_fcs_calculation(paths[i]);
    if (!calculation) return Err(std::move(calculation).error());
    for (PairCorrelations& entry : calculation.value().g2_correlations) {
      // An entry without curves has no first curve to contribute.
      if (entry.curves.empty()) continue;
      auto same_pair = std::find_if(gathered.begin(), gathered.end(),
                                    [&entry](const PairCorrelations& known) { return known.pair == entry.pair; });
      if (same_pair == gathered.end()) {
        same_pair = gathered.insert(gathered.end(), PairCorrelations{entry.pair, {}});
      }
      same_pair->curves.push_back(std::move(entry.curves.front()));
    }
  }
  for (PairCorrelations& entry : gathered) {
    auto average = average_correlations(entry.curves);
    if (!average) {
      return Err("pair (" + std::to_string(entry.pair.first) + ", " + std::to_string(entry.pair.second) +
                 "): " + std::move(average).error() + "; were the calculations made with different bin widths?");
    }
    entry.curves.insert(entry.curves.begin(), std::move(average).value());
  }

  result.num_acquisitions = num_acquisitions;
  result.g2_correlations = std::move(gathered);
  if (result.export_data) export_fcs_data(result);
  return result;
}

}  // namespace tyvo
