#pragma once

// Owning references to Python objects.
//
// Every PyObject* that C++ code keeps is held by a `Ref`. A `Ref` owns exactly one strong
// reference and gives it back when it is destroyed or reset. Python reference counts may only be
// touched by the thread that holds the interpreter lock, so:
//   * creating, copying (`clone`) and moving a `Ref` with an object in it requires the lock;
//   * destroying a non-empty `Ref` without the lock is allowed: the reference then goes to the
//     deferred-release queue (gil.hpp) and is given back the next time some thread holds the lock.
// Moving never touches the count and is safe anywhere.

#include <Python.h>

#include <utility>

namespace korvel_py::python {

// True when the calling thread holds the interpreter lock. Unlike `PyGILState_Check` this keeps
// working after a sub-interpreter has been created (which switches that check off for good).
bool gil_held();

// Gives back one reference: at once when the calling thread holds the lock, otherwise through the
// deferred-release queue. Never fails.
void release_reference(PyObject* object);

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  // Takes over a new reference (the result of a Python API call that returns one). A null
  // pointer gives an empty Ref, so the usual pattern is
  //   Ref r = Ref::steal(PyObject_Call(...)); if (!r) return error;
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed pointer. Needs the interpreter lock.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  static Ref none() { return borrow(Py_None); }

  // A second owning reference to the same object. Needs the interpreter lock.
  Ref clone() const { return borrow(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller (for returning it to Python).
  PyObject* release() { return std::exchange(object_, nullptr); }

  void reset() {
    if (PyObject* object = std::exchange(object_, nullptr)) release_reference(object);
  }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace korvel_py::python
