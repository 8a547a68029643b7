// Feeds arbitrary words and layouts to the toolkit's compiled scan placement: the first bytes make the
// layout (sizes, marker and flag bits, shifts that may lie past a word, the calls' step), the rest are
// the words. Arrays are exactly as large as the layout says, so any write out of them is caught. Checks
// that every photon read lands once (in a frame's counts and decay, or before the first frame), that
// placing in steps gives what one call gives, and that subtracting the same words takes the decays back.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/native/scan_placement.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr size_t kHeader = 16;

struct Run {
  tyvo_scan_state state{};
  std::vector<uint32_t> decay;
  std::vector<uint64_t> frame_counts;
  std::vector<uint64_t> unframed;
  int32_t status = TYVO_SCAN_DONE;
};

tyvo_scan_state start_state() {
  tyvo_scan_state state{};
  state.count = state.frame = state.line = state.pixel = state.pixel_end = state.next_slice = -1;
  return state;
}

// Places all the words, `step` words a call (every frame marker passed), or until an error.
Run place(const std::vector<uint32_t>& words, const tyvo_scan_layout& layout, int64_t step, int32_t subtract, Run run) {
  const int64_t count = static_cast<int64_t>(words.size());
  for (int64_t stop = 0; stop < count;) {
    stop = stop + step < count ? stop + step : count;
    do {
      run.status = tyvo_place_scan(words.data(), count, stop, &layout, &run.state, run.decay.data(),
                                   run.frame_counts.data(), run.unframed.data(), subtract);
    } while (run.status == TYVO_SCAN_FRAME_MARKER);
    if (run.status != TYVO_SCAN_DONE) break;
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const uint8_t* h = data;
  const bool valid_sizes = (h[0] & 0x80) == 0;  // else sizes the library must refuse
  tyvo_scan_layout layout{};
  layout.lines = valid_sizes ? 1 + h[0] % 8 : (int64_t{1} << 40) * (h[0] & 0x3F);
  layout.pixels = valid_sizes ? 1 + h[1] % 8 : (int64_t{1} << 31) - h[1];
  int64_t dwell = 0;
  std::memcpy(&dwell, h + 2, 4);  // small dwells; the top bit makes one near the end of int64_t
  layout.pixel_dwell = h[2] & 0x80 ? INT64_MAX - (dwell & 0xFF) : dwell & 0xFFF;
  layout.line_markers = h[6] & 1;
  layout.marker_f = 1u << (h[7] % 32);
  layout.marker_l = 1u << (h[8] % 32);
  layout.marker_p = 1u << (h[9] % 32);
  layout.coarse_bits = h[10];
  layout.bin_offset = h[11];
  layout.entries = h[12] % 40;  // 0 and 33 and more are refused
  const int64_t step = 1 + h[13] % 64;
  std::vector<uint32_t> flag_masks(40), bin_shifts(40);
  for (size_t e = 0; e < flag_masks.size(); ++e) {
    flag_masks[e] = 1u << ((h[14] + 3 * e) % 32);
    bin_shifts[e] = (h[15] + e) % 36;  // past 31 is refused
  }
  layout.flag_masks = flag_masks.data();
  layout.bin_shifts = bin_shifts.data();

  std::vector<uint32_t> words((size - kHeader) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + kHeader, words.size() * 4);

  if (!valid_sizes || layout.entries < 1 || layout.entries > 32) {
    // Arrays of one element: anything the library wrote there past them is caught.
    Run run;
    run.state = start_state();
    run.decay.assign(1, 0);
    run.frame_counts.assign(1, 0);
    run.unframed.assign(1, 0);
    const int64_t count = static_cast<int64_t>(words.size());
    // Sizes whose image overflows int64_t, or no or too many entries: refused before a word is read.
    check(tyvo_place_scan(words.data(), count, count, &layout, &run.state, run.decay.data(), run.frame_counts.data(),
                          run.unframed.data(), 0) == TYVO_SCAN_BAD_ARGUMENT);
    return 0;
  }

  const size_t entries = layout.entries;
  const size_t row = static_cast<size_t>(layout.lines * layout.pixels + 1);
  Run empty;
  empty.state = start_state();
  empty.decay.assign(entries * row * 256, 0);
  empty.frame_counts.assign(entries * row, 0);
  empty.unframed.assign(entries, 0);

  const Run whole = place(words, layout, static_cast<int64_t>(words.size()) + 1, 0, empty);
  if (whole.status == TYVO_SCAN_BAD_ARGUMENT) {
    bool refused = layout.pixel_dwell < 1;
    for (uint32_t e = 0; e < layout.entries; ++e) refused = refused || bin_shifts[e] > 31;
    check(refused);
    return 0;
  }

  // Every photon read, once: in a frame (its count and its decay) or before the first frame.
  uint64_t photons = 0;
  for (int64_t i = 0; i < whole.state.next_word; ++i) {
    for (size_t e = 0; e < entries; ++e) photons += (words[static_cast<size_t>(i)] & flag_masks[e]) != 0;
  }
  uint64_t counted = 0, decays = 0;
  for (const uint64_t n : whole.frame_counts) counted += n;
  for (const uint64_t n : whole.unframed) counted += n;
  for (const uint32_t n : whole.decay) decays += n;
  check(counted == photons);
  uint64_t framed = 0;
  for (const uint64_t n : whole.frame_counts) framed += n;
  check(decays == framed);

  const Run stepped = place(words, layout, step, 0, empty);
  check(stepped.status == whole.status);
  check(stepped.decay == whole.decay && stepped.frame_counts == whole.frame_counts &&
        stepped.unframed == whole.unframed);
  check(std::memcmp(&stepped.state, &whole.state, sizeof(tyvo_scan_state)) == 0);

  if (whole.status == TYVO_SCAN_DONE) {
    Run back = whole;
    back.state = start_state();
    back = place(words, layout, step, 1, back);
    check(back.status == TYVO_SCAN_DONE);
    for (const uint32_t n : back.decay) check(n == 0);
  }
  return 0;
}
