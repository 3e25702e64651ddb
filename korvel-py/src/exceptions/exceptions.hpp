#pragma once

// The module's three exception types, created once per process on first use:
//   _korvel.WorkflowError  (base: RuntimeError)  "Base exception for Korvel workflow errors."
//   _korvel.TaskError      (base: WorkflowError) "A task failed during execution."
//   _korvel.BackendError   (base: WorkflowError) "A persistence backend operation failed."
// An instance carries one argument, the message, so its str() is the message.

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "korvel/persistence/backend.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"

namespace korvel_py {

// Borrowed references, or nullptr with the exception set. Require the interpreter lock.
PyObject* workflow_error_type();
PyObject* task_error_type();
PyObject* backend_error_type();

// Raise one of them with `message` as its only argument; always return nullptr.
std::nullptr_t raise_workflow_error(std::string_view message);
std::nullptr_t raise_task_error(std::string_view message);
std::nullptr_t raise_backend_error(std::string_view message);

// The storage error as the module's BackendError exception (not raised): its only argument is the
// storage error's display text. Never fails to produce an exception value (a failure to build it
// yields that failure's exception instead).
python::PyErrValue backend_err_to_py(korvel_persistence::backend::BackendError error);

// For the test-support module: share the exception types of an imported `_korvel`.
void adopt_exception_types(PyObject* workflow_error, PyObject* task_error, PyObject* backend_error);

}  // namespace korvel_py
