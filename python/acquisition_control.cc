#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/utf8_path.h"
#include "experiments/intensity_tracing/intensity_tracing_experiment.h"
#include "experiments/spectroscopy/spectroscopy_experiment.h"
#include "process/app_folders.h"
#include "python/arg_kinds.h"
#include "python/firmware_lookup.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/process_slot.h"
#include "python/queue_items.h"
#include "python/raise_error.h"
#include "python/result_classes.h"
#include "python/signatures.h"
#include "zest/card.h"

namespace tyvo::py {
namespace {

using namespace kind;
using namespace signatures;

constexpr std::chrono::milliseconds kStopSettle{100};
constexpr const char* kDefaultIntensityFirmware = "intensity_tracing_sma.tyvo";

// Prints "<prefix><message>" and raises the error: how a start reports each failure.
PyObject* report_start_failure(std::string_view prefix, const PythonError& error) {
  print_line(std::string(prefix) + error.text);
  return py::raise_error(error);
}

// A requested output file, claimed under its timestamped name until the
// start succeeds: a start that fails removes it again.
class OutputClaim {
 public:
  static Result<OutputClaim, FolderError> make(bool wanted, std::string_view prefix, std::string_view folder) {
    if (!wanted) return OutputClaim();
    auto claimed = claim_timestamped_file(prefix, folder, "bin");
    if (!claimed) return Err(std::move(claimed).error());
    OutputClaim claim;
    claim.path_ = utf8_text(claimed.value().path());
    claim.claim_.emplace(std::move(claimed).value());
    return claim;
  }

  const std::optional<std::string>& path() const { return path_; }
  void keep() {
    if (claim_) claim_->keep();
  }

 private:
  std::optional<std::string> path_;
  std::optional<ClaimedFile> claim_;
};

// Runs a start's work with the process lock held, once no acquisition runs.
// What the work throws (memory running out while the experiment is created)
// fails this start only: caught inside the lock's scope, it leaves the lock
// sound, so the module stays usable.
template <class Work>
PyObject* start_holding_lock(Work work) {
  auto guard = lock_process();
  if (!guard) return report_start_failure("Error locking process: ", python_error(guard.error()));
  try {
    if (auto refused = guard.value()->refuse_if_running(); !refused) {
      return report_start_failure("Error starting experiment: ", python_error(refused.error()));
    }
    return work(*guard.value());
  } catch (const std::bad_alloc&) {
    print_line("Error starting experiment: out of memory");
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return report_start_failure("Error starting experiment: ", python_error(error));
  }
}

}  // namespace

PyObject* check_card() {
  // Counting needs no process lock: it opens only cards nobody holds.
  auto found = count_cards();
  if (!found) return py::raise_error(python_error(found.error()));
  return PyLong_FromUnsignedLong(found.value().serial_number);
}

PyObject* request_stop() {
  {
    auto guard = lock_process();
    if (!guard) return py::raise_error(python_error(guard.error()));
    // The acquisition's threads never need the interpreter: other Python
    // threads (a consumer loop) go on while they wind up.
    GilRelease released;
    guard.value()->stop_process();
  }
  auto queue = shared_queue();
  if (!queue) return nullptr;
  // Lets the wind-up's last messages arrive before the queue is emptied.
  {
    GilRelease released;
    std::this_thread::sleep_for(kStopSettle);
  }
  while (queue->pop()) {
  }
  discard_deferred_failure();
  Py_RETURN_NONE;
}

PyObject* start_intensity_tracing(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32, Optional<U32>, Optional<Str>, Optional<Bool>, Optional<Bool>,
                                Optional<Bool>, Optional<U64>>(kStartIntensityTracing, args, kwargs);
  if (!parsed) return nullptr;
  auto& [enabled_channels, bin_width_micros, acquisition_time_millis, firmware_file, time_tagger, write_bin, write_data,
         output_frequency_ms] = *parsed;
  (void)output_frequency_ms;  // converted and checked, but the interval follows from the channels

  return start_holding_lock([&](CardProcess& process) -> PyObject* {
    auto bin_file = OutputClaim::make(write_bin.value_or(false), "intensity-tracing", kBinFolder);
    auto data_file = OutputClaim::make(write_data.value_or(false), "intensity-tracing", kDataFolder);
    auto time_tagger_file = OutputClaim::make(time_tagger.value_or(false), "time_tagger_intensity", kDataFolder);
    for (const auto* claim : {&bin_file, &data_file, &time_tagger_file}) {
      if (!*claim) return report_start_failure("Error creating experiment: ", python_error(claim->error()));
    }

    auto experiment = IntensityTracingExperiment::create({enabled_channels, bin_width_micros, acquisition_time_millis,
                                                          data_file.value().path(), time_tagger_file.value().path()});
    if (!experiment) return report_start_failure("Error creating experiment: ", python_error(experiment.error()));

    auto firmware = find_firmware_interruptibly(firmware_file.value_or(kDefaultIntensityFirmware));
    if (!firmware && PyErr_Occurred()) return nullptr;
    if (!firmware) return report_start_failure("Error resolving firmware: ", python_error(firmware.error()));

    auto started = process.start_process(firmware.value(), share_experiment(std::move(experiment).value()),
                                         bin_file.value().path());
    if (!started) return report_start_failure("Error starting experiment: ", python_error(started.error()));

    for (auto* claim : {&bin_file, &data_file, &time_tagger_file}) claim->value().keep();
    return to_python(IntensityTracingResultValue{bin_file.value().path(), data_file.value().path(),
                                                 time_tagger_file.value().path()});
  });
}

PyObject* start_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed =
      parse_arguments<ListOf<U32>, U32, Float, Str, Optional<U32>, Optional<Bool>, Optional<Bool>, Optional<Bool>,
                      Optional<Float>, Optional<Str>, Optional<U32>>(kStartSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  auto& [enabled_channels, bin_width_micros, frequency_mhz, firmware_file, acquisition_time_millis, write_data,
         write_bin, time_tagger, tau_ns, reference_file, harmonics] = *parsed;
  (void)write_data;  // converted and checked, but the data file is always written

  return start_holding_lock([&](CardProcess& process) -> PyObject* {
    auto bin_file = OutputClaim::make(write_bin.value_or(false), "spectroscopy", kBinFolder);
    auto data_file = OutputClaim::make(true, "spectroscopy", kDataFolder);
    auto phasors_file = OutputClaim::make(true, "spectroscopy-phasors", kDataFolder);
    auto time_tagger_file = OutputClaim::make(time_tagger.value_or(false), "time_tagger_spectroscopy", kDataFolder);
    for (const auto* claim : {&bin_file, &data_file, &phasors_file, &time_tagger_file}) {
      if (!*claim) return report_start_failure("Error creating experiment: ", python_error(claim->error()));
    }

    SpectroscopyConfig config;
    config.tau_ns = tau_ns;
    config.enabled_channels = enabled_channels;
    config.data_file_path = *data_file.value().path();
    config.phasors_file_path = *phasors_file.value().path();
    config.time_tagger_file_path = time_tagger_file.value().path();
    config.reference_file = reference_file;
    config.acquisition_time_millis = acquisition_time_millis;
    config.frequency_mhz = frequency_mhz;
    config.bin_width_micros = bin_width_micros;
    config.harmonics = harmonics.value_or(1);
    auto experiment = SpectroscopyExperiment::create(std::move(config));
    if (!experiment) return report_start_failure("Error creating experiment: ", python_error(experiment.error()));

    auto firmware = find_firmware_interruptibly(firmware_file);
    if (!firmware && PyErr_Occurred()) return nullptr;
    if (!firmware) return report_start_failure("Error resolving firmware: ", python_error(firmware.error()));

    auto started = process.start_process(firmware.value(), share_experiment(std::move(experiment).value()),
                                         bin_file.value().path());
    if (!started) return report_start_failure("Error starting experiment: ", python_error(started.error()));

    for (auto* claim : {&bin_file, &data_file, &phasors_file, &time_tagger_file}) claim->value().keep();
    return to_python(
        SpectroscopyResultValue{*data_file.value().path(), bin_file.value().path(), time_tagger_file.value().path()});
  });
}

}  // namespace tyvo::py
