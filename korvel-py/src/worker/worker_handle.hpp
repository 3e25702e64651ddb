#pragma once

// The worker handle class: controls a worker started by `PyWorker.start`, which alone makes it.
//
//   handle = worker.start([(workflow, tasks)])
//   handle.pause_workflow("order-7", reason="audit")   # a request, applied at the next check
//   handle.send_signal("order-7", "approve", {"by": "ops"})
//   handle.shutdown()                                   # never blocks
//   handle.join()                                       # waits for the worker thread
//
// The four storage methods never touch the store from the calling thread: each runs as an
// operation spawned on the worker's own runtime, against the worker's store, and the caller waits
// for its reply with the interpreter lock released (the worker thread may need the lock to finish
// the task it runs first). Once the worker's runtime is gone they raise BackendError "Backend
// error: Worker runtime shut down before operation completed". A storage error raises BackendError
// with the store's text. A call made from a thread that drives a runtime (from inside a task of
// this worker, whose thread would wait for itself) raises RuntimeError before anything is done.
//
// `join` waits for the worker thread to end; only the first call waits, every later one returns
// None at once. Dropping the handle neither stops nor joins the worker: its thread runs on,
// detached, until its loop ends.

#include <Python.h>

#include <memory>
#include <thread>

#include "korvel/runtime/worker.hpp"
#include "python/ref.hpp"
#include "worker/worker_thread.hpp"

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* worker_handle_type();

// A new handle for a worker thread that has started, taking the thread over, or an empty Ref
// with the exception set (the thread is then detached). Requires the lock.
python::Ref make_worker_handle(Started started, std::thread thread,
                               std::shared_ptr<ThreadOutcome> outcome);

}  // namespace korvel_py
