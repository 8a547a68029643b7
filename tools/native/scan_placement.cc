// One pass over a raw scan recording that puts every photon in its frame, line and pixel, for the
// toolkit's imaging (tools/tyvo_tools/imaging.py places the same photons with numpy, to the bit).
//
// All the state lives in locals while the loop runs; words that share a count are a group whose
// markers act before any of its photons, so each new count first looks ahead over its group for
// marker bits. The order of events at one count: a pixel's or line's end, then F, L, P, then the
// slice a line marker opens. Markers are rare (a few per hundred words): they take the slow path.
#include "scan_placement.h"

#include <cstdint>
#include <initializer_list>

namespace {

constexpr uint32_t kStampMask = 0x1FFF;
constexpr int64_t kStampSpan = 8192;
constexpr int kMaxEntries = 32;
constexpr int64_t kMax = INT64_MAX;
// Roll-overs that keep every count (wraps × 8192 + stamp) within int64_t.
constexpr int64_t kMaxWraps = (kMax - kStampSpan) / kStampSpan;

// Counts past the end of int64_t are never reached: a pixel or slice due there stays open to the end.
// Both arguments are 0 or more.
int64_t saturating_add(int64_t a, int64_t b) { return b > kMax - a ? kMax : a + b; }
int64_t saturating_mul(int64_t a, int64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

template <bool kLineMarkers, int kEntries>
class Placement {
 public:
  Placement(const uint32_t* words, int64_t word_count, const tyvo_scan_layout& g, tyvo_scan_state& st, uint32_t* decay,
            uint64_t* frame_counts, uint64_t* unframed, bool subtract)
      : words_(words),
        word_count_(word_count),
        g_(g),
        st_(st),
        decay_(decay),
        frame_counts_(frame_counts),
        unframed_(unframed),
        entries_(kEntries > 0 ? kEntries : static_cast<int>(g.entries)),
        row_(g.lines * g.pixels + 1),
        span_(row_ * 256),
        step_(subtract ? 0xFFFFFFFFu : 1u),
        markers_(g.marker_f | g.marker_l | (kLineMarkers ? 0u : g.marker_p)) {
    for (int e = 0; e < entries_; ++e) {
      flag_masks_[e] = g.flag_masks[e];
      bin_shifts_[e] = g.bin_shifts[e];
      waiting_[e] = 0;
    }
    wraps_ = st.wraps;
    previous_ = st.previous_stamp;
    count_ = st.count;
    frame_ = st.frame;
    line_ = st.line;
    pixel_ = st.pixel;
    id_ = st.pixel_id;
    pixel_end_ = st.pixel_end;
    line_start_ = st.line_start;
    next_slice_ = st.next_slice;
    next_slice_count_ = st.next_slice_count;
  }

  int32_t run(int64_t stop) {
    const uint32_t coarse = g_.coarse_bits, offset = g_.bin_offset;
    for (int64_t i = st_.next_word; i < stop; ++i) {
      const uint32_t word = words_[i];
      const int64_t stamp = word & kStampMask;
      wraps_ += stamp < previous_;
      previous_ = stamp;
      const int64_t count = wraps_ * kStampSpan + stamp;
      if (count != count_) {
        reach(count);
        uint32_t marked = word;
        for (int64_t j = i + 1; j < word_count_ && (words_[j] & kStampMask) == stamp; ++j) marked |= words_[j];
        if (marked & markers_) {
          if (const int32_t status = handle_markers(i, count)) {
            save(i);
            return status;
          }
        }
        count_ = count;
      }
      // Photons: flags add to the waiting counts, decays straight to the stack (adding 0 is harmless).
      if (frame_ >= 0) {
        uint32_t* pixel_decay = decay_ + id_ * 256;
        for (int e = 0; e < entries_; ++e) {
          const uint32_t flag = (word & flag_masks_[e]) != 0;
          const uint32_t bin = (((word >> bin_shifts_[e]) & coarse) - word + offset) & 0xFFu;
          waiting_[e] += flag;
          pixel_decay[e * span_ + bin] += flag * step_;
        }
      } else {
        for (int e = 0; e < entries_; ++e) waiting_[e] += (word & flag_masks_[e]) != 0;
      }
    }
    save(stop);
    return TYVO_SCAN_DONE;
  }

 private:
  // Photons counted since the pixel (or the frame) last changed go to its count.
  void flush() {
    for (int e = 0; e < entries_; ++e) {
      if (frame_ >= 0) {
        frame_counts_[e * row_ + id_] += waiting_[e];
      } else {
        unframed_[e] += waiting_[e];
      }
      waiting_[e] = 0;
    }
  }

  void set_pixel(int64_t id) {
    if (id != id_) {
      flush();
      id_ = id;
    }
  }

  // Pixel ends and line slices due by `count`, which a marker at the same count then overrides.
  void reach(int64_t count) {
    if constexpr (kLineMarkers) {
      if (next_slice_ >= 0 && count >= next_slice_count_) {
        const int64_t reached = (count - line_start_) / g_.pixel_dwell;
        if (reached >= g_.pixels) {
          set_pixel(0);
          next_slice_ = -1;
        } else {
          set_pixel(line_ * g_.pixels + reached + 1);
          next_slice_ = reached + 1;
          next_slice_count_ = saturating_add(line_start_, saturating_mul(next_slice_, g_.pixel_dwell));
        }
      }
    } else if (pixel_end_ >= 0 && count >= pixel_end_) {
      set_pixel(0);
      pixel_end_ = -1;
    }
  }

  int32_t fail(int32_t status, int64_t word, int64_t frame, int64_t line, int64_t pixel, int64_t counts = 0) {
    st_.error_word = word;
    st_.error_frame = frame;
    st_.error_line = line;
    st_.error_pixel = pixel;
    st_.error_counts = counts;
    return status;
  }

  // The markers of the group of words at `count` that starts at word i, F before L before P.
  int32_t handle_markers(int64_t i, int64_t count) {
    int64_t frames = 0, lines = 0, pixels = 0;
    for (int64_t j = i; j < word_count_ && (words_[j] & kStampMask) == (words_[i] & kStampMask); ++j) {
      frames += (words_[j] & g_.marker_f) != 0;
      lines += (words_[j] & g_.marker_l) != 0;
      pixels += !kLineMarkers && (words_[j] & g_.marker_p) != 0;
    }
    for (int64_t k = 0; k < frames; ++k) {
      if (const int32_t status = frame_marker(i, count)) return status;
    }
    for (int64_t k = 0; k < lines; ++k) {
      if (const int32_t status = line_marker(i, count)) return status;
    }
    for (int64_t k = 0; k < pixels; ++k) {
      if (const int32_t status = pixel_marker(i, count)) return status;
    }
    if constexpr (kLineMarkers) reach(count);  // the slice a line marker opens at its own count
    return TYVO_SCAN_DONE;
  }

  // A marker while a line of slices is still open: the line outlasts the marker interval.
  int32_t check_line_closed(int64_t i, int64_t count) {
    if (kLineMarkers && next_slice_ >= 0) {
      return fail(TYVO_SCAN_LINE_OVERLAP, i, frame_, line_, pixel_, count - line_start_);
    }
    return TYVO_SCAN_DONE;
  }

  int32_t frame_marker(int64_t i, int64_t count) {
    if (!kLineMarkers && frame_ >= 0 && line_ >= 0 && pixel_ != g_.pixels - 1) {
      return fail(TYVO_SCAN_SHORT_LINE, i, frame_, line_, pixel_);
    }
    if (frame_ >= 0 && line_ != g_.lines - 1) return fail(TYVO_SCAN_SHORT_FRAME, i, frame_, line_, pixel_);
    if (const int32_t status = check_line_closed(i, count)) return status;
    // Hand the caller the frame this marker ends before any of the new frame's photons.
    if (!st_.frame_marker_passed) {
      st_.frame_marker_passed = 1;
      return TYVO_SCAN_FRAME_MARKER;
    }
    st_.frame_marker_passed = 0;
    flush();
    frame_ += 1;
    line_ = pixel_ = -1;
    id_ = 0;
    pixel_end_ = -1;
    return TYVO_SCAN_DONE;
  }

  int32_t line_marker(int64_t i, int64_t count) {
    const int64_t previous_line = line_, previous_pixel = pixel_;
    line_ += 1;
    if (!kLineMarkers) pixel_ = -1;
    if (frame_ >= 0 && line_ >= g_.lines) return fail(TYVO_SCAN_TOO_MANY_LINES, i, frame_, line_, pixel_);
    if (!kLineMarkers && frame_ >= 0 && previous_line >= 0 && previous_pixel != g_.pixels - 1) {
      return fail(TYVO_SCAN_SHORT_LINE, i, frame_, previous_line, previous_pixel);
    }
    if (const int32_t status = check_line_closed(i, count)) return status;
    set_pixel(0);
    pixel_end_ = -1;
    if (kLineMarkers && frame_ >= 0) {
      line_start_ = next_slice_count_ = count;
      next_slice_ = 0;
    }
    return TYVO_SCAN_DONE;
  }

  int32_t pixel_marker(int64_t i, int64_t count) {
    pixel_ += 1;
    if (frame_ < 0) {
      set_pixel(0);
      pixel_end_ = -1;
      return TYVO_SCAN_DONE;
    }
    if (pixel_ >= g_.pixels) return fail(TYVO_SCAN_TOO_MANY_PIXELS, i, frame_, line_, pixel_);
    if (line_ < 0) return fail(TYVO_SCAN_PIXEL_BEFORE_LINE, i, frame_, line_, pixel_);
    set_pixel(line_ * g_.pixels + pixel_ + 1);
    pixel_end_ = saturating_add(count, g_.pixel_dwell);
    return TYVO_SCAN_DONE;
  }

  void save(int64_t next_word) {
    flush();
    st_.next_word = next_word;
    st_.count = count_;
    st_.wraps = wraps_;
    st_.previous_stamp = previous_;
    st_.frame = frame_;
    st_.line = line_;
    st_.pixel = pixel_;
    st_.pixel_id = id_;
    st_.pixel_end = pixel_end_;
    st_.line_start = line_start_;
    st_.next_slice = next_slice_;
    st_.next_slice_count = next_slice_count_;
  }

  const uint32_t* words_;
  const int64_t word_count_;
  const tyvo_scan_layout& g_;
  tyvo_scan_state& st_;
  uint32_t* const decay_;
  uint64_t* const frame_counts_;
  uint64_t* const unframed_;
  const int entries_;
  const int64_t row_, span_;
  const uint32_t step_;  // 2^32 - 1 subtracts: the stack wraps like the numpy one
  const uint32_t markers_;
  uint32_t flag_masks_[kMaxEntries];
  uint32_t bin_shifts_[kMaxEntries];
  uint64_t waiting_[kMaxEntries];
  int64_t wraps_, previous_, count_, frame_, line_, pixel_, id_, pixel_end_, line_start_, next_slice_,
      next_slice_count_;
};

template <bool kLineMarkers>
int32_t place_with(const uint32_t* words, int64_t word_count, int64_t stop, const tyvo_scan_layout& g,
                   tyvo_scan_state& st, uint32_t* decay, uint64_t* frame_counts, uint64_t* unframed, bool subtract) {
  // One and two entries (one channel; the dual layouts' pair) get loops the compiler unrolls.
  switch (g.entries) {
    case 1:
      return Placement<kLineMarkers, 1>(words, word_count, g, st, decay, frame_counts, unframed, subtract).run(stop);
    case 2:
      return Placement<kLineMarkers, 2>(words, word_count, g, st, decay, frame_counts, unframed, subtract).run(stop);
    default:
      return Placement<kLineMarkers, 0>(words, word_count, g, st, decay, frame_counts, unframed, subtract).run(stop);
  }
}

// Whether the layout's image fits int64_t indices, and the state is one the placement can have left
// (counters that cannot overflow within word_count words, a pixel inside the image, an open line
// inside the frame): the library may be handed anything, and indexes the arrays with these.
bool valid(int64_t word_count, const tyvo_scan_layout& g, const tyvo_scan_state& st) {
  if (g.entries < 1 || g.entries > kMaxEntries || g.lines < 1 || g.pixels < 1 || g.pixel_dwell < 1) return false;
  if (g.flag_masks == nullptr || g.bin_shifts == nullptr) return false;
  for (uint32_t e = 0; e < g.entries; ++e) {
    if (g.bin_shifts[e] > 31) return false;  // a word shifted by its width or more is undefined
  }
  if (g.lines > (kMax - 1) / g.pixels) return false;
  const int64_t row = g.lines * g.pixels + 1;
  if (row > kMax / 256 / static_cast<int64_t>(g.entries)) return false;
  if (word_count < 0 || word_count > kMaxWraps || st.next_word < 0 || st.wraps < 0 ||
      st.wraps > kMaxWraps - word_count || st.count < -1) {
    return false;
  }
  const int64_t counter_limit = kMax - word_count;  // a counter grows by at most one a word
  for (const int64_t counter : {st.frame, st.line, st.pixel}) {
    if (counter < -1 || counter > counter_limit) return false;
  }
  if (st.pixel_id < 0 || st.pixel_id >= row) return false;
  if (st.frame >= 0 && (st.line > g.lines || st.pixel > g.pixels)) return false;
  if (st.next_slice >= 0) {
    if (st.next_slice > g.pixels || st.line < 0 || st.line >= g.lines || st.line_start < 0 ||
        st.next_slice_count != saturating_add(st.line_start, saturating_mul(st.next_slice, g.pixel_dwell))) {
      return false;
    }
  } else if (st.next_slice != -1) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t tyvo_place_scan(const uint32_t* words, int64_t word_count, int64_t stop,
                                   const tyvo_scan_layout* layout, tyvo_scan_state* state, uint32_t* decay,
                                   uint64_t* frame_counts, uint64_t* unframed, int32_t subtract) {
  if (layout == nullptr || state == nullptr || !valid(word_count, *layout, *state) || stop > word_count ||
      (stop > state->next_word &&
       (words == nullptr || decay == nullptr || frame_counts == nullptr || unframed == nullptr))) {
    return TYVO_SCAN_BAD_ARGUMENT;
  }
  if (layout->line_markers) {
    return place_with<true>(words, word_count, stop, *layout, *state, decay, frame_counts, unframed, subtract != 0);
  }
  return place_with<false>(words, word_count, stop, *layout, *state, decay, frame_counts, unframed, subtract != 0);
}

extern "C" int32_t tyvo_scan_placement_abi(void) { return TYVO_SCAN_PLACEMENT_ABI; }
