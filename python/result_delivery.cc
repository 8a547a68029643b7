#include <chrono>
#include <string>
#include <thread>

#include "common/console.h"
#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/module_functions.h"
#include "python/process_slot.h"
#include "python/queue_items.h"
#include "python/raise_error.h"
#include "python/signatures.h"
#include "python/to_python.h"

namespace tyvo::py {
namespace {

using namespace kind;
using namespace signatures;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadPoll{1};
constexpr int64_t kReadIdleLimitMs = 3000;

std::string repr_text(PyObject* object) {
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  PyRef utf8 = repr ? PyRef::steal(PyUnicode_AsUTF8String(repr.get())) : PyRef();
  if (!utf8) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return PyBytes_AsString(utf8.get());
}

// The pending exception, taken out and rendered the way the callback's failure is reported.
std::string take_exception_rendering() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  std::string text = "PyErr { type: " + repr_text(type) + ", value: " + repr_text(value) + ", traceback: ";
  text += traceback != nullptr ? "Some(" + repr_text(traceback) + ")" : "None";
  text += " }";
  return text;
}

}  // namespace

PyObject* pull_from_queue() {
  auto queue = shared_queue();
  if (!queue) return nullptr;
  if (auto failure = take_deferred_failure()) return py::raise_error(python_error(*failure));
  PyRef items = PyRef::steal(PyList_New(0));
  if (!items) return nullptr;
  while (auto message = queue->pop()) {
    if (const auto* failure = std::get_if<AcquisitionFailure>(&*message)) {
      if (PyList_Size(items.get()) == 0) return py::raise_error(python_error(*failure));
      defer_failure(*failure);  // the items taken so far are not lost
      break;
    }
    PyRef item = PyRef::steal(queue_item(*message));
    if (!item) {
      if (PyErr_Occurred()) return nullptr;
      continue;  // not delivered to Python
    }
    if (PyList_Append(items.get(), item.get()) < 0) return nullptr;
  }
  return items.release();
}

PyObject* read_from_queue(PyObject* args, PyObject* kwargs) {
  auto parsed = parse_arguments<Object>(kReadFromQueue, args, kwargs);
  if (!parsed) return nullptr;
  PyObject* process_data = std::get<0>(*parsed);

  auto last_activity = Clock::now();
  auto queue = shared_queue();
  if (!queue) return nullptr;
  if (auto failure = take_deferred_failure()) return py::raise_error(python_error(*failure));
  uint64_t calls = 0;
  while (true) {
    // Ctrl-C ends the wait, however long results keep coming.
    if (PyErr_CheckSignals() < 0) return nullptr;
    auto message = queue->pop();
    if (!message) {
      {
        GilRelease released;  // other Python threads run while this one waits
        std::this_thread::sleep_for(kReadPoll);
      }
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
      if (idle.count() > kReadIdleLimitMs) break;
      continue;
    }
    last_activity = Clock::now();
    if (const auto* failure = std::get_if<AcquisitionFailure>(&*message))
      return py::raise_error(python_error(*failure));
    const auto* data = std::get_if<IntensityTracingData>(&*message);
    if (data == nullptr) continue;
    PyRef call_args = PyRef::steal(
        Py_BuildValue("(dKN)", data->time_ns, static_cast<unsigned long long>(calls), to_python(data->counts)));
    if (!call_args) return nullptr;
    PyRef result = PyRef::steal(PyObject_CallObject(process_data, call_args.get()));
    if (!result) {
      // An interrupt is the user's, not the callback's failure: it goes on up.
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
      print_line("Error calling process_data: " + take_exception_rendering());
      break;
    }
    ++calls;
  }
  Py_RETURN_NONE;
}

}  // namespace tyvo::py
