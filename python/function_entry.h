#pragma once

#include <exception>
#include <new>
#include <string>

#include "python/arg_parser.h"

namespace tyvo::py {

// One row of the module's function table.
struct FunctionEntry {
  const Signature* signature;
  PyCFunction function;
  int flags;
};

// No C++ exception may reach the interpreter: whatever escapes a body becomes
// a Python exception here.
inline PyObject* raise_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
  }
  return nullptr;
}

template <PyObject* (*Body)(PyObject* args, PyObject* kwargs)>
PyObject* call_with_keywords(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return Body(args, kwargs);
  } catch (...) {
    return raise_from_current_exception();
  }
}

template <PyObject* (*Body)()>
PyObject* call_without_arguments(PyObject*, PyObject*) noexcept {
  try {
    return Body();
  } catch (...) {
    return raise_from_current_exception();
  }
}

template <PyObject* (*Body)(PyObject*, PyObject*)>
inline FunctionEntry entry(const Signature& signature) {
  // The detour through void(*)() is the sanctioned way to store a keyword
  // function in the PyCFunction slot.
  return {&signature, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_with_keywords<Body>)),
          METH_VARARGS | METH_KEYWORDS};
}

template <PyObject* (*Body)()>
inline FunctionEntry entry(const Signature& signature) {
  return {&signature, &call_without_arguments<Body>, METH_NOARGS};
}

// The body of a function whose work is not yet available in this build.
inline PyObject* not_implemented(const Signature& signature) {
  const std::string message = std::string(signature.name) + " is not implemented yet";
  PyErr_SetString(PyExc_NotImplementedError, message.c_str());
  return nullptr;
}

}  // namespace tyvo::py
