#include "python/queue_items.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "python/to_python.h"

namespace tyvo::py {
namespace {

// Counts and histograms are tuples here, not lists.
template <class T>
PyObject* tuple_of(const std::vector<T>& items) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// Builds a tuple from new references, taking ownership of all of them.
PyObject* pack(std::initializer_list<PyObject*> items) {
  std::vector<PyRef> owned;
  for (PyObject* item : items) owned.push_back(PyRef::steal(item));
  for (const auto& item : owned) {
    if (!item) return nullptr;
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < owned.size(); ++i)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());
  return tuple.release();
}

PyObject* single(PyObject* item) { return pack({item}); }

PyObject* item_of(const IntensityTracingData& data) {
  return pack({single(to_python(data.time_ns)), tuple_of(data.counts)});
}

PyObject* item_of(const SpectroscopyData& data) {
  return pack({single(to_python(data.channel)), single(to_python(data.time_ns)), tuple_of(data.histogram)});
}

PyObject* item_of(const End&) { return single(PyUnicode_FromString("end")); }

PyObject* item_of(const LaserFrequency& frequency) {
  return pack({to_python(frequency.period_ns), to_python(frequency.frequency_mhz)});
}

PyObject* item_of(const Phasors& phasors) {
  PyRef points = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(phasors.points_s_g.size())));
  if (!points) return nullptr;
  for (size_t i = 0; i < phasors.points_s_g.size(); ++i) {
    const auto& [s, g] = phasors.points_s_g[i];
    PyObject* point = pack({to_python(g), to_python(s)});  // Python gets (g, s)
    if (point == nullptr) return nullptr;
    PyTuple_SetItem(points.get(), static_cast<Py_ssize_t>(i), point);
  }
  return pack({single(PyUnicode_FromString("sp_phasors")), single(to_python(phasors.channel)),
               single(to_python(phasors.harmonic)), points.release()});
}

PyObject* item_of(const DetectedConnections&) { return nullptr; }

PyObject* item_of(const AcquisitionFailure&) { return nullptr; }  // raised by the caller instead

}  // namespace

PyObject* queue_item(const QueueMessage& message) {
  return std::visit([](const auto& payload) { return item_of(payload); }, message);
}

namespace {
std::optional<AcquisitionFailure>& deferred_failure() {
  static auto* failure = new std::optional<AcquisitionFailure>();  // never destroyed: threads may outlive exit
  return *failure;
}
}  // namespace

void defer_failure(AcquisitionFailure failure) { deferred_failure() = std::move(failure); }

std::optional<AcquisitionFailure> take_deferred_failure() { return std::exchange(deferred_failure(), std::nullopt); }

void discard_deferred_failure() { deferred_failure().reset(); }

}  // namespace tyvo::py
