#include "experiments/fcs/fcs_calculation_json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "experiments/fcs/correlations_json_writer.h"
#include "experiments/fcs/json_tree_reader.h"

using nlohmann::json;

namespace tyvo {
namespace {

// Typed access to the fields of a stored calculation, with texts that name the field.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  Result<const json*, std::string> field(const char* name) const {
    const auto found = object_.find(name);
    if (found == object_.end()) return Err("missing field \"" + std::string(name) + "\"");
    return &*found;
  }

  static std::string wrong_type(const char* name, const char* expected) {
    return "invalid type for field \"" + std::string(name) + "\": expected " + expected;
  }
  static std::optional<uint64_t> unsigned_value(const json& value, uint64_t max) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() == 0) return 0;  // "-0"
    return std::nullopt;
  }
  static std::optional<int64_t> signed_value(const json& value) {
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
  }
  // A written non-finite value comes back as null: read as NaN.
  static std::optional<double> float_value(const json& value) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
  }
  static std::optional<ChannelPair> pair_value(const json& value) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    const auto first = unsigned_value(value[0], std::numeric_limits<uint64_t>::max());
    const auto second = unsigned_value(value[1], std::numeric_limits<uint64_t>::max());
    if (!first || !second) return std::nullopt;
    return ChannelPair{*first, *second};
  }

 private:
  const json& object_;
};

Result<FcsCalculationData, std::string> data_from_json(const json& object) {
  if (!object.is_object()) return Err(std::string("a stored calculation must be a JSON object"));
  const FieldReader reader(object);
  FcsCalculationData data;
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

  const auto read_unsigned = [&reader](const char* name, uint64_t max, auto& out) -> Status<std::string> {
    auto field = reader.field(name);
    if (!field) return Err(std::move(field).error());
    const auto value = FieldReader::unsigned_value(*field.value(), max);
    if (!value)
      return Err(
          FieldReader::wrong_type(name, max == kU32Max ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer"));
    out = static_cast<std::remove_reference_t<decltype(out)>>(*value);
    return ok_status();
  };
  const auto read_array = [&reader](const char* name) -> Result<const json*, std::string> {
    auto field = reader.field(name);
    if (!field) return field;
    if (!field.value()->is_array()) return Err(FieldReader::wrong_type(name, "an array"));
    return field;
  };

  if (auto read = read_unsigned("intensities_length", kU64Max, data.intensities_length); !read)
    return Err(read.error());
  {
    auto array = read_array("correlations");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto pair = FieldReader::pair_value(item);
      if (!pair) return Err(FieldReader::wrong_type("correlations", "pairs of unsigned 64-bit integers"));
      data.correlations.push_back(*pair);
    }
  }
  if (auto read = read_unsigned("num_acquisitions", kU64Max, data.num_acquisitions); !read) return Err(read.error());
  {
    auto array = read_array("enabled_channels");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto channel = FieldReader::unsigned_value(item, kU64Max);
      if (!channel) return Err(FieldReader::wrong_type("enabled_channels", "unsigned 64-bit integers"));
      data.enabled_channels.push_back(*channel);
    }
  }
  if (auto read = read_unsigned("bin_width", kU32Max, data.bin_width); !read) return Err(read.error());
  if (auto read = read_unsigned("acquisition_time", kU32Max, data.acquisition_time); !read) return Err(read.error());
  {
    auto field = reader.field("notes");
    if (!field) return Err(std::move(field).error());
    if (!field.value()->is_string()) return Err(FieldReader::wrong_type("notes", "a string"));
    data.notes = field.value()->get<std::string>();
  }
  {
    auto field = reader.field("export_data");
    if (!field) return Err(std::move(field).error());
    if (!field.value()->is_boolean()) return Err(FieldReader::wrong_type("export_data", "a boolean"));
    data.export_data = field.value()->get<bool>();
  }
  {
    auto array = read_array("lag_index");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto lag = FieldReader::signed_value(item);
      if (!lag) return Err(FieldReader::wrong_type("lag_index", "signed 64-bit integers"));
      data.lag_index.push_back(*lag);
    }
  }
  {
    auto array = read_array("g2_correlations");
    if (!array) return Err(std::move(array).error());
    const std::string wrong = FieldReader::wrong_type("g2_correlations", "[[first, second], [[numbers], ...]] entries");
    for (const json& item : *array.value()) {
      if (!item.is_array() || item.size() != 2 || !item[1].is_array()) return Err(wrong);
      const auto pair = FieldReader::pair_value(item[0]);
      if (!pair) return Err(wrong);
      PairCorrelations& entry = data.g2_correlations.emplace_back();
      entry.pair = *pair;
      for (const json& curve_json : item[1]) {
        if (!curve_json.is_array()) return Err(wrong);
        CorrelationCurve& curve = entry.curves.emplace_back();
        curve.reserve(curve_json.size());
        for (const json& value : curve_json) {
          const auto number = FieldReader::float_value(value);
          if (!number) return Err(wrong);
          curve.push_back(*number);
        }
      }
    }
  }
  return data;
}

}  // namespace

std::string fcs_calculation_json(const FcsCalculationData& data) {
  JsonWriter json;
  json.begin_object().key("intensities_length").value(data.intensities_length).key("correlations");
  fcs_detail::write_pairs(json, data.correlations);
  json.key("num_acquisitions")
      .value(data.num_acquisitions)
      .key("enabled_channels")
      .value(data.enabled_channels)
      .key("bin_width")
      .value(data.bin_width)
      .key("acquisition_time")
      .value(data.acquisition_time)
      .key("notes")
      .value(data.notes)
      .key("export_data")
      .value(data.export_data)
      .key("lag_index")
      .value(data.lag_index)
      .key("g2_correlations");
  fcs_detail::write_g2_correlations(json, data.g2_correlations);
  json.end_object();
  return json.take();
}

Result<FcsCalculationData, std::string> parse_fcs_calculation(std::string_view text) {
  std::string repeated;
  auto parsed = read_json_tree(text, &repeated);
  if (!parsed) return Err(std::move(parsed).error());
  if (!repeated.empty()) return Err("duplicate field \"" + repeated + "\"");
  return data_from_json(parsed.value());
}

}  // namespace tyvo
