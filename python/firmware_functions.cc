#include <string>

#include "common/console.h"
#include "common/errors.h"
#include "experiments/spectroscopy/spectroscopy_firmware.h"
#include "python/arg_kinds.h"
#include "python/firmware_lookup.h"
#include "python/module_functions.h"
#include "python/raise_error.h"
#include "python/signatures.h"
#include "python/to_python.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* get_spectroscopy_firmware(PyObject* args, PyObject* kwargs) {
  auto parsed =
      parse_arguments<Str, Float, ListOf<U32>, Optional<Str>, Optional<Str>>(kGetSpectroscopyFirmware, args, kwargs);
  if (!parsed) return nullptr;
  const auto& [sync, frequency_mhz, channels, channel, sync_connection] = *parsed;

  auto name = spectroscopy_firmware_name(sync, frequency_mhz, channels, channel, sync_connection);
  if (!name) return py::raise_error(firmware_selection_error(name.error()));
  // The interpreter lock stays held, as in the start functions: other Python
  // threads wait while a missing firmware downloads.
  auto path = find_firmware_interruptibly(name.value());
  if (!path && PyErr_Occurred()) return nullptr;
  if (!path) {
    const PythonError error = python_error(path.error());
    print_line("Error resolving firmware: " + error.text);
    return py::raise_error(error);
  }
  return path_to_python(path.value());
}

}  // namespace tyvo::py
