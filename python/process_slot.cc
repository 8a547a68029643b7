#include "python/process_slot.h"
#include "python/raise_error.h"

#include <string>

#include "zest/card_factory.h"

namespace tyvo::py {
namespace {

// Created at first use and never destroyed: acquisition threads may outlive
// every Python object.
ProcessLock* slot = nullptr;

ProcessLock& process_slot() {
  static ProcessLock* created = new ProcessLock(system_card_factory());
  slot = created;
  return *created;
}

}  // namespace

Result<ProcessLock::Guard, PoisonError> lock_process() {
  ProcessLock& lock = process_slot();
  GilRelease released;
  return lock.lock();
}

std::shared_ptr<ResultQueue> shared_queue() {
  auto guard = lock_process();
  if (!guard) {
    py::raise_error(python_error(guard.error()));
    return nullptr;
  }
  return guard.value()->queue();
}

void stop_acquisition_at_exit() {
  if (slot == nullptr) return;
  // A holder frozen at exit must not hang the exit.
  if (auto guard = slot->try_lock_sound()) (*guard)->stop_process();
}

}  // namespace tyvo::py
