#include "process/simulation_config.h"

#include "common/input_file.h"
#include "common/utf8.h"
#include "common/utf8_path.h"

namespace tyvo {

Result<std::string, std::string> read_simulation_config(const std::string& path) {
  auto native = path_from_utf8(path);
  if (!native) return Err(std::string("stream did not contain valid UTF-8"));
  auto text = read_whole_file(*native);
  if (!text) return Err(std::move(text).error());
  if (!is_valid_utf8(text.value())) return Err(std::string("stream did not contain valid UTF-8"));
  return std::move(text).value();
}

}  // namespace tyvo
