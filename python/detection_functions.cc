#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "experiments/channels_detection/channels_detection_experiment.h"
#include "experiments/frequency_meter/frequency_meter_experiment.h"
#include "process/firmware_finder.h"
#include "python/module_functions.h"
#include "python/process_slot.h"
#include "python/raise_error.h"
#include "python/result_classes.h"

namespace tyvo::py {
namespace {

constexpr const char* kChannelsDetectionFirmware = "channels_detection.tyvo";
constexpr const char* kFrequencyMeterFirmware = "frequency_meter.tyvo";

// A detection's answer, or the error it raises (any line due is printed already).
template <class T>
using DetectionOutcome = Result<T, PythonError>;

Err<PythonError> reported(std::string_view prefix, PythonError error) {
  print_line(std::string(prefix) + error.text);
  return Err(std::move(error));
}

// Resolves the firmware, starts the acquisition and waits for its answer.
// Runs without the interpreter lock: nothing here may touch Python.
template <class T>
DetectionOutcome<T> run_detection(CardProcess& process, const char* firmware_name,
                                  std::unique_ptr<Experiment> experiment,
                                  Result<T, DetectionFailure> (*await)(ResultQueue&, const WaitClock&)) {
  auto firmware = find_firmware(firmware_name);
  if (!firmware) return reported("Error resolving firmware: ", python_error(firmware.error()));
  auto started = process.start_process(firmware.value(), share_experiment(std::move(experiment)), std::nullopt);
  if (!started) return reported("Error starting experiment: ", python_error(started.error()));

  std::shared_ptr<ResultQueue> queue = process.queue();
  auto answer = await(*queue, WaitClock::system());
  if (!answer) {
    // A minute without an answer: the acquisition is ended. After an unexpected
    // message it runs on and its messages stay queued for the next reader.
    if (answer.error() == DetectionFailure::Timeout) process.stop_process();
    return Err(python_error(answer.error()));
  }
  return std::move(answer).value();
}

// The whole detection holds the process lock and, once that is taken, runs
// with the interpreter lock released. Empty with the error raised on failure.
template <class T>
std::optional<T> detect(const char* firmware_name, std::unique_ptr<Experiment> experiment,
                        Result<T, DetectionFailure> (*await)(ResultQueue&, const WaitClock&)) {
  auto locked = lock_process();
  if (!locked) {
    const PythonError error = python_error(locked.error());
    print_line("Error locking process: " + error.text);
    py::raise_error(error);
    return std::nullopt;
  }
  std::optional<DetectionOutcome<T>> outcome;
  {
    GilRelease released;
    // Declared after the release so the process lock is let go before the
    // interpreter lock is taken back.
    ProcessLock::Guard guard = std::move(locked).value();
    // Caught inside the lock's scope: a detection that throws fails alone
    // and leaves the lock sound.
    try {
      outcome.emplace(run_detection<T>(*guard, firmware_name, std::move(experiment), await));
    } catch (const std::exception& error) {
      outcome.emplace(Err(python_error(error)));
    }
  }
  if (!*outcome) {
    py::raise_error(outcome->error());
    return std::nullopt;
  }
  return std::move(*outcome).value();
}

}  // namespace

PyObject* detect_laser_frequency() {
  auto frequency_mhz =
      detect<double>(kFrequencyMeterFirmware, std::make_unique<FrequencyMeterExperiment>(), &await_laser_frequency);
  if (!frequency_mhz) return nullptr;
  return PyFloat_FromDouble(*frequency_mhz);
}

PyObject* detect_channels_connections() {
  auto record = detect<DetectedConnections>(kChannelsDetectionFirmware, std::make_unique<ChannelsDetectionExperiment>(),
                                            &await_detected_connections);
  if (!record) return nullptr;
  return to_python(*record);
}

}  // namespace tyvo::py
