#pragma once

// Interpreter-lock scopes and the deferred-release queue.
//
// Rules the rest of the module follows:
//   * Python objects are touched only inside a scope that holds the lock.
//   * Arguments are copied into C++ values before the lock is released (`without_gil`), and the
//     results are turned into Python objects after it has been taken back.
//   * A reference dropped on a thread that does not hold the lock is queued here and given back
//     by the next thread that enters one of these scopes, or by the interpreter's own pending-call
//     hook on the main thread, whichever comes first.

#include <Python.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvel_py::python {

// Gives back every queued reference. Requires the interpreter lock; cheap when nothing is queued.
void drain_deferred_releases();

// The number of references waiting in the queue (for tests and diagnostics).
std::size_t deferred_release_count();

// Queues one reference for release by a thread that holds the lock. Never fails; allocation
// failure while queueing leaks the reference rather than touching it without the lock.
void defer_release(PyObject* object);

// Holds the interpreter lock for the current thread for the lifetime of the scope, nesting
// correctly when the thread already holds it (PyGILState_Ensure / PyGILState_Release).
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) { drain_deferred_releases(); }
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

  // An acquisition that may refuse: empty when the interpreter is not initialised or is shutting
  // down, where taking the lock would end the calling thread instead of returning.
  static std::optional<GilAcquire> try_acquire() {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return std::nullopt;
    return std::optional<GilAcquire>(std::in_place);
  }

 private:
  PyGILState_STATE state_;
};

// Runs `fn` with the interpreter lock released and takes the lock back afterwards, also when `fn`
// unwinds. The caller must hold the lock. `fn` must not touch any Python object.
//
// Taking the lock back is deliberately not done in a destructor: during interpreter shutdown
// CPython ends a thread that asks for the lock by unwinding it, and that unwinding must be able to
// leave through this frame.
template <class Fn>
auto without_gil(Fn&& fn) -> std::invoke_result_t<Fn&> {
  PyThreadState* saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    try {
      fn();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    drain_deferred_releases();
  } else {
    std::optional<std::invoke_result_t<Fn&>> result;
    try {
      result.emplace(fn());
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    drain_deferred_releases();
    return std::move(*result);
  }
}

}  // namespace korvel_py::python
