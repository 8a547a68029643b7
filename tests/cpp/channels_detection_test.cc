#include "experiments/channels_detection/channels_detection_experiment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_wait_clock.h"

namespace tyvo {
namespace {

constexpr uint32_t bit(int index) { return uint32_t{1} << index; }

// Field by field, so a failure names the field.
void expect_record(const DetectedConnections& actual, const DetectedConnections& expected, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(actual.sma_channels, expected.sma_channels);
  EXPECT_EQ(actual.usb_channels, expected.usb_channels);
  EXPECT_EQ(actual.sma_frame, expected.sma_frame);
  EXPECT_EQ(actual.usb_frame, expected.usb_frame);
  EXPECT_EQ(actual.sma_line, expected.sma_line);
  EXPECT_EQ(actual.usb_line, expected.usb_line);
  EXPECT_EQ(actual.sma_pixel, expected.sma_pixel);
  EXPECT_EQ(actual.usb_pixel, expected.usb_pixel);
  EXPECT_EQ(actual.sma_laser_sync_in, expected.sma_laser_sync_in);
  EXPECT_EQ(actual.usb_laser_sync_in, expected.usb_laser_sync_in);
  EXPECT_EQ(actual.usb_laser_sync_out, expected.usb_laser_sync_out);
}

DetectedConnections with_channels(std::vector<uint32_t> sma, std::vector<uint32_t> usb) {
  DetectedConnections record;
  record.sma_channels = std::move(sma);
  record.usb_channels = std::move(usb);
  return record;
}

template <bool DetectedConnections::*Flag>
DetectedConnections with_flag() {
  DetectedConnections record;
  record.*Flag = true;
  return record;
}

TEST(ChannelsDetectionTest, AnalysesLevelsAndToggles) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    DetectedConnections expected;
  };
  using DC = DetectedConnections;
  const Case cases[] = {
      {"no words", {}, {}},
      {"no signal", {0, 0, 0}, {}},
      {"bit 28 alone is SMA channel 0", {bit(28)}, with_channels({0}, {})},
      {"SMA channels in order of first detection, ascending within a word",
       {bit(21), bit(28) | bit(26), bit(21) | bit(22)},
       with_channels({7, 0, 2, 6}, {})},
      {"SMA frame", {bit(31)}, with_flag<&DC::sma_frame>()},
      {"SMA line", {bit(30)}, with_flag<&DC::sma_line>()},
      {"SMA pixel", {bit(29)}, with_flag<&DC::sma_pixel>()},
      {"SMA sync in", {bit(20)}, with_flag<&DC::sma_laser_sync_in>()},
      {"one USB pulse is two toggles", {bit(12), 0}, with_channels({}, {0})},
      {"a USB input held high toggles once", {bit(12), bit(12), bit(12)}, {}},
      {"a rise and a later fall", {bit(5), bit(5), bit(5), 0}, with_channels({}, {7})},
      {"USB channels in order of their second toggle", {bit(9), bit(11), 0}, with_channels({}, {3, 1})},
      {"USB channels of one word ascending", {bit(5) | bit(12), 0}, with_channels({}, {0, 7})},
      {"USB frame", {bit(15), 0}, with_flag<&DC::usb_frame>()},
      {"USB line", {bit(14), 0}, with_flag<&DC::usb_line>()},
      {"USB pixel", {bit(13), 0}, with_flag<&DC::usb_pixel>()},
      {"USB sync in", {bit(4), 0}, with_flag<&DC::usb_laser_sync_in>()},
      {"USB sync out", {bit(3), 0}, with_flag<&DC::usb_laser_sync_out>()},
      {"unused bits", {0x000F0007, 0, 0x000F0007, 0}, {}},
      {"an SMA level is no USB toggle", {bit(28), 0, bit(28), 0}, with_channels({0}, {})},
  };
  for (const auto& c : cases) expect_record(analyse_connections(c.words), c.expected, c.name);
}

TEST(ChannelsDetectionTest, LooksAtTheLastHalfMillionWordsFromAZeroStart) {
  // Everything set in the first half would show every input; the word before
  // the window differs from the initial 0, so one toggle of bit 12 inside the
  // window counts as two only when the analysis starts from 0.
  std::vector<uint32_t> words(1'000'000, 0xFFFFFFFF);
  std::fill(words.begin() + 500'000, words.end(), 0);
  words[500'000] = bit(12);
  expect_record(analyse_connections(words), with_channels({}, {0}), "complete collection");

  // Fewer words than the window: all of them count.
  const std::vector<uint32_t> short_collection = {bit(28), 0};
  expect_record(analyse_connections(short_collection), with_channels({0}, {}), "short collection");
  std::vector<uint32_t> just_over(500'001, 0);
  just_over[0] = bit(28);
  expect_record(analyse_connections(just_over), {}, "first word just outside");
  just_over.erase(just_over.begin() + 1);
  expect_record(analyse_connections(just_over), with_channels({0}, {}), "first word just inside");
}

TEST(ChannelsDetectionTest, CompletesWithTheRunThatReachesAMillionWords) {
  ChannelsDetectionExperiment experiment;
  EXPECT_EQ(experiment.buffer_size(), 1'000'000u);
  EXPECT_EQ(experiment.chunk_size(), 32u);
  ResultQueue queue;
  experiment.start_event(queue);
  const std::vector<uint32_t> run(32, 0);
  for (int call = 1; call < 31'250; ++call) {
    ASSERT_FALSE(experiment.process_chunk(run.data(), run.size(), queue)) << "call " << call;
  }
  EXPECT_TRUE(experiment.process_chunk(run.data(), run.size(), queue));
  EXPECT_FALSE(queue.pop().has_value());  // nothing is posted before the end
}

TEST(ChannelsDetectionTest, StopPostsTheRecordThenEndWhateverWasCollected) {
  struct Case {
    std::vector<std::vector<uint32_t>> runs;
    DetectedConnections expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{}}, {}},  // a simulated read shorter than a word
      {{{bit(12)}, {0, bit(27)}}, with_channels({1}, {0})},
  };
  for (const auto& c : cases) {
    ChannelsDetectionExperiment experiment;
    ResultQueue queue;
    experiment.start_event(queue);
    for (const auto& run : c.runs) EXPECT_FALSE(experiment.process_chunk(run.data(), run.size(), queue));
    experiment.stop_event(queue);
    auto first = queue.pop();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<DetectedConnections>(*first));
    expect_record(std::get<DetectedConnections>(*first), c.expected, "runs " + std::to_string(c.runs.size()));
    auto second = queue.pop();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<End>(*second));
    EXPECT_FALSE(queue.pop().has_value());
  }
}

TEST(ChannelsDetectionTest, PrintsElevenLinesInTheirOrder) {
  DetectedConnections record = with_channels({0, 3}, {});
  record.usb_pixel = true;
  record.sma_frame = true;
  record.usb_laser_sync_out = true;
  ::testing::internal::CaptureStdout();
  print_detected_connections(record);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Detected SMA channels: [0, 3]\n"
            "Detected USB channels: []\n"
            "Detected SMA pixel: false\n"
            "Detected USB pixel: true\n"
            "Detected SMA line: false\n"
            "Detected USB line: false\n"
            "Detected SMA frame: true\n"
            "Detected USB frame: false\n"
            "Detected USB Sync In: false\n"
            "Detected USB Sync Out: true\n"
            "Detected SMA Sync In: false\n");
}

std::string lines_of(const DetectedConnections& record) {
  ::testing::internal::CaptureStdout();
  print_detected_connections(record);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ChannelsDetectionTest, WaitKeepsTheLastRecordUntilEnd) {
  const DetectedConnections first = with_channels({1}, {});
  const DetectedConnections second = with_channels({}, {2});
  struct Case {
    const char* name;
    std::vector<QueueMessage> queued;
    std::optional<DetectedConnections> expected;  // the record, or nothing for a failure
    std::optional<DetectionFailure> failure;
    std::string printed;
    size_t left_in_queue;
  };
  const Case cases[] = {
      {"record then End", {first, End{}}, first, {}, lines_of(first) + "End of experiment\n", 0},
      {"a later record replaces",
       {first, second, End{}},
       second,
       {},
       lines_of(first) + lines_of(second) + "End of experiment\n",
       0},
      {"End first", {End{}, first, End{}}, {}, DetectionFailure::NoDetectedConnections, "End of experiment\n", 2},
      {"another kind", {LaserFrequency{12.5, 80.0}, first, End{}}, {}, DetectionFailure::UnexpectedMessage, "", 2},
      {"another kind after a record",
       {first, IntensityTracingData{}, End{}},
       {},
       DetectionFailure::UnexpectedMessage,
       lines_of(first),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultQueue queue;
    for (const auto& message : c.queued) queue.push(message);
    testing::ManualWaitClock manual;
    ::testing::internal::CaptureStdout();
    auto outcome = await_detected_connections(queue, manual.clock());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    if (c.expected) {
      ASSERT_TRUE(outcome.ok());
      expect_record(outcome.value(), *c.expected, c.name);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.failure);
    }
    size_t left = 0;
    while (queue.pop()) ++left;
    EXPECT_EQ(left, c.left_in_queue);
    EXPECT_TRUE(manual.sleeps.empty());
  }
}

TEST(ChannelsDetectionTest, WaitPollsEvery300MsAndGivesUpAfter60WholeSeconds) {
  ResultQueue queue;
  testing::ManualWaitClock manual;
  ::testing::internal::CaptureStdout();
  auto outcome = await_detected_connections(queue, manual.clock());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Timeout\n");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), DetectionFailure::Timeout);
  // 203 pauses reach 60.9 s, still 60 whole seconds; the 204th passes 61.
  EXPECT_EQ(manual.sleeps.size(), 204u);
  EXPECT_EQ(manual.sleeps.front(), std::chrono::milliseconds(300));

  // A message that arrives during that last pause is still taken.
  ResultQueue late_queue;
  testing::ManualWaitClock late;
  late.on_sleep = [&] {
    if (late.sleeps.size() == 204) late_queue.push(End{});
  };
  ::testing::internal::CaptureStdout();
  auto late_outcome = await_detected_connections(late_queue, late.clock());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "End of experiment\n");
  ASSERT_FALSE(late_outcome.ok());
  EXPECT_EQ(late_outcome.error(), DetectionFailure::NoDetectedConnections);
}

TEST(ChannelsDetectionTest, FailureTexts) {
  EXPECT_EQ(failure_text(DetectionFailure::Timeout), "Timeout");
  EXPECT_EQ(failure_text(DetectionFailure::NoDetectedConnections), "No detected connections");
  EXPECT_EQ(failure_text(DetectionFailure::UnexpectedMessage), "Unexpected message");
}

}  // namespace
}  // namespace tyvo
