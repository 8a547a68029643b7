#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "experiments/frequency_bits.h"
#include "experiments/utils.h"

namespace tyvo {

// The per-photon records of a word, as every time-tagger file holds them: one
// per listed channel whose flag is set (list order, duplicates repeated),
// then P, L and F. Each is timed with the bin its channel reads, markers with
// the marker bin. Written once for the live experiments and the converters.
class TimeTaggerRecords {
 public:
  // Spectroscopy files keep micro and macro time apart; intensity files store their sum.
  enum class Form { MicroAndMacro, EventTime };

  TimeTaggerRecords(const FrequencyBits& bits, const std::vector<uint32_t>& channels, double period_ns) {
    // Looked up per record rather than multiplied out: the same expression
    // gives the same value, and the table saves the per-record arithmetic.
    for (uint32_t bin = 0; bin < kMicroBins; ++bin) micro_ns_[bin] = micro_time_ns(bin, period_ns);
    for (uint32_t channel : channels) {
      channels_.push_back({bits.channel_masks[channel], static_cast<uint8_t>(channel), bits.dual && channel != 0});
    }
    for (auto [mask, code] : {std::pair{bits.marker_p_mask, kMarkerCodeP},
                              {bits.marker_l_mask, kMarkerCodeL},
                              {bits.marker_f_mask, kMarkerCodeF}}) {
      markers_.push_back({mask, code, bits.dual});
      marker_mask_ |= mask;
    }
    flag_mask_ = marker_mask_;
    for (const auto& candidate : channels_) flag_mask_ |= candidate.mask;
  }

  // A word without any of these flags makes no record.
  uint32_t flag_mask() const { return flag_mask_; }

  template <Form F>
  static constexpr size_t kRecordBytes = F == Form::MicroAndMacro ? 17 : 9;

  // The most bytes one word can add.
  template <Form F>
  size_t max_bytes_per_word() const {
    return kRecordBytes<F> * (channels_.size() + markers_.size());
  }

  // Writes the word's records at `at`, which has room for max_bytes_per_word;
  // returns the end of what was written.
  template <Form F>
  uint8_t* write(uint8_t* at, uint32_t word, MicroBins bins, double macro_ns) const {
    const double micro_a_ns = micro_ns_[bins.bin_a];
    const double micro_b_ns = micro_ns_[bins.bin_b];
    at = write_candidates<F>(at, channels_, word, micro_a_ns, micro_b_ns, macro_ns);
    // Markers are rare: most words skip them on a well-predicted branch.
    if ((word & marker_mask_) != 0) at = write_candidates<F>(at, markers_, word, micro_a_ns, micro_b_ns, macro_ns);
    return at;
  }

 private:
  struct Candidate {
    uint32_t mask;
    uint8_t code;
    bool second_bin;
  };

  // Every candidate is written and kept only when its flag is set: no branch
  // on the flags, which vary from word to word.
  template <Form F>
  static uint8_t* write_candidates(uint8_t* at, const std::vector<Candidate>& candidates, uint32_t word,
                                   double micro_a_ns, double micro_b_ns, double macro_ns) {
    for (const Candidate& candidate : candidates) {
      const double micro_ns = candidate.second_bin ? micro_b_ns : micro_a_ns;
      *at = candidate.code;
      if constexpr (F == Form::MicroAndMacro) {
        std::memcpy(at + 1, &micro_ns, sizeof micro_ns);
        std::memcpy(at + 9, &macro_ns, sizeof macro_ns);
      } else {
        const double event_ns = micro_ns + macro_ns;
        std::memcpy(at + 1, &event_ns, sizeof event_ns);
      }
      at += kRecordBytes<F> * static_cast<size_t>((word & candidate.mask) != 0);
    }
    return at;
  }

  std::vector<Candidate> channels_;  // list order, duplicates repeated
  std::vector<Candidate> markers_;   // P, L, F
  uint32_t marker_mask_ = 0;
  uint32_t flag_mask_ = 0;
  std::array<double, kMicroBins> micro_ns_{};
};

}  // namespace tyvo
