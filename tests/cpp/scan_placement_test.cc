// The toolkit's compiled scan placement at its C interface: scans built word by word, each malformation's
// status and where it is reported, resuming across calls, and the struct descriptions the ctypes side
// builds its classes from.
#include "tools/native/scan_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kF = 1u << 31, kL = 1u << 30, kP = 1u << 29, kPhoton = 1u << 28;
constexpr uint32_t kBinShift = 13;

// A word at `count` (below 8192: no roll-over) with markers, or a photon whose micro-time bin is `bin`
// under the layout below: bin = ((word >> 13) & 0xFF) - word) & 0xFF.
uint32_t marker(uint32_t count, uint32_t markers) { return count | markers; }
uint32_t photon(uint32_t count, uint32_t bin) { return count | kPhoton | (((bin + count) & 0xFFu) << kBinShift); }

struct Scan {
  Scan(int64_t lines, int64_t pixels, int64_t dwell, bool line_markers = false) {
    layout =
        tyvo_scan_layout{lines, pixels, dwell, line_markers ? 1 : 0, kF, kL, kP, 0xFF, 0, 1, &flag_mask, &bin_shift};
    restart();
    decay.assign(static_cast<size_t>((lines * pixels + 1) * 256), 0);
    frame_counts.assign(static_cast<size_t>(lines * pixels + 1), 0);
  }

  void restart() {
    state = tyvo_scan_state{};
    state.count = state.frame = state.line = state.pixel = state.pixel_end = state.next_slice = -1;
  }

  int32_t run(int64_t stop) {
    return tyvo_place_scan(words.data(), static_cast<int64_t>(words.size()), stop, &layout, &state, decay.data(),
                           frame_counts.data(), &unframed, 0);
  }

  // Places up to `stop` through every frame marker; the first other status.
  int32_t run_through(int64_t stop) {
    int32_t status = run(stop);
    while (status == TYVO_SCAN_FRAME_MARKER) status = run(stop);
    return status;
  }

  uint32_t flag_mask = kPhoton, bin_shift = kBinShift;
  tyvo_scan_layout layout{};
  tyvo_scan_state state{};
  std::vector<uint32_t> words;
  std::vector<uint32_t> decay;
  std::vector<uint64_t> frame_counts;
  uint64_t unframed = 0;
};

TEST(ScanPlacement, PutsEachPhotonInThePixelItsMarkersOpen) {
  Scan scan(2, 2, 10);
  // One event a line, as the scanner gives them.
  // clang-format off
  scan.words = {
      photon(1, 7),                               // before the first frame
      photon(10, 3), marker(10, kF | kL | kP),    // a marker acts before the photons of its count
      photon(15, 4), photon(20, 5),               // the pixel's dwell ended at 20: fly-back
      marker(30, kP), photon(39, 6),              // pixel (0, 1)
      marker(50, kL | kP), photon(52, 8),         // pixel (1, 0)
      marker(60, kP), photon(69, 9), photon(70, 9),  // pixel (1, 1), then fly-back
  };
  // clang-format on
  ASSERT_EQ(scan.run_through(static_cast<int64_t>(scan.words.size())), TYVO_SCAN_DONE);
  EXPECT_EQ(scan.unframed, 1u);
  EXPECT_EQ(scan.frame_counts, (std::vector<uint64_t>{2, 2, 1, 1, 1}));
  const auto at = [&](int64_t id, int bin) { return scan.decay[static_cast<size_t>(id * 256 + bin)]; };
  EXPECT_EQ(at(1, 3), 1u);
  EXPECT_EQ(at(1, 4), 1u);
  EXPECT_EQ(at(0, 5), 1u);
  EXPECT_EQ(at(2, 6), 1u);
  EXPECT_EQ(at(3, 8), 1u);
  EXPECT_EQ(at(4, 9), 1u);
  EXPECT_EQ(at(0, 9), 1u);
  EXPECT_EQ(at(0, 7), 0u);  // photons before the first frame have no decay
  EXPECT_EQ(scan.state.frame, 0);
  EXPECT_EQ(scan.state.line, 1);
  EXPECT_EQ(scan.state.pixel, 1);
  EXPECT_EQ(scan.state.next_word, static_cast<int64_t>(scan.words.size()));
}

TEST(ScanPlacement, StopsBeforeEachFrameMarkerOnceThenPassesIt) {
  Scan scan(1, 1, 10);
  scan.words = {marker(10, kF | kL | kP), photon(12, 1), marker(40, kF | kL | kP), photon(41, 2)};
  const int64_t end = static_cast<int64_t>(scan.words.size());
  ASSERT_EQ(scan.run(end), TYVO_SCAN_FRAME_MARKER);  // before frame 0: nothing placed yet
  EXPECT_EQ(scan.state.next_word, 0);
  EXPECT_EQ(scan.state.frame, -1);
  ASSERT_EQ(scan.run(end), TYVO_SCAN_FRAME_MARKER);  // frame 0 is whole: the caller takes its counts here
  EXPECT_EQ(scan.state.next_word, 2);
  EXPECT_EQ(scan.state.frame, 0);
  EXPECT_EQ(scan.frame_counts[1], 1u);
  ASSERT_EQ(scan.run(end), TYVO_SCAN_DONE);
  EXPECT_EQ(scan.state.frame, 1);
  EXPECT_EQ(scan.frame_counts[1], 2u);
}

TEST(ScanPlacement, LineMarkersSliceTheLineIntoPixels) {
  Scan scan(1, 3, 10, /*line_markers=*/true);
  scan.words = {marker(100, kF | kL), photon(100, 1), photon(109, 1), photon(110, 2), photon(129, 3), photon(130, 4)};
  ASSERT_EQ(scan.run_through(static_cast<int64_t>(scan.words.size())), TYVO_SCAN_DONE);
  EXPECT_EQ(scan.frame_counts, (std::vector<uint64_t>{1, 2, 1, 1}));
  EXPECT_EQ(scan.state.next_slice, -1);  // the line's end came: the frame is whole
}

struct Malformed {
  const char* name;
  int64_t lines, pixels;
  bool line_markers;
  std::vector<uint32_t> words;
  int32_t status;
  int64_t error_word, error_frame, error_line, error_pixel, error_counts;
};

class ScanPlacementMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(ScanPlacementMalformed, IsRefusedAtTheMarkerThatBreaksIt) {
  const Malformed& c = GetParam();
  Scan scan(c.lines, c.pixels, 10, c.line_markers);
  scan.words = c.words;
  EXPECT_EQ(scan.run_through(static_cast<int64_t>(scan.words.size())), c.status);
  EXPECT_EQ(scan.state.next_word, c.error_word);
  EXPECT_EQ(scan.state.error_word, c.error_word);
  EXPECT_EQ(scan.state.error_frame, c.error_frame);
  EXPECT_EQ(scan.state.error_line, c.error_line);
  EXPECT_EQ(scan.state.error_pixel, c.error_pixel);
  EXPECT_EQ(scan.state.error_counts, c.error_counts);
}

// One row a case.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Statuses, ScanPlacementMalformed,
    testing::Values(
        //        name                 lines pixels line markers words
        //        status                         error word, frame, line, pixel, counts
        Malformed{"too_many_lines",    1, 1, false, {marker(10, kF | kL | kP), photon(11, 0), marker(30, kL)},
                  TYVO_SCAN_TOO_MANY_LINES,      2, 0, 1, -1, 0},
        Malformed{"too_many_pixels",   1, 1, false, {marker(10, kF | kL | kP), marker(20, kP)},
                  TYVO_SCAN_TOO_MANY_PIXELS,     1, 0, 0, 1, 0},
        Malformed{"pixel_before_line", 1, 1, false, {marker(10, kF), marker(20, kP)},
                  TYVO_SCAN_PIXEL_BEFORE_LINE,   1, 0, -1, 0, 0},
        Malformed{"short_line",        2, 2, false, {marker(10, kF | kL | kP), marker(30, kL)},
                  TYVO_SCAN_SHORT_LINE,          1, 0, 0, 0, 0},
        Malformed{"short_frame",       2, 1, false, {marker(10, kF | kL | kP), marker(30, kF)},
                  TYVO_SCAN_SHORT_FRAME,         1, 0, 0, 0, 0},
        Malformed{"line_overlap",      1, 2, true,  {marker(10, kF | kL), photon(15, 0), marker(25, kF | kL)},
                  TYVO_SCAN_LINE_OVERLAP,        2, 0, 0, -1, 15}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });
// clang-format on

TEST(ScanPlacement, RefusesArgumentsItCannotIndexBeforeReadingAWord) {
  Scan scan(2, 2, 10);
  scan.words = {marker(10, kF | kL | kP), photon(11, 0)};
  const int64_t end = static_cast<int64_t>(scan.words.size());
  EXPECT_EQ(scan.run(end + 1), TYVO_SCAN_BAD_ARGUMENT);  // stop past the words
  EXPECT_EQ(tyvo_place_scan(scan.words.data(), end, end, nullptr, &scan.state, scan.decay.data(),
                            scan.frame_counts.data(), &scan.unframed, 0),
            TYVO_SCAN_BAD_ARGUMENT);
  EXPECT_EQ(tyvo_place_scan(scan.words.data(), end, end, &scan.layout, &scan.state, nullptr, scan.frame_counts.data(),
                            &scan.unframed, 0),
            TYVO_SCAN_BAD_ARGUMENT);
  for (const auto change :
       {+[](tyvo_scan_layout& g) { g.entries = 0; }, +[](tyvo_scan_layout& g) { g.entries = 33; },
        +[](tyvo_scan_layout& g) { g.pixel_dwell = 0; }, +[](tyvo_scan_layout& g) { g.lines = INT64_MAX; }}) {
    Scan bad(2, 2, 10);
    bad.words = scan.words;
    change(bad.layout);
    EXPECT_EQ(bad.run(end), TYVO_SCAN_BAD_ARGUMENT);
  }
  for (const auto change : {+[](tyvo_scan_state& s) { s.pixel_id = 5; }, +[](tyvo_scan_state& s) { s.pixel_id = -1; },
                            +[](tyvo_scan_state& s) { s.next_slice = 0; }, +[](tyvo_scan_state& s) { s.line = -2; }}) {
    Scan bad(2, 2, 10);
    bad.words = scan.words;
    change(bad.state);
    EXPECT_EQ(bad.run(end), TYVO_SCAN_BAD_ARGUMENT);
    EXPECT_EQ(bad.frame_counts, std::vector<uint64_t>(5, 0));
  }
  EXPECT_EQ(scan.run_through(end), TYVO_SCAN_DONE);  // the same words and layout are fine
}

// Three frames of 3 × 4 pixels with photons everywhere, across stamp roll-overs.
std::vector<uint32_t> long_scan() {
  std::vector<uint32_t> words;
  uint32_t count = 8000;
  const auto at = [&](uint32_t markers) { words.push_back(marker(count & 0x1FFF, markers)); };
  for (int frame = 0; frame < 3; ++frame) {
    for (int line = 0; line < 3; ++line) {
      for (int pixel = 0; pixel < 4; ++pixel) {
        at(kP | (pixel == 0 ? kL : 0) | (pixel == 0 && line == 0 ? kF : 0));
        for (uint32_t k = 0; k < 3; ++k) {
          count += 3;
          words.push_back(photon(count & 0x1FFF, (count * 7 + k) & 0xFF));
          words.push_back(photon(count & 0x1FFF, k));  // two photons at one count
        }
        count += 5;
      }
      count += 20;  // fly-back
      words.push_back(photon(count & 0x1FFF, 1));
      count += 20;
    }
  }
  return words;
}

TEST(ScanPlacement, ResumingAcrossCallsGivesWhatOneCallGives) {
  Scan whole(3, 4, 12), resumed(3, 4, 12);
  whole.words = resumed.words = long_scan();
  const int64_t end = static_cast<int64_t>(whole.words.size());
  ASSERT_EQ(whole.run_through(end), TYVO_SCAN_DONE);
  for (int64_t stop = 1; stop <= end; ++stop) ASSERT_EQ(resumed.run_through(stop), TYVO_SCAN_DONE) << stop;
  EXPECT_EQ(resumed.decay, whole.decay);
  EXPECT_EQ(resumed.frame_counts, whole.frame_counts);
  EXPECT_EQ(resumed.unframed, whole.unframed);
  EXPECT_EQ(resumed.state.frame, 2);
  EXPECT_GT(resumed.state.wraps, 0);
  uint64_t photons = 0;
  for (const uint64_t n : whole.frame_counts) photons += n;
  EXPECT_EQ(photons, 3u * 3u * (4u * 6u + 1u));
}

TEST(ScanPlacement, SubtractingTakesAPlacementBackToZero) {
  Scan scan(3, 4, 12);
  scan.words = long_scan();
  const int64_t end = static_cast<int64_t>(scan.words.size());
  ASSERT_EQ(scan.run_through(end), TYVO_SCAN_DONE);
  scan.restart();
  int32_t status;
  do {
    status = tyvo_place_scan(scan.words.data(), end, end, &scan.layout, &scan.state, scan.decay.data(),
                             scan.frame_counts.data(), &scan.unframed, 1);
  } while (status == TYVO_SCAN_FRAME_MARKER);
  ASSERT_EQ(status, TYVO_SCAN_DONE);
  EXPECT_EQ(scan.decay, std::vector<uint32_t>(scan.decay.size(), 0));
}

// The text the ctypes side builds its Structure classes from: every field, in order, of the struct's size.
TEST(ScanPlacement, DescribesItsStructsFieldByField) {
  const std::string state = tyvo_scan_placement_fields(TYVO_SCAN_STATE_STRUCT);
  const std::string layout = tyvo_scan_placement_fields(TYVO_SCAN_LAYOUT_STRUCT);
  EXPECT_EQ(state.rfind("i64 next_word,i64 count,", 0), 0u) << state;
  EXPECT_EQ(layout.rfind("i64 lines,i64 pixels,", 0), 0u) << layout;
  EXPECT_NE(layout.find("u32_ptr bin_shifts"), std::string::npos);
  EXPECT_EQ(static_cast<int64_t>(std::count(state.begin(), state.end(), ',') + 1) * 8,
            tyvo_scan_placement_size(TYVO_SCAN_STATE_STRUCT));
  EXPECT_EQ(tyvo_scan_placement_size(TYVO_SCAN_STATE_STRUCT), static_cast<int64_t>(sizeof(tyvo_scan_state)));
  EXPECT_EQ(tyvo_scan_placement_size(TYVO_SCAN_LAYOUT_STRUCT), static_cast<int64_t>(sizeof(tyvo_scan_layout)));
  EXPECT_EQ(tyvo_scan_placement_fields(2), nullptr);
  EXPECT_EQ(tyvo_scan_placement_size(2), -1);
  EXPECT_EQ(tyvo_scan_placement_abi(), TYVO_SCAN_PLACEMENT_ABI);
}

}  // namespace
