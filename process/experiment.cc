#include "process/experiment.h"

#include <exception>
#include <string>

#include "process/failure_report.h"

namespace tyvo {

void stop_experiment(Experiment& experiment, ResultQueue& queue) noexcept {
  try {
    experiment.stop_event(queue);
    return;
  } catch (const std::exception& error) {
    report_failure_noexcept("Error stopping experiment: ", error.what(), queue);
  } catch (...) {
    report_failure_noexcept("Error stopping experiment: ", "unknown failure", queue);
  }
  queue.push(End{});
}

}  // namespace tyvo
