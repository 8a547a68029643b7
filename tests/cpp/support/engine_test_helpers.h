#pragma once

// What the engine tests share: short time limits, the simulation switch,
// waiting for a condition, and emptying the queue.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8_path.h"
#include "process/card_process.h"
#include "process/engine_timing.h"
#include "process/result_queue.h"

namespace tyvo::testing {

// Polls every 20 us and gives up after 300 ms without data.
inline EngineTiming fast_timing() {
  using namespace std::chrono_literals;
  EngineTiming timing;
  timing.poll_interval = 20us;
  timing.no_data_unit = 1ms;
  timing.no_data_limit_units = 300;
  timing.thread_start_pause = 1ms;
  return timing;
}

// Engines given their switch directly, whatever the process environment says.
inline SimulationSwitch card_only() {
  return [] { return std::optional<std::string>(); };
}
inline SimulationSwitch replay_configured_in(std::filesystem::path config) {
  return [config = std::move(config)] { return std::optional<std::string>(utf8_text(config)); };
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<QueueMessage> drain(ResultQueue& queue) {
  std::vector<QueueMessage> messages;
  while (auto message = queue.pop()) messages.push_back(std::move(*message));
  return messages;
}

}  // namespace tyvo::testing
