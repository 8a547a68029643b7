#include "common/environment.h"

#include <cstdlib>

namespace tyvo {

#ifdef _WIN32

std::optional<std::string> environment_variable(const std::string& name) {
  char* value = nullptr;
  size_t length = 0;
  if (_dupenv_s(&value, &length, name.c_str()) != 0 || value == nullptr) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

#else

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_environment_variable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

#endif

}  // namespace tyvo
