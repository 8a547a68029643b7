#include "experiments/fcs/export_data.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/console.h"
#include "common/number_text.h"
#include "common/output_file.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"
#include "experiments/fcs/background_work.h"
#include "experiments/fcs/correlations_json_writer.h"
#include "experiments/utils.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr size_t kTauWidth = 10;
constexpr size_t kColumnWidth = 25;

void append_padded(std::string& out, const std::string& text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

std::string text_value(double value) {
  if (value == 0.0) return "0.000000000000000";  // -0.0 included
  return plain_decimal(value);
}

}  // namespace

std::string fcs_export_binary(const FcsCalculationData& result) {
  JsonWriter metadata;
  metadata.begin_object()
      .key("acquisition_time")
      .value(result.acquisition_time)
      .key("bin_width")
      .value(result.bin_width)
      .key("correlations");
  fcs_detail::write_pairs(metadata, result.correlations);
  metadata.key("enabled_channels")
      .value(result.enabled_channels)
      .key("notes")
      .value(result.notes)
      .key("num_acquisitions")
      .value(result.num_acquisitions)
      .end_object();

  JsonWriter curves;
  curves.begin_object().key("g2_correlations");
  fcs_detail::write_g2_correlations(curves, result.g2_correlations);
  curves.key("lag_index").value(result.lag_index).end_object();

  ByteBuffer bytes;
  append_file_header(bytes, "FCS1", metadata.str());
  append_le(bytes, static_cast<uint32_t>(curves.str().size()));
  bytes.insert(bytes.end(), curves.str().begin(), curves.str().end());
  return std::string(bytes.begin(), bytes.end());
}

std::string fcs_export_text(const FcsCalculationData& result) {
  std::string out;
  append_padded(out, "Tau", kTauWidth);
  for (const PairCorrelations& entry : result.g2_correlations) {
    // Channels are numbered from 1 for the reader; 2^64 - 1 wraps like the stored number.
    append_padded(out, "Ch" + std::to_string(entry.pair.first + 1) + " - Ch" + std::to_string(entry.pair.second + 1),
                  kColumnWidth);
  }
  out += '\n';
  for (size_t j = 0; j < result.lag_index.size(); ++j) {
    out += std::to_string(result.lag_index[j]);
    for (const PairCorrelations& entry : result.g2_correlations) {
      if (entry.curves.empty()) continue;
      out += '\t';
      // A curve shorter than the lag set (a stored calculation of another bin
      // width) leaves its cell empty rather than reading past its end.
      if (j < entry.curves.front().size()) out += text_value(entry.curves.front()[j]);
    }
    out += '\n';
  }
  return out;
}

Result<std::pair<std::string, std::string>, std::string> write_fcs_export(const FcsCalculationData& result,
                                                                          const std::string& data_folder) {
  const auto folder = path_from_utf8(data_folder);
  if (!folder) return Err(system_error_text(EILSEQ));
  // Each name takes its own time, so the two can differ by a second. An
  // export of the same second before takes the plain names; this one then
  // takes "_2", and neither is cut off by the other.
  auto binary = write_timestamped_file(timestamped_names_in(*folder, "fcs", "bin"), fcs_export_binary(result));
  if (!binary) return Err(std::move(binary).error());
  auto text = write_timestamped_file(timestamped_names_in(*folder, "fcs", "txt"), fcs_export_text(result));
  if (!text) return Err(std::move(text).error());
  const std::string binary_path = utf8_text(binary.value());
  const std::string text_path = utf8_text(text.value());
  return std::pair{binary_path, text_path};
}

void export_fcs_data(FcsCalculationData result) {
  // The folder is fixed when the work is handed over, so a later change of
  // the environment cannot send the files elsewhere.
  auto data_folder = app_folder(kDataFolder);
  run_in_background([data = std::move(result), folder = std::move(data_folder)] {
    try {
      if (!folder) return print_line("Error exporting data " + folder.error().message);
      auto written = write_fcs_export(data, folder.value());
      if (!written) print_line("Error exporting data " + written.error());
    } catch (const std::exception& error) {
      print_line(std::string("Error exporting data ") + error.what());
    }
  });
}

}  // namespace tyvo
