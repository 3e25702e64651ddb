#pragma once

// Lookups that the module repeats on every task call: modules by name and the test for an
// attribute. Each answers what the interpreter's generic function would, at less cost.

#include <Python.h>

#include "python/interned.hpp"
#include "python/ref.hpp"

namespace korvel_py::python {

// A module that the module fetches by name each time it needs it (json for every value, asyncio
// and __main__ for coroutine tasks). Declare instances at namespace scope
// (`constinit ModuleByName kJson{"json"};`); the constructor runs no Python code.
//
// `get` answers what the import function (PyImport_Import) would, without its cost on every call:
// while the `__import__` that the import function would call is the interpreter's own, a module
// already in the interpreter's module table (sys.modules) is taken from there, after waiting, as
// the import function does, while another thread still initialises it; so replacing or removing
// the table's entry is seen by the next call. A name not in the table yet, an entry that is None
// (which makes the import fail), and every call while `__import__` is replaced go through the
// import function itself, so a replaced `__import__` is asked on every call.
class ModuleByName {
 public:
  constexpr explicit ModuleByName(const char* name) : name_(name) {}
  ModuleByName(const ModuleByName&) = delete;
  ModuleByName& operator=(const ModuleByName&) = delete;

  // The module (a new reference), or an empty Ref with the exception set. Requires the lock.
  Ref get();

 private:
  InternedName name_;
  // The module last found fully initialised under the name (a reference kept until the process
  // ends or the table holds another module). Initialisation never starts again for a module
  // object, so meeting the same object in the table needs no second check.
  PyObject* initialised_ = nullptr;
};

// Whether getattr(object, name) would find something. A lookup that raises (AttributeError or
// anything else) counts as not found, and its exception is cleared; a missing attribute of an
// ordinary object is reported without making an AttributeError at all. Requires the lock.
bool has_attribute(PyObject* object, PyObject* name);

}  // namespace korvel_py::python
