#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/fcs/background_work.h"
#include "experiments/fcs/export_data.h"
#include "experiments/fcs/fcs_calculation_files.h"
#include "experiments/fcs/fcs_calculation_json.h"
#include "experiments/fcs/json_tree_reader.h"

namespace tyvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

FcsCalculationData sample_calculation() {
  FcsCalculationData data;
  data.intensities_length = 1'000'000;
  data.correlations = {{0, 1}, {2, 2}};
  data.num_acquisitions = 3;
  data.enabled_channels = {0, 1, 2};
  data.bin_width = 10;
  data.acquisition_time = 10000;
  data.notes = "a \"b\"\n\\ \xc3\xa9\x01";
  data.export_data = true;
  data.lag_index = {0, 10, -5};
  data.g2_correlations = {{{0, 1}, {{0.25, -0.0, kNaN, 1e-7, 1.0}, {kInf}}}, {{2, 2}, {}}};
  return data;
}

constexpr const char* kSampleJson =
    R"({"intensities_length":1000000,"correlations":[[0,1],[2,2]],"num_acquisitions":3,"enabled_channels":[0,1,2],)"
    R"("bin_width":10,"acquisition_time":10000,"notes":"a \"b\"\n\\ )"
    "\xc3\xa9"
    R"(\u0001","export_data":true,"lag_index":[0,10,-5],)"
    R"("g2_correlations":[[[0,1],[[0.25,-0.0,null,1e-7,1.0],[null]]],[[2,2],[]]]})";

std::vector<uint64_t> bits_of(const CorrelationCurve& curve) {
  std::vector<uint64_t> bits;
  for (double value : curve) bits.push_back(std::bit_cast<uint64_t>(value));
  return bits;
}

TEST(FcsCalculationJsonTest, WritesTheStoredForm) {
  EXPECT_EQ(fcs_calculation_json(sample_calculation()), kSampleJson);
}

TEST(FcsCalculationJsonTest, ReadsBackWhatItWrote) {
  auto parsed = parse_fcs_calculation(kSampleJson);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const FcsCalculationData& data = parsed.value();
  const FcsCalculationData expected = sample_calculation();
  EXPECT_EQ(data.intensities_length, expected.intensities_length);
  EXPECT_EQ(data.correlations, expected.correlations);
  EXPECT_EQ(data.num_acquisitions, expected.num_acquisitions);
  EXPECT_EQ(data.enabled_channels, expected.enabled_channels);
  EXPECT_EQ(data.bin_width, expected.bin_width);
  EXPECT_EQ(data.acquisition_time, expected.acquisition_time);
  EXPECT_EQ(data.notes, expected.notes);
  EXPECT_EQ(data.export_data, expected.export_data);
  EXPECT_EQ(data.lag_index, expected.lag_index);
  ASSERT_EQ(data.g2_correlations.size(), 2u);
  EXPECT_EQ(data.g2_correlations[0].pair, (ChannelPair{0, 1}));
  // null was written for NaN and infinity alike; it reads back as NaN.
  EXPECT_EQ(bits_of(data.g2_correlations[0].curves[0]), bits_of({0.25, -0.0, kNaN, 1e-7, 1.0}));
  ASSERT_EQ(data.g2_correlations[0].curves[1].size(), 1u);
  EXPECT_TRUE(std::isnan(data.g2_correlations[0].curves[1][0]));
  EXPECT_TRUE(data.g2_correlations[1].curves.empty());
  EXPECT_EQ(fcs_calculation_json(data), kSampleJson);
}

TEST(FcsCalculationJsonTest, AcceptsAnyKeyOrderAndIgnoresOtherKeys) {
  const char* text =
      R"({"extra":{"nested":[1,2]},"g2_correlations":[[[1,3],[[1,2.5,null]]]],"lag_index":[0,1,2],)"
      R"("export_data":false,"notes":"","acquisition_time":4294967295,"bin_width":1,"enabled_channels":[],)"
      R"("num_acquisitions":18446744073709551615,"correlations":[],"intensities_length":0})";
  auto parsed = parse_fcs_calculation(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().acquisition_time, 4294967295u);
  EXPECT_EQ(parsed.value().num_acquisitions, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(parsed.value().g2_correlations.size(), 1u);
  const CorrelationCurve& curve = parsed.value().g2_correlations[0].curves[0];
  EXPECT_EQ(curve[0], 1.0);
  EXPECT_EQ(curve[1], 2.5);
  EXPECT_TRUE(std::isnan(curve[2]));
}

// The sample with one key's value replaced, or the key removed (empty value).
std::string with_field(const std::string& key, const std::string& value) {
  std::string text = kSampleJson;
  const size_t key_at = text.find("\"" + key + "\":");
  size_t value_end = key_at + key.size() + 3;
  int depth = 0;
  bool in_string = false;
  for (; value_end < text.size(); ++value_end) {
    const char c = text[value_end];
    if (in_string) {
      if (c == '\\')
        ++value_end;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  if (value.empty()) {
    const size_t from = text[key_at - 1] == ',' ? key_at - 1 : key_at;
    const size_t to = text[key_at - 1] == ',' ? value_end : value_end + 1;
    return text.erase(from, to - from);
  }
  return text.replace(key_at + key.size() + 3, value_end - (key_at + key.size() + 3), value);
}

TEST(FcsCalculationJsonTest, RefusesMissingRepeatedAndMistypedFields) {
  const char* keys[] = {
      "intensities_length", "correlations", "num_acquisitions", "enabled_channels", "bin_width",
      "acquisition_time",   "notes",        "export_data",      "lag_index",        "g2_correlations"};
  for (const char* key : keys) {
    auto parsed = parse_fcs_calculation(with_field(key, ""));
    ASSERT_FALSE(parsed.ok()) << key;
    EXPECT_EQ(parsed.error(), "missing field \"" + std::string(key) + "\"");
  }
  const std::pair<std::string, std::string> mistyped[] = {
      {"bin_width", "4294967296"},
      {"acquisition_time", "-1"},
      {"intensities_length", "-1"},
      {"num_acquisitions", "1.0"},
      {"notes", "5"},
      {"export_data", "1"},
      {"lag_index", "[1.5]"},
      {"lag_index", "[9223372036854775808]"},
      {"lag_index", "[null]"},
      {"correlations", "[[0,1,2]]"},
      {"correlations", "[[0,-1]]"},
      {"enabled_channels", "\"01\""},
      {"g2_correlations", R"([[[0,1],[["x"]]]])"},
      {"g2_correlations", R"([[[0,1]]])"},
      {"g2_correlations", R"([[[0,1],[1.0]]])"},
  };
  for (const auto& [key, value] : mistyped) {
    auto parsed = parse_fcs_calculation(with_field(key, value));
    ASSERT_FALSE(parsed.ok()) << key << " = " << value;
    EXPECT_EQ(parsed.error().rfind("invalid type for field \"" + key + "\"", 0), 0u) << parsed.error();
  }
  auto repeated = parse_fcs_calculation(std::string(kSampleJson).insert(1, R"("notes":"x",)"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error(), "duplicate field \"notes\"");
}

TEST(FcsCalculationJsonTest, ReportsTheReadersText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "[json.exception.parse_error.101]"},
      {"{\"notes\":nul}", "[json.exception.parse_error.101]"},
      {"[1,2]", "a stored calculation must be a JSON object"},
  };
  for (const auto& [text, start] : cases) {
    auto parsed = parse_fcs_calculation(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().rfind(start, 0), 0u) << parsed.error();
  }
}

// The tree and the failure's text are those of the library's own parser, which
// also keeps the last value of a repeated key; only a repeated top-level key
// is reported.
TEST(JsonTreeReaderTest, ReadsAsTheLibraryParses) {
  struct Case {
    const char* text;
    bool valid;
    const char* repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"c":[3]},"a":{"d":4}})", true, "a"},
      {R"([{"a":1,"a":2}])", true, ""},
      {R"({"x":[-0,2.5,-0.0,1e-7,18446744073709551615,18446744073709551616,-9223372036854775808,null,true,"\u00e9"]})",
       true, ""},
      {"", false, ""},
      {"1e400", false, ""},
      {R"({"a":1} x)", false, ""},
      {R"({"a":[1,2,]})", false, ""},
      {R"("\ud800")", false, ""},
  };
  for (const Case& c : cases) {
    std::string library_failure;
    nlohmann::json library_tree;
    try {
      library_tree = nlohmann::json::parse(c.text);
    } catch (const nlohmann::json::exception& error) {
      library_failure = error.what();
    }
    ASSERT_EQ(library_failure.empty(), c.valid) << c.text;

    std::string repeated = "untouched";
    auto read = read_json_tree(c.text, &repeated);
    ASSERT_EQ(read.ok(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(read.error(), library_failure);
      EXPECT_EQ(repeated, "untouched");
      continue;
    }
    EXPECT_EQ(read.value(), library_tree) << c.text;
    EXPECT_EQ(read.value().dump(), library_tree.dump()) << c.text;  // number kinds and -0.0 too
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
}

TEST(FcsCalculationJsonTest, FileNameCarriesTheIdentifierAndTheTime) {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  const std::array<uint8_t, 16> identifier = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xee, 0xff};
  EXPECT_EQ(fcs_calculation_name(identifier, time),
            "fcs_calc_00010203-0405-0607-0809-0a0b0c0deeff_2024-03-05_14-07-09.json");
}

FcsCalculationData averaged_sample() {
  FcsCalculationData result;
  result.acquisition_time = 10000;
  result.bin_width = 10;
  result.correlations = {{0, 1}};
  result.enabled_channels = {0, 1};
  result.notes = "n";
  result.num_acquisitions = 2;
  result.lag_index = {0, 10};
  result.g2_correlations = {{{0, 1}, {{0.5, 0.0}, {1.0, 0.0}, {0.0, 0.0}}}};
  return result;
}

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

TEST(FcsExportTest, BinaryFileHoldsTwoLengthPrefixedTexts) {
  const std::string first =
      R"({"acquisition_time":10000,"bin_width":10,"correlations":[[0,1]],"enabled_channels":[0,1],"notes":"n",)"
      R"("num_acquisitions":2})";
  const std::string second = R"({"g2_correlations":[[[0,1],[[0.5,0.0],[1.0,0.0],[0.0,0.0]]]],"lag_index":[0,10]})";
  const std::string expected =
      "FCS1" + le32(static_cast<uint32_t>(first.size())) + first + le32(static_cast<uint32_t>(second.size())) + second;
  EXPECT_EQ(fcs_export_binary(averaged_sample()), expected);
}

TEST(FcsExportTest, TextFileHasPaddedLabelsAndPlainNumbers) {
  FcsCalculationData result;
  result.lag_index = {0, 10, 20, 30, 40, 50, 60};
  result.g2_correlations = {
      {{0, 1}, {{0.0, -0.0, 0.25, 1e-7, kNaN, kInf, -kInf}, {9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0}}},
      {{9, 12345678901234567890u}, {{1.0, 2.5, 100.0, 1e21, -1e-20, 0.5, 3.0}}},
      {{5, 5}, {}},  // labelled, but without a column
  };
  const std::string expected =
      "Tau       Ch1 - Ch2                Ch10 - Ch12345678901234567891Ch6 - Ch6                \n"
      "0\t0.000000000000000\t1\n"
      "10\t0.000000000000000\t2.5\n"
      "20\t0.25\t100\n"
      "30\t0.0000001\t1000000000000000000000\n"
      "40\tNaN\t-0.00000000000000000001\n"
      "50\tinf\t0.5\n"
      "60\t-inf\t3\n";
  EXPECT_EQ(fcs_export_text(result), expected);
}

TEST(FcsBackgroundWorkTest, WaitReturnsWhenEveryJobHasEnded) {
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    run_in_background([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++finished;
    });
  }
  // A job that lets an exception escape still counts as ended.
  run_in_background([] { throw std::runtime_error("lost"); });
  wait_for_background_work();
  EXPECT_EQ(finished.load(), 20);
  wait_for_background_work();  // nothing pending: returns at once
}

}  // namespace
}  // namespace tyvo
