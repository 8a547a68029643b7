#pragma once

// The record classes handed to Python. Each object stores plain C++ values;
// every attribute read builds new Python objects from them, and no attribute
// can be assigned.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "process/queue_message.h"
#include "python/py_ref.h"

namespace tyvo::py {

struct IntensityTracingResultValue {
  std::optional<std::string> bin_file;
  std::optional<std::string> data_file;
  std::optional<std::string> time_tagger_file;
};

struct SpectroscopyResultValue {
  std::string data_file;
  std::optional<std::string> bin_file;
  std::optional<std::string> time_tagger_file;
};

struct IntensityDataValue {
  uint64_t index = 0;
  std::vector<uint64_t> data;
};

using ChannelPair = std::tuple<uint64_t, uint64_t>;

struct PostProcessingFCSInputValue {
  std::vector<ChannelPair> correlations;
  uint64_t bin_width_us = 0;
  uint64_t acquisition_time_us = 0;
  std::vector<IntensityDataValue> intensities;
};

struct CorrelationValue {
  uint64_t intensity1_index = 0;
  uint64_t intensity2_index = 0;
};

struct GtCorrelationResultValue {
  std::vector<int32_t> lag_index;
  std::vector<std::tuple<CorrelationValue, std::vector<double>>> g2_correlations;
};

// The detection record as the detection posts it.
using DetectedConnectionsOutputValue = DetectedConnections;

struct PostProcessingFCSOutputValue {
  bool export_data = false;
  uint64_t num_acquisitions = 0;
  std::vector<ChannelPair> correlations;
  std::vector<uint64_t> enabled_channels;
  uint32_t bin_width = 0;
  uint32_t acquisition_time = 0;
  std::vector<int64_t> lag_index;
  std::string notes;
  uint64_t intensities_length = 0;
  std::vector<std::tuple<ChannelPair, std::vector<std::vector<double>>>> g2_correlations;
};

// Creates the eight classes and adds the six public ones to the module, in
// their fixed order. False with a Python exception set on failure.
bool register_result_classes(PyObject* module);

// New objects for producers inside the module (new references, or nullptr
// with a Python exception set).
PyObject* to_python(const IntensityTracingResultValue& value);
PyObject* to_python(const SpectroscopyResultValue& value);
PyObject* to_python(const IntensityDataValue& value);
PyObject* to_python(const PostProcessingFCSInputValue& value);
PyObject* to_python(const CorrelationValue& value);
PyObject* to_python(const GtCorrelationResultValue& value);
PyObject* to_python(const DetectedConnectionsOutputValue& value);
PyObject* to_python(const PostProcessingFCSOutputValue& value);

}  // namespace tyvo::py
