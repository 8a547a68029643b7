#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* get_spectroscopy_firmware(PyObject* args, PyObject* kwargs) {
  auto parsed =
      parse_arguments<Str, Float, ListOf<U32>, Optional<Str>, Optional<Str>>(kGetSpectroscopyFirmware, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kGetSpectroscopyFirmware);
}

}  // namespace tyvo::py
