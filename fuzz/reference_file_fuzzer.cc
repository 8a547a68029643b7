// Feeds arbitrary calibration files to the spectroscopy reference reader. The
// first two bytes choose the harmonics and the channel count the acquisition
// asks for (0 to 7 each, so that matching files stay within reach); the rest
// is the file. A calibration read must have their shape, and every well-formed
// pair of the file must come back as its two numbers.

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "experiments/spectroscopy/phasors.h"
#include "fuzz/fuzz_temp_file.h"

using namespace tyvo;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool is_number_pair(const nlohmann::json& element) {
  return element.is_array() && element.size() >= 2 && element[0].is_number() && element[1].is_number();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t harmonics = data[0] & 7;
  const size_t entries = data[1] & 7;
  const std::string& path = fuzz::temp_file("reference.calibration.json").write(data + 2, size - 2);
  const auto read = load_reference_file(path, harmonics, entries);

  if (!read) {
    static const std::set<std::string> kCodes = {"REFERENCE_FILE_INVALID", "REFERENCE_FILE_HARMONIC_MISMATCH",
                                                 "REFERENCE_FILE_CHANNEL_MISMATCH"};
    check(read.error().kind() == ProcessError::Kind::Init && kCodes.count(read.error().init_code()) == 1);
    return 0;
  }
  const Calibration& calibration = read.value();
  check(calibration.size() == entries);
  const nlohmann::json file = nlohmann::json::parse(data + 2, data + size, nullptr, /*allow_exceptions=*/false);
  check(file.is_object() && file["harmonics"] == harmonics);
  const nlohmann::json& entries_in_file = file["calibrations"];
  for (size_t entry = 0; entry < entries; ++entry) {
    check(calibration[entry].size() == harmonics);
    for (uint32_t k = 0; k < harmonics; ++k) {
      const nlohmann::json& element = entries_in_file[entry][k];
      if (!is_number_pair(element)) continue;
      check(calibration[entry][k].phase_offset == element[0].get<double>());
      check(calibration[entry][k].modulation_factor == element[1].get<double>());
    }
  }
  return 0;
}
