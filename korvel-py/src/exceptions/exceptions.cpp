/*
 * Creates the module's three exception classes lazily, each kept in a process-wide slot. TaskError
 * and BackendError derive from WorkflowError, so creating either first creates the base. The raise
 * helpers always return nullptr so callers can return them directly. When creating a class fails,
 * its exception is left set in place of the intended one.
 */
#include "exceptions/exceptions.hpp"

namespace korvel_py {
namespace {

using python::ProcessWideObject;

ProcessWideObject workflow_error;
ProcessWideObject task_error;
ProcessWideObject backend_error;

// Shared by both derived types: fetches or builds the base first, and gives up with its exception
// set if that fails.
PyObject* derived_error(ProcessWideObject& slot, const char* name, const char* doc) {
  return slot.get_or_create([&]() -> PyObject* {
    PyObject* base = workflow_error_type();
    if (base == nullptr) return nullptr;
    return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  });
}

// A null type means creation failed and its exception is already set, so nothing more is raised.
std::nullptr_t raise_with(PyObject* type, std::string_view message) {
  if (type == nullptr) return nullptr;
  return python::raise(type, message);
}

}  // namespace

PyObject* workflow_error_type() {
  return workflow_error.get_or_create([] {
    return PyErr_NewExceptionWithDoc("_korvel.WorkflowError",
                                     "Base exception for Korvel workflow errors.",
                                     PyExc_RuntimeError, nullptr);
  });
}

PyObject* task_error_type() {
  return derived_error(task_error, "_korvel.TaskError", "A task failed during execution.");
}

PyObject* backend_error_type() {
  return derived_error(backend_error, "_korvel.BackendError",
                       "A persistence backend operation failed.");
}

std::nullptr_t raise_workflow_error(std::string_view message) {
  return raise_with(workflow_error_type(), message);
}

std::nullptr_t raise_task_error(std::string_view message) {
  return raise_with(task_error_type(), message);
}

std::nullptr_t raise_backend_error(std::string_view message) {
  return raise_with(backend_error_type(), message);
}

// If the class cannot be created, the pending failure is fetched and returned as the exception
// value instead.
python::PyErrValue backend_err_to_py(korvel_persistence::backend::BackendError error) {
  const std::string text = error.message();
  PyObject* type = backend_error_type();
  if (type == nullptr) return python::PyErrValue::fetch();
  return python::make_exception(type, text);
}

// Fills each slot with an imported module's class, so both modules raise the same types.
void adopt_exception_types(PyObject* workflow, PyObject* task, PyObject* backend) {
  workflow_error.adopt(workflow);
  task_error.adopt(task);
  backend_error.adopt(backend);
}

}  // namespace korvel_py
