#pragma once

#include <string>

#include "process/firmware_finder.h"
#include "process/https_client.h"
#include "python/py_ref.h"

namespace tyvo::py {

// find_firmware for a caller that holds the interpreter lock. A download can
// take a while; Ctrl-C ends it, and the failure then comes back with the
// KeyboardInterrupt set, which the caller lets go up instead of its error.
inline Result<std::string, FirmwareError> find_firmware_interruptibly(const std::string& name) {
  return find_firmware(name, [](const std::string& url) {
    HttpsLimits limits;
    limits.interrupted = [] { return PyErr_CheckSignals() != 0; };
    return https_get(url, limits);
  });
}

}  // namespace tyvo::py
