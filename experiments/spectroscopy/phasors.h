#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/result.h"

namespace tyvo {

inline constexpr size_t kHistogramBins = 256;

// The phasor a single exponential decay of the reference lifetime gives at one harmonic.
struct ReferencePhasor {
  double frequency_hz;
  double phase;
  double modulation;
};

// One entry per harmonic 1 .. harmonics.
std::vector<ReferencePhasor> reference_phasors(double tau_ns, double laser_period_ns, uint32_t harmonics);

// Sine and cosine of 2 pi k i / 256 for the bins i of one harmonic k. Computed
// once per harmonic: the same expression gives the same values at every call.
struct HarmonicTable {
  uint32_t harmonic;
  std::array<double, kHistogramBins> sin;
  std::array<double, kHistogramBins> cos;
};

HarmonicTable harmonic_table(uint32_t harmonic);

struct PolarPhasor {
  double phase;
  double modulation;
};

// First Fourier coefficients of a histogram, normalised by its photon count;
// an empty histogram gives NaN. Sums run over the bins in order, one
// accumulator each, so results are reproducible to the bit.
PolarPhasor raw_phasor(const uint32_t* histogram, const HarmonicTable& table);

struct CalibrationPair {
  double phase_offset = 0.0;
  double modulation_factor = 0.0;
};

// Per entry of the channel list, per harmonic 1 .. harmonics.
using Calibration = std::vector<std::vector<CalibrationPair>>;

// Reads "harmonics" and "calibrations" of a calibration file written by an
// earlier acquisition. Init errors: REFERENCE_FILE_NOT_FOUND,
// REFERENCE_FILE_HARMONIC_MISMATCH, REFERENCE_FILE_CHANNEL_MISMATCH, and
// REFERENCE_FILE_INVALID for a file these two keys cannot be read from.
Result<Calibration, ProcessError> load_reference_file(const std::string& path, uint32_t harmonics, size_t entries);

// The "channels" a calibration file says it was taken on, when it says so.
std::optional<std::vector<uint32_t>> reference_file_channels(const std::string& path);

// What a calibration file holds, in its indented JSON form.
struct CalibrationRecord {
  uint32_t bin_width_micros;
  const Calibration* calibrations;
  const std::vector<uint32_t>* channels;
  std::vector<std::vector<uint32_t>> curves;  // per entry, the whole acquisition's histogram
  uint32_t harmonics;
  double laser_period_ns;
  double tau_ns;
};

std::string calibration_json(const CalibrationRecord& record);

// Writes data_file + ".calibration.json" and the pointer file ".pid" in the
// working directory; the failure's text otherwise.
Status<std::string> write_calibration_file(const std::string& data_file_path, const CalibrationRecord& record);

}  // namespace tyvo
