#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tyvo {

// Appends a 64-bit float the way our files store numbers: the shortest decimal
// that reads back to the same value, ".0" on whole numbers, exponent form
// ("1e-7", "1.5e16") below 1e-5 and from 1e16 on, null for NaN and infinities.
void append_json_number(std::string& out, double value);

// Appends a JSON string literal with standard escaping; other characters pass
// through as UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Streams one JSON document. Compact writes no whitespace at all; Indented
// puts every member and element on its own line, two spaces per level.
class JsonWriter {
 public:
  enum class Style { Compact, Indented };

  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
  }
  template <class T>
  JsonWriter& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }
  JsonWriter& null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // one entry per open object or array
  bool after_key_ = false;
};

}  // namespace tyvo
