#pragma once

#include <string_view>

namespace tyvo {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace tyvo
