#include <string>
#include <tuple>
#include <utility>

#include "experiments/fcs/background_work.h"
#include "experiments/fcs/fcs_calculation_average.h"
#include "experiments/fcs/fcs_run.h"
#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/raise_error.h"
#include "python/result_classes.h"
#include "python/signatures.h"

namespace tyvo::py {
namespace {

using namespace kind;
using namespace signatures;

// Saving and export run after the call returns; the interpreter's exit waits
// for them so their files are complete. Registered with the first FCS call,
// the only way such work starts.
void wait_for_fcs_files_at_exit() { wait_for_background_work(); }

bool ensure_exit_wait() {
  static const bool registered = Py_AtExit(&wait_for_fcs_files_at_exit) == 0;
  if (!registered) PyErr_SetString(PyExc_RuntimeError, "cannot register the exit handler for FCS files");
  return registered;
}

// tyvo::ChannelPair is the library's pair; py::ChannelPair the tuple Python sees.
std::vector<tyvo::ChannelPair> channel_pairs(const std::vector<std::tuple<uint64_t, uint64_t>>& tuples) {
  std::vector<tyvo::ChannelPair> pairs;
  pairs.reserve(tuples.size());
  for (const auto& [first, second] : tuples) pairs.push_back({first, second});
  return pairs;
}

PostProcessingFCSOutputValue output_value(FcsCalculationData&& data) {
  PostProcessingFCSOutputValue value;
  value.export_data = data.export_data;
  value.num_acquisitions = data.num_acquisitions;
  for (const tyvo::ChannelPair& pair : data.correlations) value.correlations.emplace_back(pair.first, pair.second);
  value.enabled_channels = std::move(data.enabled_channels);
  value.bin_width = data.bin_width;
  value.acquisition_time = data.acquisition_time;
  value.lag_index = std::move(data.lag_index);
  value.notes = std::move(data.notes);
  value.intensities_length = data.intensities_length;
  for (PairCorrelations& entry : data.g2_correlations) {
    value.g2_correlations.emplace_back(py::ChannelPair{entry.pair.first, entry.pair.second}, std::move(entry.curves));
  }
  return value;
}

}  // namespace

PyObject* fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<PairOf<U64>>, U64, ListOf<U64>, U32, U32, Bool, Str>(
      kFluorescenceCorrelationSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  if (!ensure_exit_wait()) return nullptr;
  auto& [correlations, num_acquisitions, enabled_channels, bin_width, acquisition_time, export_data, notes] = *parsed;
  FcsRequest request;
  request.correlations = channel_pairs(correlations);
  request.num_acquisitions = num_acquisitions;
  request.enabled_channels = std::move(enabled_channels);
  request.bin_width = bin_width;
  request.acquisition_time = acquisition_time;
  request.export_data = export_data;
  request.notes = std::move(notes);

  Status<FcsRunError> run = ok_status();
  {
    GilRelease released;
    run = run_fluorescence_correlation_spectroscopy(request);
  }
  if (!run) return py::raise_error(python_error(run.error()));
  Py_RETURN_NONE;
}

PyObject* average_fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<U64>(kAverageFluorescenceCorrelationSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  if (!ensure_exit_wait()) return nullptr;
  const auto [num_acquisitions] = *parsed;
  Result<FcsCalculationData, std::string> averaged = Err(std::string());
  {
    GilRelease released;
    averaged = average_fcs_calculations(num_acquisitions);
  }
  if (!averaged) return py::raise_error(fcs_averaging_error(averaged.error()));
  return to_python(output_value(std::move(averaged).value()));
}

}  // namespace tyvo::py
