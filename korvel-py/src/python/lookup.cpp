#include "python/lookup.hpp"

namespace korvel_py::python {

Ref ModuleByName::get() {
  PyObject* name = name_.get();
  if (name == nullptr) return {};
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
