#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "common/console.h"
#include "common/result.h"
#include "process/result_queue.h"

namespace tyvo {

// How a detection's wait on the result queue ends without a result.
enum class DetectionFailure { Timeout, NoDetectedConnections, UnexpectedMessage };

constexpr std::string_view failure_text(DetectionFailure failure) {
  switch (failure) {
    case DetectionFailure::Timeout: return "Timeout";
    case DetectionFailure::NoDetectedConnections: return "No detected connections";
    case DetectionFailure::UnexpectedMessage: return "Unexpected message";
  }
  return "Unexpected message";
}

// The time a detection waits in; tests hand in a clock they advance themselves.
struct WaitClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static WaitClock system() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
  }
};

inline constexpr std::chrono::milliseconds kDetectionPoll{300};
inline constexpr std::chrono::seconds kDetectionLimit{60};

// Takes messages from the queue and gives each to `handle`, which returns the
// outcome when the wait is over and nothing to go on. An empty queue is polled
// every 300 ms; found empty more than 60 whole seconds after `start`, it ends
// the wait: "Timeout" is printed and the wait fails.
template <class T, class Handle>
Result<T, DetectionFailure> wait_on_queue(ResultQueue& queue, const WaitClock& clock, WaitClock::TimePoint start,
                                          Handle&& handle) {
  while (true) {
    std::optional<QueueMessage> message = queue.pop();
    if (!message) {
      if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start) > kDetectionLimit) {
        print_line("Timeout");
        return Err(DetectionFailure::Timeout);
      }
      clock.sleep(kDetectionPoll);
      continue;
    }
    std::optional<Result<T, DetectionFailure>> outcome = handle(*message);
    if (outcome) return std::move(*outcome);
  }
}

}  // namespace tyvo
