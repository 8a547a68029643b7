#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace tyvo {

// Photon counts of one emission interval of an intensity trace.
struct IntensityTracingData {
  std::vector<uint32_t> counts;  // one per channel 0-7
  double time_ns = 0.0;          // card time, rounded down to whole ns
};

// One channel's micro-time histogram.
struct SpectroscopyData {
  uint32_t channel = 0;
  double time_ns = 0.0;
  std::vector<uint32_t> histogram;  // bin 0 first
};

// The last message of every acquisition.
struct End {};

struct LaserFrequency {
  double period_ns = 0.0;
  double frequency_mhz = 0.0;
};

// Phasor points of one channel and harmonic, each held as (s, g).
struct Phasors {
  uint32_t channel = 0;
  uint32_t harmonic = 1;
  std::vector<std::pair<double, double>> points_s_g;
};

// Which card inputs carry signals.
struct DetectedConnections {
  std::vector<uint32_t> sma_channels;
  std::vector<uint32_t> usb_channels;
  bool sma_frame = false;
  bool usb_frame = false;
  bool sma_line = false;
  bool usb_line = false;
  bool sma_pixel = false;
  bool usb_pixel = false;
  bool sma_laser_sync_in = false;
  bool usb_laser_sync_in = false;
  bool usb_laser_sync_out = false;
};

using QueueMessage =
    std::variant<IntensityTracingData, SpectroscopyData, End, LaserFrequency, Phasors, DetectedConnections>;

}  // namespace tyvo
