#pragma once

// The workflow status class: the Python view of a WorkflowStatus, the outcome of a durable run or
// resume. Read-only; made only by the engines (`PyWorkflowStatus::from`, then `set_output` when
// the engine decoded an output), never by Python code.

#include <Python.h>

#include <optional>
#include <string>

#include "korvel/core/workflow.hpp"
#include "python/ref.hpp"

namespace korvel_py {

struct PyWorkflowStatus {
  std::string status;  // "in_progress", "completed", "failed", "cancelled", "paused", "waiting",
                       // "awaiting_signal"
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::optional<std::string> cancelled_by;
  std::optional<std::string> paused_by;
  python::Ref output;                  // the decoded final output, when the engine had one
  std::optional<std::string> wake_at;  // RFC 3339 with the offset +00:00
  std::optional<std::string> delay_id;
  std::optional<std::string> signal_id;
  std::optional<std::string> signal_name;

  // A new status object for `status` with no output, or an empty Ref with the exception set.
  // Requires the interpreter lock.
  static python::Ref from(korvel_core::WorkflowStatus status);
  // Sets the output of a status object made by `from`, before it is handed to Python.
  static void set_output(PyObject* status_object, python::Ref output);
};

// The text form: WorkflowStatus::Completed, WorkflowStatus::Failed(text), ...
std::string status_repr(const PyWorkflowStatus& status);

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* workflow_status_type();

// For the test-support module: share the class of an imported `_korvel`.
void adopt_status_type(PyObject* workflow_status);

}  // namespace korvel_py
