#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "experiments/frequency_bits.h"

namespace tyvo {

// A channel list may name a channel more than once. Each channel is counted
// once, in the order of its first appearance, and every entry of the list
// reads its channel's counts.
struct DistinctChannel {
  uint32_t channel;
  uint32_t mask;
  uint32_t entries;  // how often the list names the channel
  bool second_bin;   // read from bin_b (dual layouts, channels other than 0)
};

struct DistinctChannels {
  std::vector<DistinctChannel> channels;
  std::vector<size_t> of_entry;  // for each entry of the list, its distinct channel
};

inline DistinctChannels distinct_channels(const std::vector<uint32_t>& list, const FrequencyBits& bits) {
  DistinctChannels result;
  for (uint32_t channel : list) {
    auto found = std::find_if(result.channels.begin(), result.channels.end(),
                              [&](const DistinctChannel& distinct) { return distinct.channel == channel; });
    if (found == result.channels.end()) {
      result.channels.push_back({channel, bits.channel_masks[channel], 0, bits.dual && channel != 0});
      found = result.channels.end() - 1;
    }
    ++found->entries;
    result.of_entry.push_back(static_cast<size_t>(found - result.channels.begin()));
  }
  return result;
}

}  // namespace tyvo
