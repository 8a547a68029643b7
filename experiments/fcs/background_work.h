#pragma once

#include <functional>

namespace tyvo {

// Fire-and-forget work (saving a calculation, exporting a result) on the
// worker threads of the data-parallel pool. Every job is counted until it
// ends, so the process can wait for pending files before it exits. A job
// reports its own failures; anything it lets escape is swallowed, since
// nothing may cross from a worker thread.
void run_in_background(std::function<void()> job);

// Blocks until every job started so far has ended.
void wait_for_background_work();

}  // namespace tyvo
