#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* spectroscopy_time_tagger(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32, Float>(kSpectroscopyTimeTagger, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kSpectroscopyTimeTagger);
}

PyObject* intensity_time_tagger(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<ListOf<U32>, U32>(kIntensityTimeTagger, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kIntensityTimeTagger);
}

}  // namespace tyvo::py
