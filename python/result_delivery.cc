#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/signatures.h"

namespace tyvo::py {

using namespace kind;
using namespace signatures;

PyObject* read_from_queue(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<Object>(kReadFromQueue, args, kwargs);
  if (!parsed) return nullptr;
  return not_implemented(kReadFromQueue);
}

PyObject* pull_from_queue() { return not_implemented(kPullFromQueue); }

}  // namespace tyvo::py
