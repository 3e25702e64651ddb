#pragma once

// The in-process engine class.
//
//   engine = PyWorkflowEngine()
//   output = engine.run(workflow, input, {"a": fn_a, "b": fn_b})
//
// `run` walks the workflow's definition on the calling thread with the runtime's synchronous
// executor, with no store and nothing left behind: tasks are called in order through
// `execute_python_task` (holding the interpreter lock), failed tasks are retried only under their
// node's retry policy, delays and retry waits sleep the calling thread, and a signal wait fails
// the run. While it sleeps the interpreter lock is released, so other Python threads keep running;
// it is taken back before the next task. Every failure of the walk raises TaskError with the
// runtime's text; a failed task's text carries the exception and its printed traceback.
//
// The engine keeps no state: runs on several threads, and runs nested inside a task, are
// independent.

#include <Python.h>

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* workflow_engine_type();

}  // namespace korvel_py
