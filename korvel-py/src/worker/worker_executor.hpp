#pragma once

// The task executor of a started worker: the runtime's view of the task registries given to
// `PyWorker.start`.
//
// The registries are held by strong references in one shared, immutable list; copies of the
// executor share it without touching a reference count of Python's, and the last copy gives the
// references back through the deferred-release queue when it goes on the worker thread. An attempt
// does all its work when it is first resumed and never suspends: it enters Python (PythonEntry),
// takes the interpreter lock, finds the first registry in list order that holds the task id (a
// plain dictionary lookup; a registry whose lookup raises is passed over), runs the task with
// `execute_python_task`, and gives the lock back. The definition a task belongs to plays no part.
//
// Failures: a Python exception is the text "<qualified type name>: <str(exception)>" without
// traceback; an id that no registry holds is "Task '<id>' not found in any workflow registry".
// When the interpreter is exiting (or no longer running) the attempt asks for no lock and fails
// as TaskFailure::executor_gone, which the worker leaves unsettled.
//
// A task that calls fork() comes back to its attempt in the child as well. The executor knows the
// process that started the worker; in any other one the attempt hands nothing back: the child
// ends there, with the status a script gets when the task's outcome reaches its top level.

#include <vector>

#include "korvel/runtime/task_executor.hpp"
#include "python/ref.hpp"

namespace korvel_py {

// Takes over `registries`, references to dicts (or subclasses) from task id to callable.
korvel_runtime::TaskExecutorFn make_worker_task_executor(std::vector<python::Ref> registries);

}  // namespace korvel_py
