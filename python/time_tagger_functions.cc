#include <string>

#include "experiments/time_tagger/time_tagger_processing.h"
#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/raise_error.h"
#include "python/signatures.h"

namespace tyvo::py {
namespace {

using namespace kind;
using namespace signatures;

PyObject* report(const Status<std::string>& converted, const char* success, TimeTaggerConversion conversion) {
  if (!converted) return py::raise_error(time_tagger_conversion_error(conversion, converted.error()));
  return PyUnicode_FromString(success);
}

}  // namespace

PyObject* spectroscopy_time_tagger(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32, Float>(kSpectroscopyTimeTagger, args, kwargs);
  if (!parsed) return nullptr;
  const auto& [enabled_channels, bin_width_micros, frequency_mhz] = *parsed;
  Status<std::string> converted = ok_status();
  {
    GilRelease released;
    converted = convert_spectroscopy_time_tagger(enabled_channels, bin_width_micros, frequency_mhz);
  }
  return report(converted, "Spectroscopy time tagger processing completed successfully",
                TimeTaggerConversion::Spectroscopy);
}

PyObject* intensity_time_tagger(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32>(kIntensityTimeTagger, args, kwargs);
  if (!parsed) return nullptr;
  const auto& [enabled_channels, bin_width_micros] = *parsed;
  Status<std::string> converted = ok_status();
  {
    GilRelease released;
    converted = convert_intensity_time_tagger(enabled_channels, bin_width_micros);
  }
  return report(converted, "Intensity Tracing time tagger processing completed successfully",
                TimeTaggerConversion::IntensityTracing);
}

}  // namespace tyvo::py
