#pragma once

// The task executor of the durable engine: the runtime's view of a Python task registry.
//
// The executor holds one strong reference to the registry dictionary in a thread-safe,
// reference-counted holder; copying the executor or the holder touches no Python object, and the
// last holder to go gives the reference back under the interpreter lock (or through the
// deferred-release queue). Calling the executor makes an attempt that has not started: it copies
// the task id and takes the input, nothing more. The attempt, when first resumed, takes the
// interpreter lock (nested when the thread already holds it), runs `execute_python_task`, gives
// the lock back and completes without ever suspending. A Python exception becomes the failure
// text "<qualified type name>: <str(exception)>" without traceback; when the lock cannot be taken
// (interpreter not initialised or shutting down) the text is "Failed to acquire Python GIL".
// KeyboardInterrupt and SystemExit stop the program, not the task: the exception is kept in the
// call's Interruption and the attempt reports TaskFailure::interrupted, which ends the walk with
// nothing more stored; the engine call then raises the kept exception.

#include <memory>

#include "korvel/runtime/task_executor.hpp"
#include "python/interruption.hpp"
#include "python/ref.hpp"

namespace korvel_py {

// Takes over `registry`, a reference to a dict (or subclass) from task id to callable.
korvel_runtime::TaskExecutorFn make_task_executor(
    python::Ref registry, std::shared_ptr<python::Interruption> interruption);

}  // namespace korvel_py
