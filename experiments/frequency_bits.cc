#include "experiments/frequency_bits.h"

#include <cmath>

namespace tyvo {

double nearest_frequency(double frequency_mhz) {
  static constexpr double kSupported[] = {10.0, 20.0, 40.0, 80.0};
  double best = kSupported[0];
  double best_distance = std::fabs(frequency_mhz - best);
  for (double candidate : kSupported) {
    const double distance = std::fabs(frequency_mhz - candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

namespace {

constexpr uint32_t kNone = FrequencyBits::kNoFlagBit;

// One standard layout: the coarse field of `width` bits at bit 14, then the
// flags of channels 0-3, L, P and the flags of channels 4-7.
FrequencyBits standard_layout(uint32_t width) {
  FrequencyBits bits;
  const uint32_t first_flag = 14 + width;
  bits.channel_bits = {first_flag,     first_flag + 1, first_flag + 2, first_flag + 3,
                       first_flag + 6, first_flag + 7, first_flag + 8, first_flag + 9};
  bits.coarse_shift = 14;
  bits.coarse_mask = (1u << width) - 1;
  bits.step = 256 / (bits.coarse_mask + 1);
  bits.marker_f_bit = 13;
  bits.marker_l_bit = first_flag + 4;
  bits.marker_p_bit = first_flag + 5;
  return bits;
}

// One dual layout: channel 0's coarse field and flag, then channel 1's, then L and P.
FrequencyBits dual_layout(uint32_t width) {
  FrequencyBits bits;
  const uint32_t second_shift = 14 + width + 1;
  bits.channel_bits = {14 + width, second_shift + width, kNone, kNone, kNone, kNone, kNone, kNone};
  bits.coarse_shift = 14;
  bits.coarse_shift_second = second_shift;
  bits.coarse_mask = (1u << width) - 1;
  bits.step = 256 / (bits.coarse_mask + 1);
  bits.marker_f_bit = 13;
  bits.marker_l_bit = second_shift + width + 1;
  bits.marker_p_bit = second_shift + width + 2;
  bits.dual = true;
  return bits;
}

uint32_t mask_of(uint32_t bit) { return bit < 32 ? 1u << bit : 0u; }

FrequencyBits layout_for(double nearest, bool dual) {
  if (nearest == 80.0) return dual ? dual_layout(5) : standard_layout(3);
  if (nearest == 40.0) return dual ? dual_layout(6) : standard_layout(4);
  if (nearest == 20.0) return standard_layout(5);
  return standard_layout(6);
}

}  // namespace

FrequencyBits FrequencyBits::create(double frequency_mhz, bool dual) {
  FrequencyBits bits = layout_for(nearest_frequency(frequency_mhz), dual);
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    bits.channel_masks[channel] = mask_of(bits.channel_bits[channel]);
  }
  bits.marker_f_mask = mask_of(bits.marker_f_bit);
  bits.marker_l_mask = mask_of(bits.marker_l_bit);
  bits.marker_p_mask = mask_of(bits.marker_p_bit);
  return bits;
}

bool uses_dual_layout(const std::vector<uint32_t>& channels, double frequency_mhz, FrequencyMatch match) {
  const bool dual_channels = channels == std::vector<uint32_t>{0} || channels == std::vector<uint32_t>{1} ||
                             channels == std::vector<uint32_t>{0, 1};
  const double frequency = match == FrequencyMatch::Nearest ? nearest_frequency(frequency_mhz) : frequency_mhz;
  return dual_channels && (frequency == 80.0 || frequency == 40.0);
}

}  // namespace tyvo
