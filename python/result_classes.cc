#include "python/result_classes.h"

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "python/arg_kinds.h"
#include "python/function_entry.h"
#include "python/signatures.h"
#include "python/to_python.h"

namespace tyvo::py {
namespace {

template <class V>
struct Box {
  PyObject ob_base;
  V* value;
};

template <class V>
V& value_of(PyObject* self) {
  return *reinterpret_cast<Box<V>*>(self)->value;
}

// The class objects, created once at import and kept for the life of the process.
template <class V>
PyTypeObject* class_of = nullptr;

template <class V>
void dealloc(PyObject* self) {
  delete reinterpret_cast<Box<V>*>(self)->value;
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their class
}

template <class V>
PyObject* wrap(PyTypeObject* type, V value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Box<V>*>(self)->value = new (std::nothrow) V(std::move(value));
  if (reinterpret_cast<Box<V>*>(self)->value == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// A file path is decoded as Python decodes the system's paths; any other value as to_python gives it.
enum class Decoded { AsValue, AsPath };

template <class V, auto Member, Decoded D>
PyObject* get(PyObject* self, void*) {
  const auto& member = value_of<V>(self).*Member;
  if constexpr (D == Decoded::AsPath) {
    return path_to_python(member);
  } else {
    return to_python(member);
  }
}

template <class V, auto Member, Decoded D = Decoded::AsValue>
constexpr PyGetSetDef attribute(const char* name) {
  return {name, &get<V, Member, D>, nullptr, nullptr, nullptr};
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  PyErr_Format(PyExc_TypeError, "cannot create '%S' instances", name ? name.get() : Py_None);
  return nullptr;
}

// Argument kind of a Correlation object inside the GtCorrelationResult constructor.
struct CorrelationObject {
  using type = CorrelationValue;
  static bool convert(PyObject* object, CorrelationValue& out) {
    if (!PyObject_TypeCheck(object, class_of<CorrelationValue>)) {
      PyErr_Format(PyExc_TypeError, "expected a Correlation, got '%s'", type_name(object).c_str());
      return false;
    }
    out = value_of<CorrelationValue>(object);
    return true;
  }
};

using namespace kind;
using namespace signatures;

PyObject* new_intensity_data(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept try {
  auto parsed = parse_arguments<U64, ListOf<U64>>(kIntensityData, args, kwargs);
  if (!parsed) return nullptr;
  auto& [index, data] = *parsed;
  return wrap(type, IntensityDataValue{index, std::move(data)});
} catch (...) {
  return raise_from_current_exception();
}

PyObject* new_gt_correlation_result(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept try {
  auto parsed = parse_arguments<ListOf<I32>, ListOf<TupleOf<CorrelationObject, ListOf<Float>>>>(kGtCorrelationResult,
                                                                                                args, kwargs);
  if (!parsed) return nullptr;
  auto& [lag_index, g2_correlations] = *parsed;
  return wrap(type, GtCorrelationResultValue{std::move(lag_index), std::move(g2_correlations)});
} catch (...) {
  return raise_from_current_exception();
}

PyObject* new_post_processing_fcs_output(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept try {
  auto parsed =
      parse_arguments<Bool, U64, ListOf<PairOf<U64>>, ListOf<U64>, U32, U32, ListOf<I64>, Str, U64,
                      ListOf<TupleOf<PairOf<U64>, ListOf<ListOf<Float>>>>>(kPostProcessingFCSOutput, args, kwargs);
  if (!parsed) return nullptr;
  auto& [export_data, num_acquisitions, correlations, enabled_channels, bin_width, acquisition_time, lag_index, notes,
         intensities_length, g2_correlations] = *parsed;
  return wrap(
      type, PostProcessingFCSOutputValue{export_data, num_acquisitions, std::move(correlations),
                                         std::move(enabled_channels), bin_width, acquisition_time, std::move(lag_index),
                                         std::move(notes), intensities_length, std::move(g2_correlations)});
} catch (...) {
  return raise_from_current_exception();
}

using ITR = IntensityTracingResultValue;
PyGetSetDef intensity_tracing_result_attributes[] = {
    attribute<ITR, &ITR::bin_file, Decoded::AsPath>("bin_file"),
    attribute<ITR, &ITR::data_file, Decoded::AsPath>("data_file"),
    attribute<ITR, &ITR::time_tagger_file, Decoded::AsPath>("time_tagger_file"),
    {},
};

using SR = SpectroscopyResultValue;
PyGetSetDef spectroscopy_result_attributes[] = {
    attribute<SR, &SR::data_file, Decoded::AsPath>("data_file"),
    attribute<SR, &SR::bin_file, Decoded::AsPath>("bin_file"),
    attribute<SR, &SR::time_tagger_file, Decoded::AsPath>("time_tagger_file"),
    {},
};

using ID = IntensityDataValue;
PyGetSetDef intensity_data_attributes[] = {
    attribute<ID, &ID::index>("index"),
    attribute<ID, &ID::data>("data"),
    {},
};

using FI = PostProcessingFCSInputValue;
PyGetSetDef fcs_input_attributes[] = {
    attribute<FI, &FI::correlations>("correlations"),
    attribute<FI, &FI::bin_width_us>("bin_width_us"),
    attribute<FI, &FI::acquisition_time_us>("acquisition_time_us"),
    attribute<FI, &FI::intensities>("intensities"),
    {},
};

using GT = GtCorrelationResultValue;
PyGetSetDef gt_correlation_result_attributes[] = {
    attribute<GT, &GT::lag_index>("lag_index"),
    attribute<GT, &GT::g2_correlations>("g2_correlations"),
    {},
};

using DC = DetectedConnectionsOutputValue;
PyGetSetDef detected_connections_attributes[] = {
    attribute<DC, &DC::sma_channels>("sma_channels"),
    attribute<DC, &DC::usb_channels>("usb_channels"),
    attribute<DC, &DC::sma_frame>("sma_frame"),
    attribute<DC, &DC::usb_frame>("usb_frame"),
    attribute<DC, &DC::sma_line>("sma_line"),
    attribute<DC, &DC::usb_line>("usb_line"),
    attribute<DC, &DC::sma_pixel>("sma_pixel"),
    attribute<DC, &DC::usb_pixel>("usb_pixel"),
    attribute<DC, &DC::sma_laser_sync_in>("sma_laser_sync_in"),
    attribute<DC, &DC::usb_laser_sync_in>("usb_laser_sync_in"),
    attribute<DC, &DC::usb_laser_sync_out>("usb_laser_sync_out"),
    {},
};

using FO = PostProcessingFCSOutputValue;
PyGetSetDef fcs_output_attributes[] = {
    attribute<FO, &FO::export_data>("export_data"),
    attribute<FO, &FO::num_acquisitions>("num_acquisitions"),
    attribute<FO, &FO::correlations>("correlations"),
    attribute<FO, &FO::enabled_channels>("enabled_channels"),
    attribute<FO, &FO::bin_width>("bin_width"),
    attribute<FO, &FO::acquisition_time>("acquisition_time"),
    attribute<FO, &FO::lag_index>("lag_index"),
    attribute<FO, &FO::notes>("notes"),
    attribute<FO, &FO::intensities_length>("intensities_length"),
    attribute<FO, &FO::g2_correlations>("g2_correlations"),
    {},
};

using CO = CorrelationValue;
PyGetSetDef correlation_attributes[] = {
    attribute<CO, &CO::intensity1_index>("intensity1_index"),
    attribute<CO, &CO::intensity2_index>("intensity2_index"),
    {},
};

// Python 3.9's PyType_FromSpec cuts a leading "Name(args)\n--\n\n" off the
// doc when it starts with the class's name, which leaves the class without a
// __text_signature__ (3.10 and later keep the doc whole). The type parses that
// attribute out of its doc under its current name at every read, so on 3.9 a
// class with a constructor is created under a stand-in name, which keeps the
// doc whole, and then renamed. Its internal name then lacks the module, as for
// a class defined in Python; only CPython's own error messages show that.
bool type_creation_cuts_signature() {
  PyObject* hexversion = PySys_GetObject("hexversion");  // borrowed, never fails for this name
  return hexversion != nullptr && PyLong_AsLong(hexversion) < 0x030A0000;
}

// Gives a class created under a stand-in name its own name, and the empty doc
// that later Pythons leave once the signature is split off.
bool rename_class(PyObject* class_object, std::string_view name) {
  PyRef name_text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  PyRef empty_doc = PyRef::steal(PyUnicode_FromString(""));
  return name_text && empty_doc && PyObject_SetAttrString(class_object, "__name__", name_text.get()) == 0 &&
         PyObject_SetAttrString(class_object, "__qualname__", name_text.get()) == 0 &&
         PyObject_SetAttrString(class_object, "__doc__", empty_doc.get()) == 0;
}

// Creates one class. A constructor's signature becomes the class's text
// signature; a class without one refuses to be called and has no doc.
template <class V>
bool create_class(const char* qualified_name, PyGetSetDef* attributes, newfunc constructor,
                  const Signature* constructor_signature) {
  if (class_of<V> != nullptr) return true;
  static std::string doc;
  if (constructor_signature != nullptr) doc = constructor_signature->doc();
  const bool rename_after_creation = constructor_signature != nullptr && type_creation_cuts_signature();
  // "Name_": the doc does not start with it.
  const std::string creation_name = std::string(qualified_name) + (rename_after_creation ? "_" : "");
  std::array<PyType_Slot, 5> slots{{
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<V>)},
      {Py_tp_getset, attributes},
      {Py_tp_new, reinterpret_cast<void*>(constructor != nullptr ? constructor : &refuse_construction)},
      {constructor_signature != nullptr ? Py_tp_doc : 0, constructor_signature != nullptr ? doc.data() : nullptr},
      {0, nullptr},
  }};
  PyType_Spec type_spec{creation_name.c_str(), static_cast<int>(sizeof(Box<V>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyRef class_object = PyRef::steal(PyType_FromSpec(&type_spec));
  if (!class_object) return false;
  if (rename_after_creation && !rename_class(class_object.get(), constructor_signature->name)) return false;
  class_of<V> = reinterpret_cast<PyTypeObject*>(class_object.release());
  return true;
}

template <class V>
bool add_to_module(PyObject* module, const char* name) {
  Py_INCREF(class_of<V>);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(class_of<V>)) < 0) {
    Py_DECREF(class_of<V>);
    return false;
  }
  return true;
}

}  // namespace

bool register_result_classes(PyObject* module) {
  return create_class<ITR>("tyvo_suite.IntensityTracingResult", intensity_tracing_result_attributes, nullptr,
                           nullptr) &&
         create_class<SR>("tyvo_suite.SpectroscopyResult", spectroscopy_result_attributes, nullptr, nullptr) &&
         create_class<ID>("tyvo_suite.IntensityData", intensity_data_attributes, &new_intensity_data,
                          &kIntensityData) &&
         create_class<FI>("tyvo_suite.PostProcessingFCSInput", fcs_input_attributes, nullptr, nullptr) &&
         create_class<GT>("tyvo_suite.GtCorrelationResult", gt_correlation_result_attributes,
                          &new_gt_correlation_result, &kGtCorrelationResult) &&
         create_class<DC>("tyvo_suite.DetectedConnectionsOutput", detected_connections_attributes, nullptr, nullptr) &&
         create_class<FO>("tyvo_suite.PostProcessingFCSOutput", fcs_output_attributes, &new_post_processing_fcs_output,
                          &kPostProcessingFCSOutput) &&
         create_class<CO>("tyvo_suite.Correlation", correlation_attributes, nullptr, nullptr) &&
         add_to_module<ITR>(module, "IntensityTracingResult") && add_to_module<SR>(module, "SpectroscopyResult") &&
         add_to_module<ID>(module, "IntensityData") && add_to_module<FI>(module, "PostProcessingFCSInput") &&
         add_to_module<GT>(module, "GtCorrelationResult") && add_to_module<DC>(module, "DetectedConnectionsOutput");
}

PyObject* to_python(const IntensityTracingResultValue& value) { return wrap(class_of<ITR>, value); }
PyObject* to_python(const SpectroscopyResultValue& value) { return wrap(class_of<SR>, value); }
PyObject* to_python(const IntensityDataValue& value) { return wrap(class_of<ID>, value); }
PyObject* to_python(const PostProcessingFCSInputValue& value) { return wrap(class_of<FI>, value); }
PyObject* to_python(const CorrelationValue& value) { return wrap(class_of<CO>, value); }
PyObject* to_python(const GtCorrelationResultValue& value) { return wrap(class_of<GT>, value); }
PyObject* to_python(const DetectedConnectionsOutputValue& value) { return wrap(class_of<DC>, value); }
PyObject* to_python(const PostProcessingFCSOutputValue& value) { return wrap(class_of<FO>, value); }

}  // namespace tyvo::py
