#include "experiments/frequency_meter/frequency_meter_experiment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/manual_wait_clock.h"

namespace tyvo {
namespace {

constexpr uint32_t kN80MHz = 81'919;   // 65,536 periods of 12.5 ns in 819,200 ns
constexpr uint32_t kN40MHz = 163'839;  // 65,536 periods of 25 ns

std::vector<uint32_t> repeated(uint32_t word, size_t count) { return std::vector<uint32_t>(count, word); }

std::vector<uint32_t> concat(std::vector<uint32_t> head, const std::vector<uint32_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Equal to the bit, NaN equal to NaN.
void expect_same(double actual, double expected, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " " << actual;
  } else {
    EXPECT_EQ(actual, expected) << what;
  }
}

TEST(FrequencyMeterTest, AveragesTheWordsAfterTheFirstTen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    double period_ns;
    double frequency_mhz;
  };
  const Case cases[] = {
      {"80 MHz", repeated(kN80MHz, 30), 12.5, 80.0},
      {"40 MHz", repeated(kN40MHz, 30), 25.0, 40.0},
      {"bits 25-31 ignored", repeated(kN80MHz | 0xFE000000, 30), 12.5, 80.0},
      {"first ten ignored", concat(repeated(0x1FFFFFF, 10), repeated(kN80MHz, 20)), 12.5, 80.0},
      {"mean of frequencies", concat(repeated(0, 10), concat(repeated(kN80MHz, 10), repeated(kN40MHz, 10))),
       1000.0 / 60.0, 60.0},
      {"one counted word", concat(repeated(0, 10), {kN40MHz}), 25.0, 40.0},
      {"exactly ten: 0 / 0", repeated(kN80MHz, 10), nan, nan},
      {"fewer than ten: the count wraps", repeated(kN80MHz, 9), inf, 0.0},
      {"none", {}, inf, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LaserFrequency measured = measure_laser_frequency(c.words);
    expect_same(measured.period_ns, c.period_ns, "period");
    expect_same(measured.frequency_mhz, c.frequency_mhz, "frequency");
  }
}

TEST(FrequencyMeterTest, CompletesWithTheThirdRunOfTen) {
  FrequencyMeterExperiment experiment;
  EXPECT_EQ(experiment.buffer_size(), 30u);
  EXPECT_EQ(experiment.chunk_size(), 10u);
  ResultQueue queue;
  experiment.start_event(queue);
  const std::vector<uint32_t> run = repeated(kN80MHz, 10);
  EXPECT_FALSE(experiment.process_chunk(run.data(), run.size(), queue));
  EXPECT_FALSE(experiment.process_chunk(run.data(), run.size(), queue));
  EXPECT_TRUE(experiment.process_chunk(run.data(), run.size(), queue));
  EXPECT_FALSE(queue.pop().has_value());  // nothing is posted before the end

  experiment.stop_event(queue);
  auto first = queue.pop();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<LaserFrequency>(*first));
  EXPECT_EQ(std::get<LaserFrequency>(*first).period_ns, 12.5);
  EXPECT_EQ(std::get<LaserFrequency>(*first).frequency_mhz, 80.0);
  auto second = queue.pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<End>(*second));
}

TEST(FrequencyMeterTest, StopWithoutWordsStillPostsAResultThenEnd) {
  FrequencyMeterExperiment experiment;
  ResultQueue queue;
  experiment.stop_event(queue);
  auto first = queue.pop();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<LaserFrequency>(*first));
  EXPECT_EQ(std::get<LaserFrequency>(*first).frequency_mhz, 0.0);
  EXPECT_TRUE(std::isinf(std::get<LaserFrequency>(*first).period_ns));
  auto second = queue.pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<End>(*second));
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(FrequencyMeterTest, WaitPrintsEachMeasurementAndReturnsTheLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<QueueMessage> queued;
    std::optional<double> expected;  // the frequency, or nothing for a failure
    std::string printed;
    size_t left_in_queue;
  };
  const Case cases[] = {
      {"one measurement",
       {LaserFrequency{12.5, 80.0}, End{}},
       80.0,
       "Laser period: 12.5ns\nFrequency: 80MHz\nElapsed time: 0ms\nEnd of experiment\n",
       0},
      {"the last one counts",
       {LaserFrequency{25.0, 40.0}, LaserFrequency{1000.0 / 60.0, 60.0}, End{}},
       60.0,
       "Laser period: 25ns\nFrequency: 40MHz\nElapsed time: 0ms\n"
       "Laser period: 16.666666666666668ns\nFrequency: 60MHz\nElapsed time: 0ms\nEnd of experiment\n",
       0},
      {"not a number",
       {LaserFrequency{nan, nan}, End{}},
       nan,
       "Laser period: NaNns\nFrequency: NaNMHz\nElapsed time: 0ms\nEnd of experiment\n",
       0},
      {"no laser",
       {LaserFrequency{inf, 0.0}, End{}},
       0.0,
       "Laser period: infns\nFrequency: 0MHz\nElapsed time: 0ms\nEnd of experiment\n",
       0},
      {"End without a measurement", {End{}, LaserFrequency{12.5, 80.0}}, 0.0, "End of experiment\n", 1},
      {"another kind", {DetectedConnections{}, LaserFrequency{12.5, 80.0}, End{}}, {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultQueue queue;
    for (const auto& message : c.queued) queue.push(message);
    testing::ManualWaitClock manual;
    ::testing::internal::CaptureStdout();
    auto outcome = await_laser_frequency(queue, manual.clock());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    if (c.expected) {
      ASSERT_TRUE(outcome.ok());
      expect_same(outcome.value(), *c.expected, "frequency");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), DetectionFailure::UnexpectedMessage);
    }
    size_t left = 0;
    while (queue.pop()) ++left;
    EXPECT_EQ(left, c.left_in_queue);
  }
}

TEST(FrequencyMeterTest, ElapsedTimeIsWholeMillisecondsSinceTheWaitBegan) {
  ResultQueue queue;
  testing::ManualWaitClock manual;
  manual.overshoot = std::chrono::microseconds(999);
  manual.on_sleep = [&] {
    if (manual.sleeps.size() == 2) {
      queue.push(LaserFrequency{12.5, 80.0});
      queue.push(End{});
    }
  };
  ::testing::internal::CaptureStdout();
  auto outcome = await_laser_frequency(queue, manual.clock());
  // Two pauses of 300.999 ms: 601.998 ms, written rounded down.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Laser period: 12.5ns\nFrequency: 80MHz\nElapsed time: 601ms\nEnd of experiment\n");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), 80.0);
}

TEST(FrequencyMeterTest, WaitGivesUpAfter60WholeSeconds) {
  ResultQueue queue;
  testing::ManualWaitClock manual;
  ::testing::internal::CaptureStdout();
  auto outcome = await_laser_frequency(queue, manual.clock());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Timeout\n");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), DetectionFailure::Timeout);
  EXPECT_EQ(manual.sleeps.size(), 204u);
}

}  // namespace
}  // namespace tyvo
