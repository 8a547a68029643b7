// The toolkit's compiled scan placement: a plain C interface, loaded with ctypes by
// tools/tyvo_tools/flim/_native.py, which takes the structs' fields from the library itself.
// Change a status or the functions' signatures and TYVO_SCAN_PLACEMENT_ABI together.
#ifndef TYVO_TOOLS_SCAN_PLACEMENT_H_
#define TYVO_TOOLS_SCAN_PLACEMENT_H_

#include <stdint.h>

#if defined(_WIN32)
#define TYVO_SCAN_EXPORT __declspec(dllexport)
#else
#define TYVO_SCAN_EXPORT __attribute__((visibility("default")))
#endif

#define TYVO_SCAN_PLACEMENT_ABI 2

// Returned by tyvo_place_scan: stop reached, a frame marker ahead, or a malformed scan.
enum {
  TYVO_SCAN_DONE = 0,
  TYVO_SCAN_FRAME_MARKER = 1,  // next_word starts the count of a frame marker (F): `frame` is the one it ends
  TYVO_SCAN_TOO_MANY_LINES = 2,
  TYVO_SCAN_TOO_MANY_PIXELS = 3,
  TYVO_SCAN_PIXEL_BEFORE_LINE = 4,
  TYVO_SCAN_SHORT_LINE = 5,
  TYVO_SCAN_SHORT_FRAME = 6,
  TYVO_SCAN_LINE_OVERLAP = 7,
  TYVO_SCAN_BAD_ARGUMENT = 8,
};

#ifdef __cplusplus
extern "C" {
#endif

// The two structs are declared once, as the field lists below: the structs are made from them here,
// and tyvo_scan_placement_fields() hands the same lists to the ctypes side (tyvo_tools/flim/_native.py),
// which builds its Structure classes from them. X(C type, type code, name); type codes: i64, u32, u32_ptr.

// The scan and the word layout. Counts are the card's time-stamp counts.
//   pixel_dwell: counts per pixel, 1 or more.
//   line_markers: 0: a P marker opens each pixel; 1: a line's pixels are equal slices after L.
//   marker_f, marker_l, marker_p: the marker bits of a word, as masks.
//   coarse_bits, bin_offset: bin = (((word >> bin_shift) & coarse_bits) - word + bin_offset) & 0xFF.
//   entries: channel entries, 1 to 32; flag_masks: per entry the channel's flag bit as a mask (0: never
//   set); bin_shifts: per entry.
#define TYVO_SCAN_LAYOUT_FIELDS(X)        \
  X(int64_t, i64, lines)                  \
  X(int64_t, i64, pixels)                 \
  X(int64_t, i64, pixel_dwell)            \
  X(int64_t, i64, line_markers)           \
  X(uint32_t, u32, marker_f)              \
  X(uint32_t, u32, marker_l)              \
  X(uint32_t, u32, marker_p)              \
  X(uint32_t, u32, coarse_bits)           \
  X(uint32_t, u32, bin_offset)            \
  X(uint32_t, u32, entries)               \
  X(const uint32_t*, u32_ptr, flag_masks) \
  X(const uint32_t*, u32_ptr, bin_shifts)

// Everything carried from one call to the next; zero it, then set the fields marked (-1) to -1.
//   next_word: where the next call starts.
//   count: unwrapped count of the words last placed (-1); wraps: stamp roll-overs so far.
//   frame, line, pixel: marker counters (-1).
//   pixel_id: where photons go now: 1 + line × pixels + pixel, 0 for fly-back.
//   pixel_end: count at which the open pixel ends (-1: none).
//   line_start: count of the open line's L (line markers).
//   next_slice: index of the open line's next slice, `pixels` for its end (-1: no open line).
//   frame_marker_passed: the frame marker at next_word was reported already.
//   error_*: where a malformed scan broke (error_counts: the line period of an overlap).
#define TYVO_SCAN_STATE_FIELDS(X)      \
  X(int64_t, i64, next_word)           \
  X(int64_t, i64, count)               \
  X(int64_t, i64, wraps)               \
  X(int64_t, i64, previous_stamp)      \
  X(int64_t, i64, frame)               \
  X(int64_t, i64, line)                \
  X(int64_t, i64, pixel)               \
  X(int64_t, i64, pixel_id)            \
  X(int64_t, i64, pixel_end)           \
  X(int64_t, i64, line_start)          \
  X(int64_t, i64, next_slice)          \
  X(int64_t, i64, next_slice_count)    \
  X(int64_t, i64, frame_marker_passed) \
  X(int64_t, i64, error_word)          \
  X(int64_t, i64, error_frame)         \
  X(int64_t, i64, error_line)          \
  X(int64_t, i64, error_pixel)         \
  X(int64_t, i64, error_counts)

#define TYVO_SCAN_DECLARE_FIELD(type, code, name) type name;
typedef struct {
  TYVO_SCAN_LAYOUT_FIELDS(TYVO_SCAN_DECLARE_FIELD)
} tyvo_scan_layout;

typedef struct {
  TYVO_SCAN_STATE_FIELDS(TYVO_SCAN_DECLARE_FIELD)
} tyvo_scan_state;
#undef TYVO_SCAN_DECLARE_FIELD

// Which struct tyvo_scan_placement_fields() and tyvo_scan_placement_size() describe.
enum { TYVO_SCAN_LAYOUT_STRUCT = 0, TYVO_SCAN_STATE_STRUCT = 1 };

// Places words [state->next_word, stop) of `words` (word_count in all; a count's words are read ahead
// up to word_count): each photon of channel entry e adds 1 to decay[(e × (lines × pixels + 1) + pixel_id)
// × 256 + bin] (subtracts, with `subtract`) and to frame_counts[e × (lines × pixels + 1) + pixel_id], or to
// unframed[e] before the first frame. Returns a TYVO_SCAN_ status; state->next_word tells where it
// stopped and, for a malformed scan, error_word which word's markers broke it.
TYVO_SCAN_EXPORT int32_t tyvo_place_scan(const uint32_t* words, int64_t word_count, int64_t stop,
                                         const tyvo_scan_layout* layout, tyvo_scan_state* state, uint32_t* decay,
                                         uint64_t* frame_counts, uint64_t* unframed, int32_t subtract);

// TYVO_SCAN_PLACEMENT_ABI of the library, so a loader refuses one of another interface.
TYVO_SCAN_EXPORT int32_t tyvo_scan_placement_abi(void);

// A struct's fields in order as "code name" pairs joined by ',' (e.g. "i64 lines,i64 pixels,..."), and its
// size in bytes; NULL and -1 for an unknown struct.
TYVO_SCAN_EXPORT const char* tyvo_scan_placement_fields(int32_t which);
TYVO_SCAN_EXPORT int64_t tyvo_scan_placement_size(int32_t which);

#ifdef __cplusplus
}
#endif

#endif  // TYVO_TOOLS_SCAN_PLACEMENT_H_
