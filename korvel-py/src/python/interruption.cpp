/*
 * Stores the first interrupting exception under a mutex for a later raise, and runs each wait with
 * or without the interpreter lock.
 */
#include "python/interruption.hpp"

#include <utility>

#include "python/gil.hpp"

namespace korvel_py::python {

bool Interruption::stops_program(const PyErrValue& error) {
  return error.is_instance_of(PyExc_KeyboardInterrupt) || error.is_instance_of(PyExc_SystemExit);
}

void Interruption::keep(PyErrValue error) {
  std::lock_guard lock(mu_);
  if (!error_) error_.emplace(std::move(error));
}

bool Interruption::check_signals() {
  auto gil = GilAcquire::try_acquire();  // nested, and free, when the thread holds it
  if (!gil) return false;
  if (PyErr_CheckSignals() == 0) return false;
  keep(PyErrValue::fetch());
  return true;
}

bool Interruption::raise_kept() {
  std::optional<PyErrValue> error;
  {
    std::lock_guard lock(mu_);
    // Swapping under the mutex empties the slot, so the exception is raised once and a later call
    // returns false.
    error.swap(error_);
  }
  if (!error) return false;
  std::move(*error).restore();
  return true;
}

void InterruptibleWaits::run_wait(void (*wait)(void*), void* arg) {
  // A thread without the lock runs the wait directly, since without_gil requires the lock to be
  // held.
  if (gil_ == GilDuringWaits::Keep || !gil_held()) {
    wait(arg);
    return;
  }
  without_gil([&] { wait(arg); });
}

}  // namespace korvel_py::python
