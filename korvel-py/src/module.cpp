// The extension module `_korvel`: its definition, its exported entry and its exec step.
//
// Importing the module creates nothing but the module object, the classes and the exception
// types. Classes and exception types are process-wide: a second import (after removing the module
// from sys.modules) yields a new module object holding the very same objects, so handlers written
// against either module catch exceptions raised through the other. For the same reason the module
// refuses to be imported in a sub-interpreter, whose objects must not be shared with another
// interpreter.

#include <Python.h>

#include "backend/in_memory_backend.hpp"
#include "backend/postgres_backend.hpp"
#include "builder.hpp"
#include "durable_engine/durable_engine.hpp"
#include "engine.hpp"
#include "exceptions/exceptions.hpp"
#include "metadata.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"
#include "status.hpp"

namespace korvel_py {
namespace {

using python::Ref;

struct Registration {
  const char* name;
  PyObject* (*obtain)();  // borrowed, or nullptr with the exception set
};

// The names registered, in this order, which is also the order of `__all__`. PyWorker and
// PyWorkerHandle, added with the worker, slot in where marked.
constexpr Registration kRegistrations[] = {
    {"PyRetryPolicy", retry_policy_type},
    {"PyTaskMetadata", task_metadata_type},
    {"PyFlowBuilder", flow_builder_type},
    {"PyWorkflow", workflow_type},
    {"PyWorkflowEngine", workflow_engine_type},
    {"PyWorkflowStatus", workflow_status_type},
    {"PyInMemoryBackend", in_memory_backend_type},
    {"PyPostgresBackend", postgres_backend_type},
    {"PyDurableEngine", durable_engine_type},
    // PyWorker, PyWorkerHandle go here.
    {"WorkflowError", workflow_error_type},
    {"TaskError", task_error_type},
    {"BackendError", backend_error_type},
};

// Appends `name` to the module's `__all__`, creating the list on first use.
bool append_to_all(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    if (PyErr_Occurred()) return false;
    Ref list = Ref::steal(PyList_New(0));
    if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return false;
    all = list.get();  // the module dict keeps it alive
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  return text && PyList_Append(all, text.get()) == 0;
}

int module_exec(PyObject* module) {
  return python::guard<int>(-1, [&] {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "_korvel cannot be imported in a sub-interpreter: its classes and "
                      "exception types are shared by the whole process");
      return -1;
    }
    for (const Registration& registration : kRegistrations) {
      PyObject* object = registration.obtain();
      if (object == nullptr) return -1;
      if (!append_to_all(module, registration.name)) return -1;
      if (PyModule_AddObjectRef(module, registration.name, object) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_korvel",
    "Python module for Korvel workflow library.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvel_py

PyMODINIT_FUNC PyInit__korvel() { return PyModuleDef_Init(&korvel_py::module_def); }
