#include "python/lookup.hpp"

#include <cstring>

namespace korvel_py::python {

namespace {

constinit InternedName kBuiltins{"__builtins__"};
constinit InternedName kImport{"__import__"};

// Whether the import function would call the interpreter's own `__import__` now. It takes
// `__import__` from the `__builtins__` of the running frame's globals (a dict or a module), so
// the same lookup is made here; only the built-in function itself (a C function of that name
// bound to the builtins module) qualifies. Anything else, and any failure to tell, answers false
// with no exception set, and the caller then goes through the import function.
bool import_is_the_builtin() {
  PyObject* globals = PyEval_GetGlobals();  // borrowed; null outside any Python frame
  if (globals == nullptr) return false;
  PyObject* builtins_name = kBuiltins.get();
  PyObject* import_name = kImport.get();
  if (builtins_name == nullptr || import_name == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* builtins = PyDict_GetItemWithError(globals, builtins_name);  // borrowed
  if (builtins == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* import = nullptr;  // borrowed
  if (PyDict_Check(builtins)) {
    import = PyDict_GetItemWithError(builtins, import_name);
  } else if (PyModule_Check(builtins)) {
    import = PyDict_GetItemWithError(PyModule_GetDict(builtins), import_name);
  }
  if (import == nullptr || !PyCFunction_Check(import)) {
    PyErr_Clear();
    return false;
  }
  PyObject* owner = PyCFunction_GET_SELF(import);
  return owner != nullptr && PyModule_Check(owner) &&
         std::strcmp(PyModule_GetName(owner), "builtins") == 0 &&
         std::strcmp(reinterpret_cast<PyCFunctionObject*>(import)->m_ml->ml_name, "__import__") ==
             0;
}

}  // namespace

Ref ModuleByName::get() {
  PyObject* name = name_.get();
  if (name == nullptr) return {};
  // A replaced `__import__` is asked every time, as the import function would ask it.
  if (!import_is_the_builtin()) return Ref::steal(PyImport_Import(name));
  PyObject* modules = PyImport_GetModuleDict();              // borrowed
  PyObject* found = PyDict_GetItemWithError(modules, name);  // borrowed
  if (found != nullptr && found == initialised_) return Ref::borrow(found);
  if (found == nullptr && PyErr_Occurred()) return {};

  // The first use, or the table holds another entry now: the module table read that also waits
  // for a module that another thread is still initialising.
  Ref module = Ref::steal(PyImport_GetModule(name));
  if (!module) {
    if (PyErr_Occurred()) return {};
    return Ref::steal(PyImport_Import(name));
  }
  if (module.get() == Py_None) return Ref::steal(PyImport_Import(name));
  Py_XSETREF(initialised_, Py_NewRef(module.get()));
  return module;
}

bool has_attribute(PyObject* object, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttr(object, name, &value);
#else
  const int found = _PyObject_LookupAttr(object, name, &value);
#endif
  Py_XDECREF(value);
  if (found < 0) PyErr_Clear();
  return found > 0;
}

}  // namespace korvel_py::python
