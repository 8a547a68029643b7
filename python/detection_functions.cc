#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace signatures;

PyObject* detect_laser_frequency() { return not_implemented(kDetectLaserFrequency); }

PyObject* detect_channels_connections() { return not_implemented(kDetectChannelsConnections); }

}  // namespace tyvo::py
