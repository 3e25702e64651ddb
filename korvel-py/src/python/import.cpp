#include "python/import.hpp"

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

}  // namespace korvel_py::python
