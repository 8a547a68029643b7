#include "experiments/fcs/intensity_trace_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "experiments/fcs/buffered_input.h"
#include "experiments/fcs/json_tree_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tyvo {
namespace {

// Channel numbers as the reader takes them: non-negative integers written
// without fraction or exponent, in their low 8 bits; anything else is passed over.
std::vector<uint8_t> header_channels(const json& channels) {
  std::vector<uint8_t> numbers;
  for (const json& element : channels) {
    if (element.is_number_unsigned()) {
      numbers.push_back(static_cast<uint8_t>(element.get<uint64_t>() & 0xFF));
    } else if (element.is_number_integer() && element.get<int64_t>() >= 0) {
      numbers.push_back(static_cast<uint8_t>(element.get<int64_t>() & 0xFF));  // "-0"
    }
  }
  return numbers;
}

}  // namespace

Result<TracesByChannel, std::string> read_intensity_trace_file(const fs::path& path) {
  BufferedInput input(path);
  if (auto error = input.open_error()) return Err(std::move(*error));
  uint8_t magic[4];
  if (auto read = input.read_exact(magic, sizeof magic); !read) return Err(std::move(read).error());

  json header = json::object();
  if (std::memcmp(magic, "IT02", 4) == 0) {
    uint8_t length_bytes[4];
    if (auto read = input.read_exact(length_bytes, 4); !read) return Err(std::move(read).error());
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | length_bytes[i];
    std::error_code size_error;
    const uint64_t file_size = fs::file_size(path, size_error);
    // A length past the end of the file cannot be read; say so before asking for the memory.
    if (!size_error && length > file_size) return Err(std::string("unexpected end of file"));
    std::string text(length, '\0');
    if (auto read = input.read_exact(reinterpret_cast<uint8_t*>(text.data()), length); !read) {
      return Err(std::move(read).error());
    }
    auto parsed = read_json_tree(text);
    if (!parsed) return Err(std::move(parsed).error());
    header = std::move(parsed).value();
  } else {
    // Without a header there are no counts to take: the records yield nothing.
    print_line("Invalid data file");
  }

  const json* channels = nullptr;
  if (header.is_object()) {
    const auto found = header.find("channels");
    if (found != header.end() && found->is_array()) channels = &*found;
  }
  const size_t n = channels != nullptr ? channels->size() : 0;
  std::vector<CountTrace> columns(n);
  if (n > 0) {
    const size_t record_bytes = 8 + 4 * n;
    std::error_code size_error;
    const uint64_t file_size = fs::file_size(path, size_error);
    if (!size_error) {
      for (CountTrace& column : columns) column.reserve(file_size / record_bytes);
    }
    std::vector<uint8_t> scratch(record_bytes);
    // Until a read fails, normally at the end; a trailing partial record is dropped.
    while (const uint8_t* record = input.next(record_bytes, scratch.data())) {
      const uint8_t* count = record + 8;
      for (size_t k = 0; k < n; ++k, count += 4) {
        columns[k].push_back(uint64_t{count[0]} | uint64_t{count[1]} << 8 | uint64_t{count[2]} << 16 |
                             uint64_t{count[3]} << 24);
      }
    }
  }

  TracesByChannel traces;
  const std::vector<uint8_t> numbers = channels != nullptr ? header_channels(*channels) : std::vector<uint8_t>{};
  for (size_t k = 0; k < std::min(numbers.size(), columns.size()); ++k) {
    traces[numbers[k]].push_back(std::move(columns[k]));
  }
  return traces;
}

}  // namespace tyvo
