#include "experiments/fcs/fcs_run.h"

#include <utility>

#include "experiments/fcs/fcs_calculation.h"
#include "experiments/fcs/fcs_calculation_files.h"
#include "experiments/fcs/intensity_input.h"

namespace tyvo {

Status<FcsRunError> run_fluorescence_correlation_spectroscopy(const FcsRequest& request) {
  using Kind = FcsRunError::Kind;
  auto input = load_intensity_traces(request.bin_width, request.acquisition_time);
  if (!input) return Err(FcsRunError{Kind::Input, std::move(input).error()});
  auto lags = build_lag_index(static_cast<double>(request.bin_width));
  if (!lags) return Err(FcsRunError{Kind::UnsupportedBinWidth, std::move(lags).error()});
  if (!input.value().file_found && !request.correlations.empty()) {
    return Err(FcsRunError{Kind::Input, "no intensity-tracing data file to correlate"});
  }
  auto correlations = compute_correlations(input.value().traces, request.correlations, lags.value());
  if (!correlations) return Err(FcsRunError{Kind::Input, std::move(correlations).error()});

  FcsCalculationData data;
  data.intensities_length = input.value().intensities_length;
  data.correlations = request.correlations;
  data.num_acquisitions = request.num_acquisitions;
  data.enabled_channels = request.enabled_channels;
  data.bin_width = request.bin_width;
  data.acquisition_time = request.acquisition_time;
  data.notes = request.notes;
  data.export_data = request.export_data;
  data.lag_index = std::move(lags).value();
  data.g2_correlations = std::move(correlations).value();
  save_fcs_calculation(std::move(data), std::move(input.value().moved));
  return ok_status();
}

}  // namespace tyvo
