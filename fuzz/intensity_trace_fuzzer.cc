// Feeds arbitrary bytes to the FCS reader of intensity-tracing data files, and
// checks the traces it returns against the file's layout worked out here
// byte by byte: the "IT02" magic, a little-endian header length, the JSON
// header, then records of an 8-byte time and one 4-byte count per channel.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/fcs/intensity_trace_file.h"
#include "fuzz/fuzz_temp_file.h"

using namespace tyvo;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

uint32_t little_endian_u32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// What the reader must return for a file that starts with the magic and whose
// header is whole; nothing when the header is not valid JSON.
std::optional<TracesByChannel> expected_traces(const uint8_t* data, size_t size, uint32_t header_length) {
  const uint8_t* header_text = data + 8;
  const nlohmann::json header =
      nlohmann::json::parse(header_text, header_text + header_length, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded()) return std::nullopt;

  TracesByChannel traces;
  if (!header.is_object() || !header.contains("channels") || !header["channels"].is_array()) return traces;
  const nlohmann::json& channels = header["channels"];
  const size_t columns = channels.size();
  if (columns == 0) return traces;

  // Only whole non-negative integers name a channel; the k-th of those takes column k.
  std::vector<uint8_t> numbers;
  for (const nlohmann::json& element : channels) {
    if (element.is_number_unsigned()) numbers.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
    if (element.is_number_integer() && !element.is_number_unsigned() && element.get<int64_t>() == 0)
      numbers.push_back(0);  // "-0"
  }
  const size_t record_bytes = 8 + 4 * columns;
  const uint8_t* records = header_text + header_length;
  const size_t record_count = (size - 8 - header_length) / record_bytes;
  for (size_t k = 0; k < numbers.size() && k < columns; ++k) {
    CountTrace column;
    for (size_t r = 0; r < record_count; ++r)
      column.push_back(little_endian_u32(records + r * record_bytes + 8 + 4 * k));
    traces[numbers[k]].push_back(std::move(column));
  }
  return traces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::temp_file("intensity-tracing.bin").write(data, size);
  const auto read = read_intensity_trace_file(path);

  if (size < 4) {
    check(!read);
    return 0;
  }
  if (std::memcmp(data, "IT02", 4) != 0) {
    // No header, so no channel to give a count to.
    check(read && read.value().empty());
    return 0;
  }
  if (size < 8 || little_endian_u32(data + 4) > size - 8) {
    check(!read);
    return 0;
  }
  const auto expected = expected_traces(data, size, little_endian_u32(data + 4));
  check(read.ok() == expected.has_value());
  if (read) check(read.value() == *expected);
  return 0;
}
