#pragma once

// The JSON writing of channel pairs and correlation curves, shared by the
// stored calculation and the binary export.

#include <vector>

#include "common/json_writer.h"
#include "experiments/fcs/fcs_core.h"

namespace tyvo::fcs_detail {

// [[first,second],...]
inline void write_pairs(JsonWriter& json, const std::vector<ChannelPair>& pairs) {
  json.begin_array();
  for (const ChannelPair& pair : pairs) json.begin_array().value(pair.first).value(pair.second).end_array();
  json.end_array();
}

// [[[first,second],[[curve],...]],...]
inline void write_g2_correlations(JsonWriter& json, const std::vector<PairCorrelations>& entries) {
  json.begin_array();
  for (const PairCorrelations& entry : entries) {
    json.begin_array().begin_array().value(entry.pair.first).value(entry.pair.second).end_array().begin_array();
    for (const CorrelationCurve& curve : entry.curves) json.value(curve);
    json.end_array().end_array();
  }
  json.end_array();
}

}  // namespace tyvo::fcs_detail
