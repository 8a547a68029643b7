#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tyvo {

ShortestDecimal shortest_decimal(double value) {
  // Scientific form gives the shortest round-trip digits and their exponent.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  ShortestDecimal decimal;
  if (text.front() == '-') {
    decimal.negative = true;
    text.remove_prefix(1);
  }
  const size_t e_at = text.find('e');
  decimal.digits += text[0];
  if (e_at > 1) decimal.digits.append(text.substr(2, e_at - 2));  // skip "d."
  decimal.exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  return decimal;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const ShortestDecimal decimal = shortest_decimal(value);
  std::string out = decimal.negative ? "-" : "";
  const int length = static_cast<int>(decimal.digits.size());
  const int point = decimal.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += decimal.digits;
  } else if (point >= length) {
    out += decimal.digits;
    out.append(static_cast<size_t>(point - length), '0');
  } else {
    out.append(decimal.digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(decimal.digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace tyvo
