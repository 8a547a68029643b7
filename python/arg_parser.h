#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "python/py_ref.h"

namespace tyvo::py {

// A Python-callable's parameter list: the first `required` parameters must be
// given, the rest are optional and show as "=None" in the text signature.
struct Signature {
  std::string_view name;
  std::span<const std::string_view> params;
  size_t required;

  // "name(a, b=None)"
  std::string text_signature() const;
  // The signature as Python reads it from a docstring, with no other text.
  std::string doc() const { return text_signature() + "\n--\n\n"; }
};

// Maps positional and keyword arguments onto the parameters: slots[i] receives
// a borrowed reference to parameter i's argument, or nullptr when it was not
// given. Returns false with TypeError set for too many arguments, an unknown
// or repeated keyword, or a missing required parameter.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);

// Puts `context` in front of the pending TypeError or OverflowError so that the
// message names what failed ("argument 'a': ..."); other errors pass unchanged.
void prefix_conversion_error(std::string_view context);

}  // namespace tyvo::py
