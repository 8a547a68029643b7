#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tyvo {

// One JSON value read whole, or the reader's text on failure. Never throws: a
// sanitized interpreter cannot unwind through the module. A key repeated
// within an object keeps its last value; `repeated_key`, when given, receives
// the first top-level key met twice (empty when none).
Result<nlohmann::json, std::string> read_json_tree(std::string_view text, std::string* repeated_key = nullptr);

}  // namespace tyvo
