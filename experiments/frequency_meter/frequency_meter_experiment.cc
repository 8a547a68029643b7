#include "experiments/frequency_meter/frequency_meter_experiment.h"

#include <chrono>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/number_text.h"

namespace tyvo {
namespace {

// The first words come while the meter settles.
constexpr uint64_t kSkippedWords = 10;
constexpr uint32_t kTicksMask = 0x1FFFFFF;  // bits 0-24: ticks - 1
constexpr double kPeriodsPerWord = 65'536.0;
constexpr double kTickSeconds = 1e-8;

}  // namespace

bool FrequencyMeterExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue&) {
  collected_.insert(collected_.end(), words, words + count);
  return collected_.size() >= kCompleteWords;
}

void FrequencyMeterExperiment::stop_event(ResultQueue& queue) {
  queue.push(measure_laser_frequency(collected_));
  queue.push(End{});
}

LaserFrequency measure_laser_frequency(std::span<const uint32_t> collected) {
  const uint64_t n = collected.size();
  double sum_hz = 0.0;
  for (uint64_t i = kSkippedWords; i < n; ++i) {
    const uint32_t ticks_less_one = collected[i] & kTicksMask;
    sum_hz = sum_hz + kPeriodsPerWord / ((static_cast<double>(ticks_less_one) + 1.0) * kTickSeconds);
  }
  // Unsigned on purpose: a short collection wraps to a huge count, giving 0 MHz
  // rather than a negative one.
  const uint64_t counted = n - kSkippedWords;
  const double mean_hz = sum_hz / static_cast<double>(counted);
  const double frequency_mhz = mean_hz / 1'000'000.0;
  return LaserFrequency{1'000.0 / frequency_mhz, frequency_mhz};
}

Result<double, DetectionFailure> await_laser_frequency(ResultQueue& queue, const WaitClock& clock) {
  using Outcome = Result<double, DetectionFailure>;
  const WaitClock::TimePoint start = clock.now();
  double frequency_mhz = 0.0;
  return wait_on_queue<double>(queue, clock, start, [&](QueueMessage& message) -> std::optional<Outcome> {
    if (const auto* measured = std::get_if<LaserFrequency>(&message)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
      print_line("Laser period: " + plain_decimal(measured->period_ns) + "ns");
      print_line("Frequency: " + plain_decimal(measured->frequency_mhz) + "MHz");
      print_line("Elapsed time: " + std::to_string(elapsed.count()) + "ms");
      frequency_mhz = measured->frequency_mhz;
      return std::nullopt;
    }
    if (std::holds_alternative<End>(message)) {
      print_line("End of experiment");
      return Outcome(frequency_mhz);
    }
    return Outcome(Err(DetectionFailure::UnexpectedMessage));
  });
}

}  // namespace tyvo
