#pragma once

#include <Python.h>

#include "python/interned.hpp"
#include "python/ref.hpp"

namespace korvel_py::python {

// A module that the module fetches by name each time it needs it (json for every value, asyncio
// and __main__ for coroutine tasks). Declare instances at namespace scope
// (`constinit ModuleByName kJson{"json"};`); the constructor runs no Python code.
//
// `get` answers what the import function (PyImport_Import) would, without its cost on every call:
// a module already in the interpreter's module table (sys.modules) is taken from there, after
// waiting, as the import function does, while another thread still initialises it; so replacing
// or removing the table's entry is seen by the next call. A name not in the table yet, or whose
// entry is None (which makes the import fail), goes through the import function. A replaced
// builtins.__import__ is therefore asked only for a module that is not imported yet.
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

}  // namespace korvel_py::python
