#pragma once

#include <array>
#include <cstdint>
#include <string>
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

// Something the acquisition could not keep (a file that could no longer be
// written): not a result, so it has no queue item of its own. The Python
// caller that meets it in the queue gets it raised as an error, in order, so
// a consumer loop cannot take the End that follows for a normal one.
struct AcquisitionFailure {
  std::string text;
};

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

using QueueMessage = std::variant<IntensityTracingData, SpectroscopyData, End, LaserFrequency, Phasors,
                                  DetectedConnections, AcquisitionFailure>;

}  // namespace tyvo
