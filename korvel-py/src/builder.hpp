#pragma once

// The workflow builder and the workflow class.
//
//   b = PyFlowBuilder("orders")
//   b.then("fetch", PyTaskMetadata(timeout_secs=30))
//   b.add_fork([[("a", None)], [("b", None), ("c", None)]], "merge")
//   b.delay("cool", 60)
//   b.wait_for_signal("approval", "approve", timeout_secs=3600)
//   w = b.build()            # PyWorkflow: workflow_id, definition_hash
//
// The builder keeps its own converted copy of every step. `build` turns the steps into an
// immutable definition tree, last step first, computes its definition hash and returns a new
// PyWorkflow sharing that tree; the builder stays usable. Every step is validated when it is
// appended, so `build` of a builder with steps always succeeds.
//
// Thread safety: every operation runs under the interpreter lock. A step method holds its builder
// exclusively from the receiver check to its return and `build` holds it shared, so a call made
// re-entrantly while an argument conversion runs Python code fails with RuntimeError ("Already
// borrowed" / "Already mutably borrowed") and changes nothing. The tree of a PyWorkflow is never
// changed and may be read by any thread through its shared owner.

#include <Python.h>

#include <memory>
#include <string>

#include "korvel/core/workflow.hpp"

namespace korvel_py {

struct PyWorkflow {
  std::string workflow_id;
  std::string definition_hash;
  std::shared_ptr<const korvel_core::WorkflowContinuation> continuation;
};

// The classes (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* flow_builder_type();
PyObject* workflow_type();

// The values of a PyWorkflow instance (the object must be one).
const PyWorkflow& workflow_values(PyObject* workflow);

// For the test-support module: share the classes of an imported `_korvel`.
void adopt_builder_types(PyObject* flow_builder, PyObject* workflow);

}  // namespace korvel_py
