#pragma once

#include <string_view>

#include "python/error_mapping.h"
#include "python/py_ref.h"

namespace tyvo::py {

// Sets a Python exception of `type` whose message is `text`, UTF-8 in which
// any invalid byte (quoted from a damaged file, or a system's path) shows as
// a backslash escape, so the caller gets the exception it expects rather than
// a UnicodeDecodeError about the message. Returns nullptr for `return`.
inline PyObject* raise_error(PyObject* type, std::string_view text) {
  PyRef message =
      PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// Raises a library error as python/error_mapping.h maps it.
inline PyObject* raise_error(const PythonError& error) {
  switch (error.type) {
    case ExceptionType::ValueError: return raise_error(PyExc_ValueError, error.text);
    case ExceptionType::RuntimeError: break;
  }
  return raise_error(PyExc_RuntimeError, error.text);
}

}  // namespace tyvo::py
