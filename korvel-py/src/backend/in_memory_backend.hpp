#pragma once

// The in-memory store class.
//
//   store = PyInMemoryBackend()
//   engine = PyDurableEngine(store)
//
// An instance owns one InMemoryBackend by shared ownership and nothing else: it has no methods and
// no attributes, and never changes after construction. Every engine and worker made from the same
// object shares that one store, so what one of them writes the others see at once; two objects
// are two unrelated stores. The store lives until the last object, engine or worker sharing it is
// gone. The store does its own locking, so the sharers may use it from any thread.

#include <Python.h>

#include <memory>

#include "korvel/persistence/in_memory.hpp"

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* in_memory_backend_type();

// The store held by `object` (a new share), or null when `object` is not a PyInMemoryBackend.
// Requires the interpreter lock (the class may have to be created); a failure to create the class,
// and an object made in another process (before a fork; RuntimeError), leave the exception set and
// return null.
std::shared_ptr<korvel_persistence::InMemoryBackend> in_memory_store_of(PyObject* object);

// For the test-support module: share the class of an imported `_korvel`.
void adopt_in_memory_backend_type(PyObject* in_memory_backend);

}  // namespace korvel_py
