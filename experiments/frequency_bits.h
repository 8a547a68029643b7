#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tyvo {

// Record codes of the time-tagger files for the three markers; channels use
// their index 0-7.
inline constexpr uint8_t kMarkerCodeP = 'P';
inline constexpr uint8_t kMarkerCodeL = 'L';
inline constexpr uint8_t kMarkerCodeF = 'F';

inline constexpr uint32_t kMicroBins = 256;
inline constexpr int kMaxChannels = 8;

// The supported laser frequency (80, 40, 20 or 10 MHz) closest to the given
// one; ties go to the lower frequency, and 0, negatives and NaN give 10.
double nearest_frequency(double frequency_mhz);

// How a frequency is matched to the ones the dual layouts exist for (80 and
// 40 MHz): the live experiments and the firmware choice go by the nearest
// supported frequency, the offline converter by the exact value given.
enum class FrequencyMatch { Nearest, Exact };

// Whether words of this channel list at this frequency are decoded with a
// dual layout: the dual layouts serve channel 0, channel 1, or both in that
// order, at 80 and 40 MHz.
bool uses_dual_layout(const std::vector<uint32_t>& channels, double frequency_mhz, FrequencyMatch match);

// Where the fields of an event word sit for one supported laser frequency.
struct FrequencyBits {
  // Flag bit of channels 0-7. The dual layouts have no flag for channels 2-7;
  // those entries hold kNoFlagBit, a bit no 32-bit word can have set.
  std::array<uint32_t, kMaxChannels> channel_bits{};
  uint32_t coarse_shift = 0;
  uint32_t coarse_shift_second = 0;  // dual layouts only
  uint32_t coarse_mask = 0;
  uint32_t step = 0;  // 256 / (coarse_mask + 1)
  uint32_t marker_f_bit = 0;
  uint32_t marker_l_bit = 0;
  uint32_t marker_p_bit = 0;
  bool dual = false;

  // The same bits as single-bit masks, so decoding tests bits without
  // variable shifts; a channel without a flag has mask 0.
  std::array<uint32_t, kMaxChannels> channel_masks{};
  uint32_t marker_f_mask = 0;
  uint32_t marker_l_mask = 0;
  uint32_t marker_p_mask = 0;

  static constexpr uint32_t kNoFlagBit = 32;

  // The layout of the nearest supported frequency; `dual` counts only at 80 and 40 MHz.
  static FrequencyBits create(double frequency_mhz, bool dual);
};

struct MicroBins {
  uint32_t bin_a;  // from the coarse field at coarse_shift
  uint32_t bin_b;  // from the coarse field at coarse_shift_second; 0 outside the dual layouts
};

struct MarkerFlags {
  bool p;
  bool l;
  bool f;
};

inline uint32_t micro_bin(uint32_t word, uint32_t shift, uint32_t coarse_mask, uint32_t step) {
  const uint32_t fine = word & 0xFFu;
  const uint32_t coarse = (word >> shift) & coarse_mask;
  return 255u - ((fine + (coarse_mask - coarse) * step) & 0xFFu);
}

// For hot loops that pick the layout kind once per run of words rather than per word.
template <bool Dual>
inline MicroBins micro_bins_of(const FrequencyBits& bits, uint32_t word) {
  const uint32_t bin_a = micro_bin(word, bits.coarse_shift, bits.coarse_mask, bits.step);
  const uint32_t bin_b = Dual ? micro_bin(word, bits.coarse_shift_second, bits.coarse_mask, bits.step) : 0u;
  return {bin_a, bin_b};
}

inline MicroBins micro_bins(const FrequencyBits& bits, uint32_t word) {
  return bits.dual ? micro_bins_of<true>(bits, word) : micro_bins_of<false>(bits, word);
}

inline bool channel_flag(const FrequencyBits& bits, uint32_t word, uint32_t channel) {
  return channel < kMaxChannels && (word & bits.channel_masks[channel]) != 0;
}

inline MarkerFlags marker_flags(const FrequencyBits& bits, uint32_t word) {
  return {(word & bits.marker_p_mask) != 0, (word & bits.marker_l_mask) != 0, (word & bits.marker_f_mask) != 0};
}

// Bin of a channel's photon: channel 0 reads bin_a and the others bin_b in a
// dual layout; every channel reads bin_a in the standard ones.
template <bool Dual>
inline uint32_t channel_bin_of(MicroBins bins, uint32_t channel) {
  return Dual && channel != 0 ? bins.bin_b : bins.bin_a;
}

inline uint32_t channel_bin(const FrequencyBits& bits, MicroBins bins, uint32_t channel) {
  return bits.dual ? channel_bin_of<true>(bins, channel) : channel_bin_of<false>(bins, channel);
}

// Bin the markers are stamped with.
inline uint32_t marker_bin(const FrequencyBits& bits, MicroBins bins) { return bits.dual ? bins.bin_b : bins.bin_a; }

// Each time-stamp count is 255/256 of a laser period. The products are written
// in their defining order and must stay so: results are compared to the bit.
inline constexpr double kStampToPeriod = 0.99609375;
inline constexpr double kBinToPeriod = 0.00390625;

inline double micro_time_ns(uint32_t bin, double period_ns) {
  return static_cast<double>(bin) * period_ns * kBinToPeriod * kStampToPeriod;
}

// Reconstructs card time from the 13-bit time stamps of one stream, carried
// across chunks. A stamp lower than the one before counts as one roll-over.
//
// The count of a word, stamp + wrap count x 8192, is an integer below 2^45, so
// it converts to double exactly and macro time = count x period x 255/256 is
// bit-identical to the defining (stamp + wraps x 8192.0) x period x 255/256.
// Macro time never decreases as the count grows, which lets hot loops compare
// integer counts against precomputed thresholds instead of times.
class MacroTimeTracker {
 public:
  // Takes the word's stamp into account and returns the word's count.
  uint64_t advance(uint32_t word) {
    const uint32_t stamp = word & 0x1FFFu;
    if (stamp < previous_stamp_) {
      ++wrap_count_;
      wrap_base_ = static_cast<uint64_t>(wrap_count_) << 13;
    }
    previous_stamp_ = stamp;
    return wrap_base_ + stamp;
  }

  double macro_time_ns(uint32_t word, double period_ns) { return time_of_count(advance(word), period_ns); }

  // The count `words` would leave behind, without taking them in: the
  // roll-overs are counted in a loop free of carried state, which the
  // compiler turns into vector code. Gives their roll-over count to pass to skip.
  uint64_t count_after(const uint32_t* words, uint64_t n, uint32_t& wraps) const {
    uint32_t rolled = (words[0] & 0x1FFFu) < previous_stamp_ ? 1u : 0u;
    for (uint64_t i = 1; i < n; ++i) rolled += (words[i] & 0x1FFFu) < (words[i - 1] & 0x1FFFu) ? 1u : 0u;
    wraps = rolled;
    return (static_cast<uint64_t>(wrap_count_ + rolled) << 13) + (words[n - 1] & 0x1FFFu);
  }
  // Takes in words whose roll-overs count_after has counted.
  void skip(const uint32_t* words, uint64_t n, uint32_t wraps) {
    wrap_count_ += wraps;
    wrap_base_ = static_cast<uint64_t>(wrap_count_) << 13;
    previous_stamp_ = words[n - 1] & 0x1FFFu;
  }

  static double time_of_count(uint64_t count, double period_ns) {
    return static_cast<double>(count) * period_ns * kStampToPeriod;
  }

  uint32_t previous_stamp() const { return previous_stamp_; }
  uint32_t wrap_count() const { return wrap_count_; }

 private:
  uint32_t previous_stamp_ = 0;
  uint32_t wrap_count_ = 0;  // wraps modulo 2^32 like the card's own counter would
  uint64_t wrap_base_ = 0;
};

// The largest count a stream can reach: 2^32 wraps of 8192 stamps.
inline constexpr uint64_t kMaxCount = (uint64_t{1} << 45) - 1;

// The smallest count at or after `from` whose macro time satisfies `reached`,
// a condition that, once true, stays true for every larger count; kNever when
// no count up to kMaxCount does.
inline constexpr uint64_t kNever = UINT64_MAX;

template <class Reached>
uint64_t first_count_reaching(uint64_t from, double period_ns, Reached reached) {
  auto holds = [&](uint64_t count) { return reached(MacroTimeTracker::time_of_count(count, period_ns)); };
  if (from > kMaxCount) return kNever;
  if (holds(from)) return from;
  // Gallop forward to bracket the boundary, then halve the bracket.
  uint64_t low = from;  // condition false here
  uint64_t step = 1;
  uint64_t high;
  while (true) {
    if (kMaxCount - low <= step) {
      if (!holds(kMaxCount)) return kNever;
      high = kMaxCount;
      break;
    }
    if (holds(low + step)) {
      high = low + step;
      break;
    }
    low += step;
    step *= 2;
  }
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (holds(middle) ? high : low) = middle;
  }
  return high;
}

}  // namespace tyvo
