#pragma once

#include <string>

namespace tyvo {

// The shortest decimal digits that read back to the same 64-bit float, with
// the power of ten of the first digit: value = 0.d1d2d3... x 10^(exponent + 1).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int exponent = 0;    // of the first digit
};

// For finite values only.
ShortestDecimal shortest_decimal(double value);

// The value written out positionally with its shortest digits, never in
// exponent form: 2000000, 2500000.5, 0.0000001; NaN, inf and -inf as such.
std::string plain_decimal(double value);

}  // namespace tyvo
