#pragma once

// Python exceptions as C++ values, and the translation of C++ failures into Python exceptions.
//
// Inside the module a failure that came from Python travels as a `PyErrValue`: the normalised
// exception object, taken off the thread's error indicator. Code that must report it to Python
// restores it (`restore`); code that must turn it into text reads it. Nothing leaves an exception
// set on the thread except an entry point that is about to return NULL/-1 to the interpreter.
//
// Entry points (methods, getters, setters, constructors, the module's exec step) run their body
// through `guard`, which turns any C++ exception that escapes the body into a Python exception,
// so that no C++ exception ever crosses into the interpreter. The one exception to this is the
// forced unwinding with which CPython ends a thread during shutdown; it is always rethrown
// (korvel/core/catch_all.hpp).

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include "korvel/core/catch_all.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace korvel_py::python {

class PyErrValue {
 public:
  // Takes the pending exception off the calling thread, normalised, with its traceback attached.
  // When no exception is pending it yields a SystemError saying so, never an empty value.
  static PyErrValue fetch();
  // Wraps an exception instance (a new reference is taken).
  static PyErrValue from_instance(PyObject* exception);

  PyErrValue(PyErrValue&&) noexcept = default;
  PyErrValue& operator=(PyErrValue&&) noexcept = default;

  // Sets the exception as the thread's pending exception, consuming the value.
  void restore() &&;

  PyObject* value() const { return value_.get(); }
  PyTypeObject* type() const { return Py_TYPE(value_.get()); }
  bool is_instance_of(PyObject* type) const {
    return PyErr_GivenExceptionMatches(value_.get(), type) != 0;
  }

 private:
  explicit PyErrValue(Ref value) : value_(std::move(value)) {}
  Ref value_;
};

// Sets `type(message)` as the pending exception. Always returns nullptr so that callers can write
// `return raise(PyExc_ValueError, "...");`.
std::nullptr_t raise(PyObject* type, std::string_view message);
// Builds an exception instance with one argument, the message, without raising it.
PyErrValue make_exception(PyObject* type, std::string_view message);

// Turns a C++ exception into a pending Python exception: MemoryError for allocation failures,
// SystemError carrying what() for other standard exceptions, SystemError "unexpected C++
// exception in _korvel" for anything else.
void set_error_from_exception(const std::exception_ptr& exception);

// Runs an entry point's body and converts an escaping C++ exception into a Python exception,
// returning `failure` in that case (nullptr for object results, -1 for int results). Entry points
// run with the interpreter lock held, so they also give back references that other threads
// dropped without it.
template <class R, class Fn>
R guard(R failure, Fn&& body) {
  drain_deferred_releases();
  return korvel_core::catch_all([&]() -> R { return body(); },
                                [&](const std::exception_ptr& exception) {
                                  set_error_from_exception(exception);
                                  return failure;
                                });
}

// Text conversions.
// UTF-8 of a str; lone surrogates, which UTF-8 cannot carry, become U+FFFD characters. Never
// fails (an object that is not a str yields its type name in angle brackets).
std::string str_lossy(PyObject* text);
// A new str from UTF-8 bytes (invalid sequences replaced). Null with an exception on failure.
Ref make_str(std::string_view utf8);

}  // namespace korvel_py::python
