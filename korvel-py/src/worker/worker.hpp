#pragma once

// The worker class: runs pooled workers on threads of their own.
//
//   worker = PyWorker("w1", PyInMemoryBackend(), poll_interval_secs=0.5)
//   handle = worker.start([(orders, {"fetch": fetch, "ship": ship})])
//   ...
//   handle.shutdown(); handle.join()
//
// The constructor only records the settings: the worker id, the store (the in-memory store
// object's own store, shared; or the URL of a PostgreSQL store object, from which every started
// worker opens a pool of its own), the poll interval and the claim lifetime. Intervals are refused
// with ValueError unless finite, above zero and at most kMaxIntervalSecs, and unless their
// duration comes out above zero (a claim lifetime's half too, since the claim keeper runs at it).
//
// `start` reads the (workflow, task registry) pairs, then starts one more worker thread (see
// worker_thread.hpp) and waits, keeping the interpreter lock, until the thread hands back its
// handle; it returns a PyWorkerHandle. Each call starts an independent worker, also with the same
// worker id. The wait answers Ctrl-C within about 100 ms, also while the thread connects (which
// can last up to the 30 s connect limit, or as long as another session holds the migration
// lock). A start that fails or is interrupted leaves no worker running: the thread's connect is
// cancelled, or its loop ends before its first poll. After `start` has returned nothing the
// worker does reaches Python as an exception: a task's failure is settled into its instance.

#include <Python.h>

#include "intervals.hpp"

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* worker_type();

}  // namespace korvel_py
