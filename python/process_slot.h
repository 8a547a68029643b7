#pragma once

#include <memory>

#include "common/poisonable_mutex.h"
#include "process/card_process.h"
#include "python/py_ref.h"

namespace tyvo::py {

using ProcessLock = PoisonableMutex<CardProcess>;

// Takes the process lock, creating the process slot at first use. The
// interpreter lock is let go while waiting, so a holder that needs it back
// (a detection returning to Python) cannot deadlock with the waiter.
Result<ProcessLock::Guard, PoisonError> lock_process();

// The result queue, with the process lock held only to fetch it. Empty with
// RuntimeError set when the lock is broken.
std::shared_ptr<ResultQueue> shared_queue();

// Ends a running acquisition when the interpreter exits, so its files are complete.
void stop_acquisition_at_exit();

}  // namespace tyvo::py
