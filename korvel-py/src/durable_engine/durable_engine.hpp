#pragma once

// The durable engine class.
//
//   engine = PyDurableEngine(PyInMemoryBackend())
//   status = engine.run(workflow, "order-7", {"items": 2}, tasks)   # PyWorkflowStatus
//   engine.send_signal("order-7", "approve", {"by": "ops"})
//   status = engine.resume(workflow, "order-7", tasks)
//   engine.pause("order-7", reason="audit")   # applied at the run's next check
//   engine.unpause("order-7")
//
// `run` starts an instance afresh and walks it with a snapshot after every step; `resume`
// continues a stored instance. Both answer with a status for every end of the walk (a failed task
// or a storage error inside the walk is the status "failed") and raise WorkflowError only for the
// runtime's own failures (a snapshot that cannot be prepared, a definition mismatch, ...).
// `pause`, `cancel`, `unpause` and `send_signal` act on the store only and raise BackendError
// with the store's text. Exceptions of the `json` module (encoding the input or a payload,
// decoding an output) pass unchanged.
//
// Threads: the engine owns one asio::io_context that runs only inside its blocking methods, on
// the calling thread, through a blocking driver. Each blocking method copies its arguments, then
// releases the interpreter lock for as long as it waits; tasks take the lock back for each call.
// Several Python threads may use one engine at once: the thread that holds the driver's lease runs
// every thread's work, so a `pause` from one thread gets through while another thread's `run`
// sleeps in a retry wait. A blocking method called on a thread that already drives a runtime (a
// task calling back into an engine) raises RuntimeError before it reads or writes anything.
//
// The constructor does not block and keeps the interpreter lock throughout.

#include <Python.h>

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* durable_engine_type();

}  // namespace korvel_py
