#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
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

// The counts of an intensity-tracing data file, per channel of its header (a
// channel listed twice gets both columns); a trailing partial record is
// dropped, and a file without the header yields no traces.
Result<TracesByChannel, std::string> read_intensity_trace_file(const std::filesystem::path& path);

// Reads the newest intensity-tracing data file of the `data` folder (not
// created here) and moves it into its `fcs-intensity` subfolder, so the next
// call takes the next file. No file is no error: the traces are empty.
Result<IntensityTraces, std::string> load_intensity_traces(uint32_t bin_width, uint32_t acquisition_time);

// Reads the input, correlates the requested pairs on the pool and hands the
// record to the background saver; returns before the file is written.
Status<FcsRunError> run_fluorescence_correlation_spectroscopy(const FcsRequest& request);

// The stored form: one compact JSON object, keys in field order.
std::string fcs_calculation_json(const FcsCalculationData& data);
// Keys in any order, unknown keys ignored, all ten required once; null in a
// curve reads back as NaN, the value that was written as null.
Result<FcsCalculationData, std::string> parse_fcs_calculation(std::string_view json);
Result<FcsCalculationData, std::string> load_fcs_calculation(const std::filesystem::path& path);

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

// Averages the first curve of every pair over the newest `num_acquisitions`
// stored calculations; starts the export in the background when the newest
// asks for it.
Result<FcsCalculationData, std::string> average_fcs_calculations(uint64_t num_acquisitions);

}  // namespace tyvo
