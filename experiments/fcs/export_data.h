#pragma once

#include <string>
#include <utility>

#include "common/result.h"
#include "experiments/fcs/fcs_calculation.h"

namespace tyvo {

// The binary export: "FCS1", then two length-prefixed compact JSON objects
// (the metadata with sorted keys, then the curves and the lag set).
std::string fcs_export_binary(const FcsCalculationData& result);

// The text export: a header of padded column labels, then one tab-separated
// line per lag holding each pair's first curve (the average).
std::string fcs_export_text(const FcsCalculationData& result);

// Writes both files into the folder; the paths written (binary, text) or the
// failure's text. A failure after the binary file leaves that file in place.
Result<std::pair<std::string, std::string>, std::string> write_fcs_export(const FcsCalculationData& result,
                                                                          const std::string& data_folder);

// The same into the `data` folder (created when missing), as a background job
// that prints its failure.
void export_fcs_data(FcsCalculationData result);

}  // namespace tyvo
