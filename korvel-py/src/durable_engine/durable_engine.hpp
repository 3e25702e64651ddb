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
// Construction: from a PyInMemoryBackend the engine shares that object's store; from a
// PyPostgresBackend it connects anew from the object's URL, on the engine's own runtime and with a
// pool of its own (version check and migrations included), blocking with the interpreter lock held
// and raising the built-in RuntimeError with the storage error's text when that fails.
//
// Threads: the engine owns one asio::io_context that runs only inside its blocking methods, on
// the calling thread, through a blocking driver. Each blocking method copies its arguments, then
// releases the interpreter lock for as long as it waits; tasks take the lock back for each call.
// Several Python threads may use one engine at once. A call that finds the runtime free drives it
// itself. A call that finds it held by another thread (a run in progress, whose task may block
// for any length of time, or may even wait for the calling thread) does not wait: it runs at once
// on a private runtime of the calling thread, directly on the in-memory store, or over a
// short-lived store of its own on the same PostgreSQL database (the engine's pool is bound to the
// engine's runtime). A blocking method called on a thread that already drives a runtime (a task
// calling back into an engine) raises RuntimeError before it reads or writes anything.

#include <Python.h>

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* durable_engine_type();

}  // namespace korvel_py
