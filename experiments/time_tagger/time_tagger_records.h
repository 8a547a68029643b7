#pragma once

#include <array>
#include <bit>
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
    for (const auto& candidate : channels_) channel_flags_ |= candidate.mask;
    flag_mask_ = marker_mask_ | channel_flags_;
    // Each flag bit's candidates in list order, for words with one photon.
    for (uint32_t bit = 0; bit < 32; ++bit) {
      by_bit_start_[bit] = static_cast<uint32_t>(by_bit_.size());
      for (uint32_t index = 0; index < channels_.size(); ++index) {
        if (channels_[index].mask == (uint32_t{1} << bit)) by_bit_.push_back(index);
      }
    }
    by_bit_start_[32] = static_cast<uint32_t>(by_bit_.size());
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
    const uint32_t flagged = word & channel_flags_;
    if (channels_.size() < kFewCandidates || (flagged & (flagged - 1)) != 0) {
      at = write_candidates<F>(at, channels_, word, micro_a_ns, micro_b_ns, macro_ns);
    } else if (flagged != 0) {
      // Most words hold one photon: with many channels listed, writing only
      // that channel's records beats writing every candidate to keep one.
      const int bit = std::countr_zero(flagged);
      for (uint32_t k = by_bit_start_[bit]; k < by_bit_start_[bit + 1]; ++k) {
        at = write_record<F>(at, channels_[by_bit_[k]], micro_a_ns, micro_b_ns, macro_ns);
      }
    }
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

  // Below this many listed channels every candidate is written and kept only
  // when its flag is set: no branch on the flags, which vary from word to word.
  static constexpr size_t kFewCandidates = 4;

  // The record at `at`; returns its end.
  template <Form F>
  static uint8_t* write_record(uint8_t* at, const Candidate& candidate, double micro_a_ns, double micro_b_ns,
                               double macro_ns) {
    const double micro_ns = candidate.second_bin ? micro_b_ns : micro_a_ns;
    *at = candidate.code;
    if constexpr (F == Form::MicroAndMacro) {
      std::memcpy(at + 1, &micro_ns, sizeof micro_ns);
      std::memcpy(at + 9, &macro_ns, sizeof macro_ns);
    } else {
      const double event_ns = micro_ns + macro_ns;
      std::memcpy(at + 1, &event_ns, sizeof event_ns);
    }
    return at + kRecordBytes<F>;
  }

  template <Form F>
  static uint8_t* write_candidates(uint8_t* at, const std::vector<Candidate>& candidates, uint32_t word,
                                   double micro_a_ns, double micro_b_ns, double macro_ns) {
    for (const Candidate& candidate : candidates) {
      write_record<F>(at, candidate, micro_a_ns, micro_b_ns, macro_ns);
      at += kRecordBytes<F> * static_cast<size_t>((word & candidate.mask) != 0);
    }
    return at;
  }

  std::vector<Candidate> channels_;  // list order, duplicates repeated
  std::vector<Candidate> markers_;   // P, L, F
  uint32_t marker_mask_ = 0;
  uint32_t channel_flags_ = 0;
  uint32_t flag_mask_ = 0;
  std::vector<uint32_t> by_bit_;             // candidate indices, grouped by flag bit
  std::array<uint32_t, 33> by_bit_start_{};  // where each bit's group starts in by_bit_
  std::array<double, kMicroBins> micro_ns_{};
};

}  // namespace tyvo
