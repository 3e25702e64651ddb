#pragma once

// Calling Python task bodies.
//
// A task body is a Python callable registered under the task's id in a task registry dictionary.
// `execute_python_task` is the single path through which every engine calls one: look it up,
// decode the input, call it with the decoded value, run a returned awaitable to its end, encode
// the result. Coroutines run under `asyncio.run` when no event loop runs on the calling thread,
// and otherwise on a new thread with a new event loop through `_run_coro_in_thread`, which is
// (re)defined in the namespace of `__main__` for every such task (from source compiled once per
// process); the thread is joined, with the interpreter lock released, before the call returns.

#include <Python.h>

#include <expected>
#include <string>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "python/errors.hpp"
#include "python/ref.hpp"

namespace korvel_py {

// Requires the interpreter lock. `registry` is a dict (or subclass) from task id to callable; it
// is read with the plain dictionary lookup, so a subclass's __missing__ or __getitem__ is never
// asked. A missing id gives KeyError "Task '{id}' not found" without decoding the input (and sets
// `*missing` when given). Every other failure is the Python exception that stopped the call,
// unchanged, with no exception left set on the thread.
std::expected<korvel_core::Bytes, python::PyErrValue> execute_python_task(
    std::string_view task_id, const korvel_core::Bytes& input, PyObject* registry,
    bool* missing = nullptr);

// namespace["_run_coro_in_thread"] through the generic item access (a new reference), or the
// exception the lookup raised (KeyError for a namespace without the key). Requires the lock.
std::expected<python::Ref, python::PyErrValue> lookup_coro_runner(PyObject* namespace_);

// The text that a failed task leaves behind: the qualified name of the exception's type (no
// module), ": " and str() of the exception (": <exception str() failed>" when str() raises),
// with characters UTF-8 cannot carry replaced by U+FFFD. With `with_traceback`, two line feeds and
// the printed traceback follow when the exception has one and it can be printed. Requires the
// lock; never fails and leaves no exception set.
std::string task_failure_text(const python::PyErrValue& error, bool with_traceback);

}  // namespace korvel_py
