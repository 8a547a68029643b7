// Feeds arbitrary files to the reader of the simulation configuration, whose
// whole content is the path of a recording: it must come back byte for byte
// exactly when it is well-formed UTF-8, which is judged here by the table of
// well-formed byte sequences rather than by decoding.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_temp_file.h"
#include "process/simulation_config.h"

using namespace tyvo;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The well-formed byte sequences of UTF-8, by lead byte: the range of the
// second byte excludes overlong forms, surrogates and code points past
// U+10FFFF; every later byte is 80..BF.
struct SequenceForm {
  uint8_t lead_low, lead_high;
  size_t length;
  uint8_t second_low, second_high;
};
constexpr SequenceForm kForms[] = {
    {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

bool within(uint8_t byte, uint8_t low, uint8_t high) { return low <= byte && byte <= high; }

bool well_formed_utf8(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    const SequenceForm* form = nullptr;
    for (const SequenceForm& candidate : kForms) {
      if (within(data[i], candidate.lead_low, candidate.lead_high)) form = &candidate;
    }
    if (form == nullptr || size - i < form->length) return false;
    if (form->length > 1 && !within(data[i + 1], form->second_low, form->second_high)) return false;
    for (size_t k = 2; k < form->length; ++k) {
      if (!within(data[i + k], 0x80, 0xBF)) return false;
    }
    i += form->length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::temp_file("simulation.txt").write(data, size);
  const auto read = read_simulation_config(path);
  check(read.ok() == well_formed_utf8(data, size));
  if (read) check(read.value() == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
