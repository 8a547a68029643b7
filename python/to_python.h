#pragma once

// C++ values to new Python objects. Each call builds a fresh object, so a
// caller that changes what it got changes nothing stored on our side.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/py_ref.h"

namespace tyvo::py {

inline PyObject* to_python(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_python(uint32_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_python(int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_python(int32_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_python(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A file path, decoded as Python decodes the system's paths (os.fsdecode):
// on POSIX a name that is not UTF-8 (a profile folder named in another
// encoding) comes back with surrogate escapes, as os.listdir gives it,
// instead of failing; on Windows paths arrive here as UTF-8 already.
inline PyObject* path_to_python(const std::string& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}
inline PyObject* path_to_python(const std::optional<std::string>& path) {
  if (!path) Py_RETURN_NONE;
  return path_to_python(*path);
}

// Declared together so that each container can hold any of the others.
template <class T>
PyObject* to_python(const std::optional<T>& maybe);
template <class T>
PyObject* to_python(const std::vector<T>& items);
template <class... Ts>
PyObject* to_python(const std::tuple<Ts...>& values);

template <class T>
PyObject* to_python(const std::optional<T>& maybe) {
  if (!maybe) Py_RETURN_NONE;
  return to_python(*maybe);
}

template <class T>
PyObject* to_python(const std::vector<T>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

template <class... Ts>
PyObject* to_python(const std::tuple<Ts...>& values) {
  PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(Ts)));
  if (!tuple) return nullptr;
  bool ok = true;
  Py_ssize_t index = 0;
  std::apply(
      [&](const auto&... value) {
        ((ok = ok &&
               [&] {
                 PyObject* item = to_python(value);
                 if (item == nullptr) return false;
                 PyTuple_SetItem(tuple.get(), index++, item);  // steals item
                 return true;
               }()),
         ...);
      },
      values);
  return ok ? tuple.release() : nullptr;
}

}  // namespace tyvo::py
