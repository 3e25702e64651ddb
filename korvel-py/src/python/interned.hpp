#pragma once

#include <Python.h>

namespace korvel_py::python {

// A process-wide interned Python string for a name the module looks up often. Created on first
// use, under the interpreter lock, and kept until the process ends. Declare instances at namespace
// scope (`constinit InternedName kDumps{"dumps"};`); the constructor runs no Python code.
class InternedName {
 public:
  constexpr explicit InternedName(const char* text) : text_(text) {}
  InternedName(const InternedName&) = delete;
  InternedName& operator=(const InternedName&) = delete;

  // Borrowed reference, or nullptr with the exception set. Requires the interpreter lock.
  PyObject* get() {
    if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
    return object_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

}  // namespace korvel_py::python
