#pragma once

// The argument kinds of the module: each kind converts one Python value into
// its C++ type, or sets TypeError / OverflowError and returns false.
// parse_arguments() applies them in signature order and stops at the first
// failure, naming the parameter in the message.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/arg_parser.h"

namespace tyvo::py {

// The name of an object's type, for messages.
std::string type_name(PyObject* object);

namespace detail {
bool to_unsigned(PyObject* object, uint64_t max, uint64_t& out);
bool to_signed(PyObject* object, int64_t min, int64_t max, int64_t& out);
}  // namespace detail

namespace kind {

template <class T>
struct Unsigned {
  using type = T;
  static bool convert(PyObject* object, T& out) {
    uint64_t wide = 0;
    if (!detail::to_unsigned(object, std::numeric_limits<T>::max(), wide)) return false;
    out = static_cast<T>(wide);
    return true;
  }
};

template <class T>
struct Signed {
  using type = T;
  static bool convert(PyObject* object, T& out) {
    int64_t wide = 0;
    if (!detail::to_signed(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), wide)) {
      return false;
    }
    out = static_cast<T>(wide);
    return true;
  }
};

using U32 = Unsigned<uint32_t>;
using U64 = Unsigned<uint64_t>;
using I32 = Signed<int32_t>;
using I64 = Signed<int64_t>;

// A float, or anything with __float__ or __index__.
struct Float {
  using type = double;
  static bool convert(PyObject* object, double& out);
};

// Exactly True or False: 0 and 1 are refused.
struct Bool {
  using type = bool;
  static bool convert(PyObject* object, bool& out);
};

// A str, as UTF-8.
struct Str {
  using type = std::string;
  static bool convert(PyObject* object, std::string& out);
};

// Anything, borrowed from the caller's arguments for the duration of the call.
struct Object {
  using type = PyObject*;
  static bool convert(PyObject* object, PyObject*& out) {
    out = object;
    return true;
  }
};

bool check_list(PyObject* object);

// Any sequence but a str, item by item in its order.
template <class K>
struct ListOf {
  using type = std::vector<typename K::type>;
  static bool convert(PyObject* object, type& out) {
    if (!check_list(object)) return false;
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    out.clear();
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) return false;
      typename K::type value{};
      if (!K::convert(item.get(), value)) {
        prefix_conversion_error("item " + std::to_string(i));
        return false;
      }
      out.push_back(std::move(value));
    }
    return true;
  }
};

bool check_tuple(PyObject* object, Py_ssize_t size);

// A tuple of exactly these items; a list of the same items is refused.
template <class... Ks>
struct TupleOf {
  using type = std::tuple<typename Ks::type...>;
  static bool convert(PyObject* object, type& out) {
    if (!check_tuple(object, sizeof...(Ks))) return false;
    return convert_items(object, out, std::index_sequence_for<Ks...>{});
  }

 private:
  template <size_t... I>
  static bool convert_items(PyObject* tuple, type& out, std::index_sequence<I...>) {
    return (convert_item<Ks, I>(tuple, std::get<I>(out)) && ...);
  }
  template <class K, size_t I>
  static bool convert_item(PyObject* tuple, typename K::type& out) {
    if (K::convert(PyTuple_GetItem(tuple, I), out)) return true;
    prefix_conversion_error("element " + std::to_string(I));
    return false;
  }
};

template <class K>
using PairOf = TupleOf<K, K>;

// An optional parameter: left out and None both mean absent.
template <class K>
struct Optional {
  using type = std::optional<typename K::type>;
  static bool convert(PyObject* object, type& out) {
    if (object == nullptr || object == Py_None) {
      out.reset();
      return true;
    }
    typename K::type value{};
    if (!K::convert(object, value)) return false;
    out = std::move(value);
    return true;
  }
};

}  // namespace kind

template <class K>
bool convert_argument(std::string_view param, PyObject* object, typename K::type& out) {
  if (K::convert(object, out)) return true;
  prefix_conversion_error("argument '" + std::string(param) + "'");
  return false;
}

namespace detail {
template <class... Ks, size_t... I>
bool convert_all(const Signature& signature, PyObject** slots, std::tuple<typename Ks::type...>& out,
                 std::index_sequence<I...>) {
  return (convert_argument<Ks>(signature.params[I], slots[I], std::get<I>(out)) && ...);
}
}  // namespace detail

// Binds and converts a call's arguments, one kind per parameter in signature
// order. Empty with a Python exception set on the first failure.
template <class... Ks>
std::optional<std::tuple<typename Ks::type...>> parse_arguments(const Signature& signature, PyObject* args,
                                                                PyObject* kwargs) {
  static_assert(sizeof...(Ks) > 0);
  PyObject* slots[sizeof...(Ks)];
  if (signature.params.size() != sizeof...(Ks)) {
    PyErr_SetString(PyExc_SystemError, "argument kinds do not match the signature");
    return std::nullopt;
  }
  if (!bind_arguments(signature, args, kwargs, slots)) return std::nullopt;
  std::tuple<typename Ks::type...> values{};
  if (!detail::convert_all<Ks...>(signature, slots, values, std::index_sequence_for<Ks...>{})) {
    return std::nullopt;
  }
  return values;
}

}  // namespace tyvo::py
