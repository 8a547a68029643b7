#pragma once

#include <string>

#include "common/result.h"

namespace tyvo {

// The simulation switch names a text file whose whole content is the path of
// the recorded stream to replay. Both the file's path and its content are
// UTF-8 text; the error is the text reported after "[FAKE] Error reading fake file: ".
Result<std::string, std::string> read_simulation_config(const std::string& path);

}  // namespace tyvo
