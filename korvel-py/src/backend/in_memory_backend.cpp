/*
 * Builds the Python class PyInMemoryBackend. Each instance boxes a freshly created InMemoryBackend
 * together with a record of the process that made it. The class is created on first request and
 * kept process-wide, unless the test-support module adopts the class of an already imported
 * module. in_memory_store_of checks both the object's type and its process before handing out a
 * new share of the boxed store.
 */
#include "backend/in_memory_backend.hpp"

#include <utility>

#include "python/args.hpp"
#include "python/class_record.hpp"
#include "process_bound.hpp"
#include "python/errors.hpp"

namespace korvel_py {
namespace {

using python::Args;

// The boxed value. kClassName names the class in the refusal raised for an inherited object, and
// made_in is filled when the value is constructed.
struct InMemoryBackendValue {
  static constexpr const char* kClassName = "PyInMemoryBackend";
  std::shared_ptr<korvel_persistence::InMemoryBackend> store;
  MadeInProcess made_in;
};

python::ProcessWideObject in_memory_backend_class;

// Declares no parameters, so any positional or keyword argument makes Args fail and the
// constructor return null with the error set.
const python::Signature kNewSignature{"PyInMemoryBackend", {}, 0};

PyObject* backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    if (!a.ok()) return nullptr;
    // Each construction creates its own store. Two instances therefore never share data unless
    // code shares one object.
    return python::box_new(
               type, InMemoryBackendValue{korvel_persistence::InMemoryBackend::create(), {}})
        .release();
  });
}

// The repr is fixed and shows nothing of the store's contents.
PyObject* backend_repr(PyObject*) { return PyUnicode_FromString("InMemoryBackend()"); }

PyType_Slot backend_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(backend_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(process_bound_dealloc<InMemoryBackendValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(backend_repr)},
    {Py_tp_doc, const_cast<char*>("PyInMemoryBackend()\n--\n\n"
                                  "Python-exposed in-memory persistence backend.\n\n"
                                  "Stores workflow snapshots in memory. "
                                  "Suitable for testing and development.")},
    {0, nullptr},
};

PyType_Spec backend_spec = {"builtins.PyInMemoryBackend",
                            static_cast<int>(sizeof(python::PyBox<InMemoryBackendValue>)), 0,
                            python::kClassFlags, backend_slots};

}  // namespace

PyObject* in_memory_backend_type() {
  return in_memory_backend_class.get_or_create([] { return python::make_class(backend_spec); });
}

std::shared_ptr<korvel_persistence::InMemoryBackend> in_memory_store_of(PyObject* object) {
  PyObject* type = in_memory_backend_type();
  // A null type means creating the class failed with the exception already set. Any object of
  // another type yields null with no exception set, which lets callers try the next store kind.
  if (type == nullptr || !PyObject_TypeCheck(object, python::as_type(type))) return nullptr;
  const InMemoryBackendValue& value = python::unbox<InMemoryBackendValue>(object);
  // Refusal happens before the store is shared, so an object carried across a fork never hands its
  // store to the child process.
  if (refuse_inherited(value.made_in, InMemoryBackendValue::kClassName)) return nullptr;
  return value.store;
}

void adopt_in_memory_backend_type(PyObject* in_memory_backend) {
  in_memory_backend_class.adopt(in_memory_backend);
}

}  // namespace korvel_py
