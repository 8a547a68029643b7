#pragma once

#include <chrono>
#include <cstdint>

namespace tyvo {

// The engine's time limits and poll intervals. The defaults are the module's;
// tests build engines with shorter ones.
struct EngineTiming {
  std::chrono::microseconds poll_interval{50};
  // The reader gives up when more than `no_data_limit_units` whole units of
  // `no_data_unit` have passed without data.
  std::chrono::milliseconds no_data_unit{1000};
  int64_t no_data_limit_units = 60;
  std::chrono::milliseconds thread_start_pause{10};
  uint32_t card_transfer_timeout_ms = 120'000;
};

}  // namespace tyvo
