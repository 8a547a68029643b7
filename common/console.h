#pragma once

#include <string_view>

namespace tyvo {

// Operator messages: one line each, written straight to the process's standard
// output (or error) and flushed, so they interleave in order with other writers.
void print_line(std::string_view text);
void print_error_line(std::string_view text);

}  // namespace tyvo
