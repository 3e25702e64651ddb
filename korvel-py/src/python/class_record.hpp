#pragma once

// Class records: how the module's classes are made and how their instances hold C++ values.
//
// Every class is a heap type created once per process from a `PyType_Spec` whose name is
// "builtins.<PythonName>". Classes are final (no Py_TPFLAGS_BASETYPE) and immutable. A class
// with a constructor carries "<PythonName><text signature>\n--\n\n<documentation>" as its doc, from
// which the interpreter derives `__text_signature__` and `__doc__`; a class without one carries
// the documentation alone and refuses instantiation.
//
// An instance is a `PyBox<T>`: the object header followed by one C++ value `T`, constructed when
// the instance is made and destroyed in its dealloc. `T` must not be changed by Python code except
// through the class's own methods.

#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "python/gil.hpp"
#include "python/ref.hpp"

namespace korvel_py::python {

// One process-wide Python object (a class, an exception type, a compiled code object), created
// at most once.
//
// The creating thread holds a mutex while it calls the interpreter. A thread that finds the object
// missing releases the interpreter lock before it waits for that mutex and takes the lock back
// once it has it, so the creator can always get the interpreter lock it needs and no thread waits
// for the mutex while holding the interpreter lock.
class ProcessWideObject {
 public:
  // Borrowed reference; nullptr with the exception set when `make` fails (a later call retries).
  // `make` returns a new reference or nullptr with an exception set. Requires the lock.
  template <class Make>
  PyObject* get_or_create(Make&& make) {
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    without_gil([this] { mutex_.lock(); });
    std::unique_lock lock(mutex_, std::adopt_lock);
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    PyObject* object = make();
    if (object != nullptr) object_.store(object, std::memory_order_release);
    return object;
  }
  // The object, or nullptr before it was created.
  PyObject* get() const { return object_.load(std::memory_order_acquire); }
  // Installs an object made elsewhere (used by the test-support module to share the classes of
  // `_korvel`). Takes a new reference, kept for the life of the process.
  void adopt(PyObject* object) {
    Py_INCREF(object);
    object_.store(object, std::memory_order_release);
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
  std::mutex mutex_;
};

inline PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

// Flags of every class of the module.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// ... of a class that Python code cannot instantiate.
inline constexpr unsigned long kNoConstructorFlags =
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Creates the class of `spec` (a new reference), or nullptr with the exception set.
inline PyObject* make_class(PyType_Spec& spec) { return PyType_FromSpec(&spec); }

template <class T>
struct PyBox {
  PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* object) {
  return reinterpret_cast<PyBox<T>*>(object)->value;
}

// A new instance of `type` holding `value`, or an empty Ref with the exception set.
template <class T>
Ref box_new(PyTypeObject* type, T value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return {};
  new (&reinterpret_cast<PyBox<T>*>(object)->value) T(std::move(value));
  return Ref::steal(object);
}

// Frees a `PyBox` instance without destroying its value, which keeps whatever it owns (untracking
// it first when its class has garbage-collector support; untracking twice is harmless).
inline void box_free_keeping_value(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(object);
  type->tp_free(object);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

// tp_dealloc of a `PyBox<T>` class (with or without garbage-collector support).
template <class T>
void box_dealloc(PyObject* object) {
  if (PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(object);
  unbox<T>(object).~T();
  box_free_keeping_value(object);
}

}  // namespace korvel_py::python
