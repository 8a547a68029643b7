#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* check_card() { return not_implemented(kCheckCard); }

PyObject* request_stop() { return not_implemented(kRequestStop); }

PyObject* start_intensity_tracing(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32, Optional<U32>, Optional<Str>, Optional<Bool>, Optional<Bool>,
                                Optional<Bool>, Optional<U64>>(kStartIntensityTracing, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kStartIntensityTracing);
}

PyObject* start_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed =
      parse_arguments<ListOf<U32>, U32, Float, Str, Optional<U32>, Optional<Bool>, Optional<Bool>, Optional<Bool>,
                      Optional<Float>, Optional<Str>, Optional<U32>>(kStartSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kStartSpectroscopy);
}

}  // namespace tyvo::py
