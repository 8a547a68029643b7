#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<PairOf<U64>>, U64, ListOf<U64>, U32, U32, Bool, Str>(
      kFluorescenceCorrelationSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kFluorescenceCorrelationSpectroscopy);
}

PyObject* average_fluorescence_correlation_spectroscopy(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<U64>(kAverageFluorescenceCorrelationSpectroscopy, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kAverageFluorescenceCorrelationSpectroscopy);
}

}  // namespace tyvo::py
