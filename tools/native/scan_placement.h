// The toolkit's compiled scan placement: a plain C interface, loaded with ctypes
// by tools/tyvo_tools/native.py, whose Structure classes mirror these structs.
// Change a struct or a status and TYVO_SCAN_PLACEMENT_ABI together.
#ifndef TYVO_TOOLS_SCAN_PLACEMENT_H_
#define TYVO_TOOLS_SCAN_PLACEMENT_H_

#include <stdint.h>

#if defined(_WIN32)
#define TYVO_SCAN_EXPORT __declspec(dllexport)
#else
#define TYVO_SCAN_EXPORT __attribute__((visibility("default")))
#endif

#define TYVO_SCAN_PLACEMENT_ABI 1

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

// The scan and the word layout. Counts are the card's time-stamp counts.
typedef struct {
  int64_t lines;
  int64_t pixels;
  int64_t pixel_dwell;                    // counts per pixel, 1 or more
  int64_t line_markers;                   // 0: a P marker opens each pixel; 1: a line's pixels are equal slices after L
  uint32_t marker_f, marker_l, marker_p;  // the marker bits of a word, as masks
  uint32_t coarse_bits;                   // bin = (((word >> bin_shift) & coarse_bits) - word + bin_offset) & 0xFF
  uint32_t bin_offset;
  uint32_t entries;            // channel entries, 1 to 32
  const uint32_t* flag_masks;  // per entry: the channel's flag bit as a mask (0: never set)
  const uint32_t* bin_shifts;  // per entry
} tyvo_scan_layout;

// Everything carried from one call to the next; zero it, then set the fields marked -1 to -1.
typedef struct {
  int64_t next_word;  // where the next call starts
  int64_t count;      // unwrapped count of the words last placed (-1)
  int64_t wraps;      // stamp roll-overs so far
  int64_t previous_stamp;
  int64_t frame, line, pixel;  // marker counters (-1)
  int64_t pixel_id;            // where photons go now: 1 + line × pixels + pixel, 0 for fly-back
  int64_t pixel_end;           // count at which the open pixel ends (-1: none)
  int64_t line_start;          // count of the open line's L (line markers)
  int64_t next_slice;          // index of the open line's next slice, `pixels` for its end (-1: no open line)
  int64_t next_slice_count;
  int64_t frame_marker_passed;  // the frame marker at next_word was reported already
  int64_t error_word, error_frame, error_line, error_pixel, error_counts;
} tyvo_scan_state;

// Places words [state->next_word, stop) of `words` (word_count in all; a count's words are read ahead
// up to word_count): each photon of channel entry e adds 1 to decay[(e × (lines × pixels + 1) + pixel_id)
// × 256 + bin] (subtracts, with `subtract`) and to frame_counts[e × (lines × pixels + 1) + pixel_id], or to
// unframed[e] before the first frame. Returns a TYVO_SCAN_ status; state->next_word tells where it
// stopped and, for a malformed scan, error_word which word's markers broke it.
TYVO_SCAN_EXPORT int32_t tyvo_place_scan(const uint32_t* words, int64_t word_count, int64_t stop,
                                         const tyvo_scan_layout* layout, tyvo_scan_state* state, uint32_t* decay,
                                         uint64_t* frame_counts, uint64_t* unframed, int32_t subtract);

// TYVO_SCAN_PLACEMENT_ABI of the library, so a loader refuses one built from other structs.
TYVO_SCAN_EXPORT int32_t tyvo_scan_placement_abi(void);

#ifdef __cplusplus
}
#endif

#endif  // TYVO_TOOLS_SCAN_PLACEMENT_H_
