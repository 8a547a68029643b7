// One pass over a raw scan recording that puts every photon in its frame, line and pixel, for the
// toolkit's imaging (tools/tyvo_tools/flim/_imaging.py places the same photons with numpy, to the bit).
//
// The state lives in a copy of the caller's while the loop runs, written back when a call returns;
// words that share a count are a group whose markers act before any of its photons, so each new
// count first looks ahead over its group for marker bits. The order of events at one count: a
// pixel's or line's end, then F, L, P, then the slice a line marker opens. Markers are rare (a few
// per hundred words): they take the slow path.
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
        s_(st),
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
  }

  int32_t run(int64_t stop) {
    const uint32_t coarse = g_.coarse_bits, offset = g_.bin_offset;
    for (int64_t i = s_.next_word; i < stop; ++i) {
      const uint32_t word = words_[i];
      const int64_t stamp = word & kStampMask;
      s_.wraps += stamp < s_.previous_stamp;
      s_.previous_stamp = stamp;
      const int64_t count = s_.wraps * kStampSpan + stamp;
      if (count != s_.count) {
        reach(count);
        uint32_t marked = word;
        for (int64_t j = i + 1; j < word_count_ && (words_[j] & kStampMask) == stamp; ++j) marked |= words_[j];
        if (marked & markers_) {
          if (const int32_t status = handle_markers(i, count)) {
            save(i);
            return status;
          }
        }
        s_.count = count;
      }
      // Photons: flags add to the waiting counts, decays straight to the stack (adding 0 is harmless).
      if (s_.frame >= 0) {
        uint32_t* pixel_decay = decay_ + s_.pixel_id * 256;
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
      if (s_.frame >= 0) {
        frame_counts_[e * row_ + s_.pixel_id] += waiting_[e];
      } else {
        unframed_[e] += waiting_[e];
      }
      waiting_[e] = 0;
    }
  }

  void set_pixel(int64_t id) {
    if (id != s_.pixel_id) {
      flush();
      s_.pixel_id = id;
    }
  }

  // Pixel ends and line slices due by `count`, which a marker at the same count then overrides.
  void reach(int64_t count) {
    if constexpr (kLineMarkers) {
      if (s_.next_slice >= 0 && count >= s_.next_slice_count) {
        const int64_t reached = (count - s_.line_start) / g_.pixel_dwell;
        if (reached >= g_.pixels) {
          set_pixel(0);
          s_.next_slice = -1;
        } else {
          set_pixel(s_.line * g_.pixels + reached + 1);
          s_.next_slice = reached + 1;
          s_.next_slice_count = saturating_add(s_.line_start, saturating_mul(s_.next_slice, g_.pixel_dwell));
        }
      }
    } else if (s_.pixel_end >= 0 && count >= s_.pixel_end) {
      set_pixel(0);
      s_.pixel_end = -1;
    }
  }

  int32_t fail(int32_t status, int64_t word, int64_t frame, int64_t line, int64_t pixel, int64_t counts = 0) {
    s_.error_word = word;
    s_.error_frame = frame;
    s_.error_line = line;
    s_.error_pixel = pixel;
    s_.error_counts = counts;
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
    if (kLineMarkers && s_.next_slice >= 0) {
      return fail(TYVO_SCAN_LINE_OVERLAP, i, s_.frame, s_.line, s_.pixel, count - s_.line_start);
    }
    return TYVO_SCAN_DONE;
  }

  int32_t frame_marker(int64_t i, int64_t count) {
    if (!kLineMarkers && s_.frame >= 0 && s_.line >= 0 && s_.pixel != g_.pixels - 1) {
      return fail(TYVO_SCAN_SHORT_LINE, i, s_.frame, s_.line, s_.pixel);
    }
    if (s_.frame >= 0 && s_.line != g_.lines - 1) return fail(TYVO_SCAN_SHORT_FRAME, i, s_.frame, s_.line, s_.pixel);
    if (const int32_t status = check_line_closed(i, count)) return status;
    // Hand the caller the frame this marker ends before any of the new frame's photons.
    if (!s_.frame_marker_passed) {
      s_.frame_marker_passed = 1;
      return TYVO_SCAN_FRAME_MARKER;
    }
    s_.frame_marker_passed = 0;
    flush();
    s_.frame += 1;
    s_.line = s_.pixel = -1;
    s_.pixel_id = 0;
    s_.pixel_end = -1;
    return TYVO_SCAN_DONE;
  }

  int32_t line_marker(int64_t i, int64_t count) {
    const int64_t previous_line = s_.line, previous_pixel = s_.pixel;
    s_.line += 1;
    if (!kLineMarkers) s_.pixel = -1;
    if (s_.frame >= 0 && s_.line >= g_.lines) return fail(TYVO_SCAN_TOO_MANY_LINES, i, s_.frame, s_.line, s_.pixel);
    if (!kLineMarkers && s_.frame >= 0 && previous_line >= 0 && previous_pixel != g_.pixels - 1) {
      return fail(TYVO_SCAN_SHORT_LINE, i, s_.frame, previous_line, previous_pixel);
    }
    if (const int32_t status = check_line_closed(i, count)) return status;
    set_pixel(0);
    s_.pixel_end = -1;
    if (kLineMarkers && s_.frame >= 0) {
      s_.line_start = s_.next_slice_count = count;
      s_.next_slice = 0;
    }
    return TYVO_SCAN_DONE;
  }

  int32_t pixel_marker(int64_t i, int64_t count) {
    s_.pixel += 1;
    if (s_.frame < 0) {
      set_pixel(0);
      s_.pixel_end = -1;
      return TYVO_SCAN_DONE;
    }
    if (s_.pixel >= g_.pixels) return fail(TYVO_SCAN_TOO_MANY_PIXELS, i, s_.frame, s_.line, s_.pixel);
    if (s_.line < 0) return fail(TYVO_SCAN_PIXEL_BEFORE_LINE, i, s_.frame, s_.line, s_.pixel);
    set_pixel(s_.line * g_.pixels + s_.pixel + 1);
    s_.pixel_end = saturating_add(count, g_.pixel_dwell);
    return TYVO_SCAN_DONE;
  }

  void save(int64_t next_word) {
    flush();
    s_.next_word = next_word;
    st_ = s_;
  }

  const uint32_t* words_;
  const int64_t word_count_;
  const tyvo_scan_layout& g_;
  tyvo_scan_state& st_;  // the caller's, written back by save()
  tyvo_scan_state s_;    // the state while the loop runs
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

namespace {

#define TYVO_SCAN_FIELD_TEXT(type, code, name) "," #code " " #name
// The lists with a leading ',' each, which the functions below skip.
constexpr const char* kLayoutFields = "" TYVO_SCAN_LAYOUT_FIELDS(TYVO_SCAN_FIELD_TEXT);
constexpr const char* kStateFields = "" TYVO_SCAN_STATE_FIELDS(TYVO_SCAN_FIELD_TEXT);
#undef TYVO_SCAN_FIELD_TEXT

}  // namespace

extern "C" const char* tyvo_scan_placement_fields(int32_t which) {
  if (which == TYVO_SCAN_LAYOUT_STRUCT) return kLayoutFields + 1;
  if (which == TYVO_SCAN_STATE_STRUCT) return kStateFields + 1;
  return nullptr;
}

extern "C" int64_t tyvo_scan_placement_size(int32_t which) {
  if (which == TYVO_SCAN_LAYOUT_STRUCT) return static_cast<int64_t>(sizeof(tyvo_scan_layout));
  if (which == TYVO_SCAN_STATE_STRUCT) return static_cast<int64_t>(sizeof(tyvo_scan_state));
  return -1;
}
