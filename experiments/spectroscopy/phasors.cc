#include "experiments/spectroscopy/phasors.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/input_file.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"

namespace tyvo {
namespace {

constexpr std::string_view kPhasorsTarget = "tyvo_lib::experiments::spectroscopy::phasors";

}  // namespace

std::vector<ReferencePhasor> reference_phasors(double tau_ns, double laser_period_ns, uint32_t harmonics) {
  const double frequency_hz = 1'000'000'000.0 / laser_period_ns;
  const double tau_s = tau_ns * 0.000000001;
  std::vector<ReferencePhasor> phasors;
  phasors.reserve(harmonics);
  for (uint32_t k = 1; k <= harmonics; ++k) {
    const double x = 1.0 / ((static_cast<double>(k) * 6.283185307179586) * frequency_hz);
    const double ratio = tau_s / x;
    phasors.push_back({frequency_hz, std::atan2(tau_s, x), std::sqrt(1.0 / (ratio * ratio + 1.0))});
  }
  return phasors;
}

HarmonicTable harmonic_table(uint32_t harmonic) {
  HarmonicTable table;
  table.harmonic = harmonic;
  for (uint32_t i = 0; i < kHistogramBins; ++i) {
    const double angle = static_cast<double>(i + i) * 3.141592653589793 * static_cast<double>(harmonic) * 0.00390625;
    table.sin[i] = std::sin(angle);
    table.cos[i] = std::cos(angle);
  }
  return table;
}

PolarPhasor raw_phasor(const uint32_t* histogram, const HarmonicTable& table) {
  double total = 0.0;
  double sine_sum = 0.0;
  double cosine_sum = 0.0;
  for (size_t i = 0; i < kHistogramBins; ++i) total += static_cast<double>(histogram[i]);
  for (size_t i = 0; i < kHistogramBins; ++i) sine_sum += table.sin[i] * static_cast<double>(histogram[i]);
  for (size_t i = 0; i < kHistogramBins; ++i) cosine_sum += table.cos[i] * static_cast<double>(histogram[i]);
  const double s = sine_sum / total;
  const double g = cosine_sum / total;
  return {std::atan2(s, g), std::sqrt(g * g + s * s)};
}

Result<Calibration, ProcessError> load_reference_file(const std::string& path, uint32_t harmonics, size_t entries) {
  const auto native = path_from_utf8(path);
  if (!native) return Err(ProcessError::init("REFERENCE_FILE_NOT_FOUND"));
  const auto text = read_whole_file(*native);
  if (!text) return Err(ProcessError::init("REFERENCE_FILE_NOT_FOUND"));
  const auto invalid = [] { return Err(ProcessError::init("REFERENCE_FILE_INVALID")); };

  const nlohmann::json file = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) return invalid();
  const auto harmonics_field = file.find("harmonics");
  const auto calibrations_field = file.find("calibrations");
  if (harmonics_field == file.end() || !harmonics_field->is_number_unsigned() || calibrations_field == file.end() ||
      !calibrations_field->is_array()) {
    return invalid();
  }
  if (harmonics_field->get<uint64_t>() != harmonics) return Err(ProcessError::init("REFERENCE_FILE_HARMONIC_MISMATCH"));
  if (calibrations_field->size() != entries) return Err(ProcessError::init("REFERENCE_FILE_CHANNEL_MISMATCH"));

  Calibration calibration;
  for (const auto& entry : *calibrations_field) {
    // An entry short of a pair for every harmonic cannot calibrate them all.
    if (!entry.is_array() || entry.size() < harmonics) return invalid();
    std::vector<CalibrationPair>& pairs = calibration.emplace_back();
    for (uint32_t k = 0; k < harmonics; ++k) {
      const auto& element = entry[k];
      if (element.is_array() && element.size() >= 2 && element[0].is_number() && element[1].is_number()) {
        pairs.push_back({element[0].get<double>(), element[1].get<double>()});
      } else {
        log_record(LogLevel::Warn, kPhasorsTarget, "Invalid calibration data in reference file");
        pairs.push_back({0.0, 0.0});
      }
    }
  }
  return calibration;
}

std::optional<std::vector<uint32_t>> reference_file_channels(const std::string& path) {
  const auto native = path_from_utf8(path);
  if (!native) return std::nullopt;
  const auto text = read_whole_file(*native);
  if (!text) return std::nullopt;
  const nlohmann::json file = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) return std::nullopt;
  const auto field = file.find("channels");
  if (field == file.end() || !field->is_array()) return std::nullopt;
  std::vector<uint32_t> channels;
  for (const auto& channel : *field) {
    if (!channel.is_number_unsigned() || channel.get<uint64_t>() > UINT32_MAX) return std::nullopt;
    channels.push_back(channel.get<uint32_t>());
  }
  return channels;
}

std::string calibration_json(const CalibrationRecord& record) {
  JsonWriter json(JsonWriter::Style::Indented);
  json.begin_object().key("bin_width_micros").value(record.bin_width_micros).key("calibrations").begin_array();
  for (const auto& pairs : *record.calibrations) {
    json.begin_array();
    for (const auto& pair : pairs)
      json.begin_array().value(pair.phase_offset).value(pair.modulation_factor).end_array();
    json.end_array();
  }
  json.end_array().key("channels").value(*record.channels).key("curves").begin_array();
  for (const auto& curve : record.curves) json.value(curve);
  json.end_array()
      .key("harmonics")
      .value(record.harmonics)
      .key("laser_period_ns")
      .value(record.laser_period_ns)
      .key("tau_ns")
      .value(record.tau_ns)
      .end_object();
  return json.take();
}

Status<std::string> write_calibration_file(const std::string& data_file_path, const CalibrationRecord& record) {
  const std::string calibration_path = data_file_path + ".calibration.json";
  // Each file whole or not at all: a cut-off calibration would be taken as a
  // reference, and the pointer must never name a calibration that is not there.
  if (auto written = write_whole_file(calibration_path, calibration_json(record)); !written) {
    return Err("cannot write " + calibration_path + ": " + written.error());
  }
  // The pointer a later acquisition's reference lookup follows.
  if (auto written = write_whole_file(".pid", "reference=" + calibration_path); !written) {
    return Err("cannot write .pid: " + written.error());
  }
  return ok_status();
}

}  // namespace tyvo
