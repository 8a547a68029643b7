#include <string>

#include "common/console.h"
#include "common/environment.h"
#include "python/arg_kinds.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

inline constexpr const char* kVersion = "1.0.66";
inline constexpr const char* kFakeVariable = "TYVO_FAKE";

PyObject* str_sum(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<U64, U64>(kStrSum, args, kwargs);
  if (!parsed) return nullptr;
  const auto [a, b] = *parsed;
  const uint64_t sum = a + b;  // wraps modulo 2^64 by design
  const std::string text = std::to_string(sum);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* set_fake(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<Str>(kSetFake, args, kwargs);
  if (!parsed) return nullptr;
  const std::string& fake_config = std::get<0>(*parsed);
  // The environment cannot hold a NUL; storing a cut-off path would replay the wrong file.
  if (fake_config.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "fake_config: embedded null character");
    return nullptr;
  }
  print_line("Setting fake config: " + fake_config);
  if (!set_environment_variable(kFakeVariable, fake_config)) {
    PyErr_SetString(PyExc_OSError, "cannot set the environment variable TYVO_FAKE");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* get_version() { return PyUnicode_FromString(kVersion); }

}  // namespace tyvo::py
