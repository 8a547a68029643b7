#include "experiments/fcs/background_work.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include <tbb/task_arena.h>

namespace tyvo {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  size_t pending = 0;
  // One slot, kept for no outside thread: a pool worker runs the jobs one
  // after another (they are file writes) without anyone joining the arena,
  // and the arena asks for no more workers than the pool has.
  tbb::task_arena arena{1, 0};
};

// Created at first use and never destroyed: exit hooks may wait on it after
// static destructors have begun.
Registry& registry() {
  static Registry* created = new Registry;
  return *created;
}

void finish_one(Registry& state) {
  std::lock_guard lock(state.mutex);
  if (--state.pending == 0) state.idle.notify_all();
}

}  // namespace

void run_in_background(std::function<void()> job) {
  Registry& state = registry();
  {
    std::lock_guard lock(state.mutex);
    ++state.pending;
  }
  try {
    state.arena.enqueue([&state, task = std::move(job)]() noexcept {
      try {
        task();
      } catch (...) {
      }
      finish_one(state);
    });
  } catch (...) {
    finish_one(state);
    throw;
  }
}

void wait_for_background_work() {
  Registry& state = registry();
  std::unique_lock lock(state.mutex);
  state.idle.wait(lock, [&state] { return state.pending == 0; });
}

}  // namespace tyvo
