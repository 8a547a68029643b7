#include "common/json_writer.h"
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace tyvo {
namespace {

std::string number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string text(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

TEST(JsonNumberTest, FollowsTheFileNumberRules) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {25.0, "25.0"},
      {-3.0, "-3.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1000.0 / 79.9, "12.515644555694617"},
      {2.5e-3, "0.0025"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1.5e16, "-1.5e16"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456e10, "1234560000000.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(number(value), expected) << value;
}

TEST(JsonNumberTest, RandomValuesReadBackExactly) {
  std::mt19937_64 random(12345);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string written = number(value);
    EXPECT_EQ(std::strtod(written.c_str(), nullptr), value) << written;
    const bool exponent_form = written.find('e') != std::string::npos;
    const double magnitude = std::fabs(value);
    EXPECT_EQ(exponent_form, magnitude != 0.0 && (magnitude < 1e-5 || magnitude >= 1e16)) << written;
    if (!exponent_form) {
      EXPECT_NE(written.find('.'), std::string::npos) << written;
    }
  }
}

TEST(JsonStringTest, EscapesLikeStandardJson) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"C:\\Users\\user", "\"C:\\\\Users\\\\user\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
      {std::string_view("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string_view("nul\0x", 5), "\"nul\\u0000x\""},
      {"/slash\x7f", "\"/slash\x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x84\xab", "\"gr\xc3\xbc\xc3\x9f \xe2\x84\xab\""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text(value), expected);
}

TEST(JsonWriterTest, CompactSpectroscopyHeaderByteForByte) {
  JsonWriter json;
  // clang-format off
  json.begin_object()
      .key("file_type").value("spectroscopy")
      .key("phasors_file").null()
      .key("data_file").value("C:\\Users\\user\\.tyvo-suite\\data\\spectroscopy_2024-03-05_14-07-09.bin")
      .key("channels").value(std::vector<uint32_t>{0, 1})
      .key("bin_width_micros").value(uint32_t{1000})
      .key("acquisition_time_millis").value(std::optional<uint32_t>{})
      .key("laser_period_ns").value(12.5)
      .key("tau_ns").value(std::optional<double>{})
      .key("harmonics").value(uint32_t{1})
      .end_object();
  // clang-format on
  EXPECT_EQ(
      json.str(),
      R"({"file_type":"spectroscopy","phasors_file":null,"data_file":"C:\\Users\\user\\.tyvo-suite\\data\\spectroscopy_2024-03-05_14-07-09.bin","channels":[0,1],"bin_width_micros":1000,"acquisition_time_millis":null,"laser_period_ns":12.5,"tau_ns":null,"harmonics":1})");
}

TEST(JsonWriterTest, IndentedFormNestsTwoSpacesPerLevel) {
  JsonWriter json(JsonWriter::Style::Indented);
  // clang-format off
  json.begin_object()
      .key("bin_width_micros").value(1000)
      .key("calibrations").begin_array()
          .begin_array().begin_array().value(0.5).value(1.25).end_array().end_array()
      .end_array()
      .key("channels").value(std::vector<int>{})
      .key("empty").begin_object().end_object()
      .key("tau_ns").value(2.5)
      .end_object();
  // clang-format on
  EXPECT_EQ(json.str(),
            "{\n"
            "  \"bin_width_micros\": 1000,\n"
            "  \"calibrations\": [\n"
            "    [\n"
            "      [\n"
            "        0.5,\n"
            "        1.25\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"channels\": [],\n"
            "  \"empty\": {},\n"
            "  \"tau_ns\": 2.5\n"
            "}");
}

TEST(JsonWriterTest, OutputParsesBackWithAStandardReader) {
  JsonWriter json;
  json.begin_object()
      .key("k\"ey")
      .value("v\\al\n")
      .key("n")
      .value(-7)
      .key("big")
      .value(uint64_t{18446744073709551615u})
      .key("f")
      .value(1e-7)
      .key("b")
      .value(true)
      .end_object();
  const auto parsed = nlohmann::json::parse(json.str());
  EXPECT_EQ(parsed["k\"ey"], "v\\al\n");
  EXPECT_EQ(parsed["n"], -7);
  EXPECT_EQ(parsed["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parsed["f"].get<double>(), 1e-7);
  EXPECT_EQ(parsed["b"], true);
}

}  // namespace
}  // namespace tyvo

namespace tyvo {
namespace {

TEST(PlainDecimalTest, WritesPositionallyWithShortestDigits) {
  const std::pair<double, const char*> cases[] = {
      {2000000.0, "2000000"},
      {2500000.5, "2500000.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1.5e16, "15000000000000000"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {1000.0 / 79.9, "12.515644555694617"},
      {std::nan(""), "NaN"},
      {-1.0 / 0.0, "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(plain_decimal(value), expected) << value;
}

}  // namespace
}  // namespace tyvo
