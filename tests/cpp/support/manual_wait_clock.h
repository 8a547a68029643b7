#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "experiments/detection_wait.h"

namespace tyvo::testing {

// A clock that moves only when the wait sleeps, by the pause plus `overshoot`
// (a real sleep never wakes early). `on_sleep` runs after each move, so a
// test can deliver a message at a chosen moment.
struct ManualWaitClock {
  WaitClock::TimePoint now_point{};
  std::chrono::microseconds overshoot{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep = [] {};

  WaitClock clock() {
    return {[this] { return now_point; },
            [this](std::chrono::milliseconds pause) {
              sleeps.push_back(pause);
              now_point += pause + overshoot;
              on_sleep();
            }};
  }
};

}  // namespace tyvo::testing
