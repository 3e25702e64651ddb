#pragma once

// What stops a blocking call from outside the workflow it runs: Ctrl-C, or a task that ends the
// program (KeyboardInterrupt, SystemExit).
//
// Such an exception is the program's business, not the workflow's: the call keeps the exception
// object (`Interruption`), lets the runtime unwind without storing anything more, and then raises
// that same object again as its own exception. Where the call waits (a timer, a connection,
// another thread), its waits run through `InterruptibleWaits`, which asks the interpreter at least
// every korvel_core::kInterruptCheckInterval whether a signal is pending and runs its Python
// handler (on the main thread; signals reach no other): an exception the handler raises, by
// default KeyboardInterrupt for SIGINT, is kept and gives the wait up, as Python's own waits
// answer Ctrl-C.

#include <Python.h>

#include <mutex>
#include <optional>

#include "korvel/core/waiting.hpp"
#include "python/errors.hpp"

namespace korvel_py::python {

// The exception that interrupted one blocking call. Thread safe; the first one kept wins.
class Interruption {
 public:
  // True for the exceptions that stop the program rather than a task: KeyboardInterrupt and
  // SystemExit, subclasses included. Requires the interpreter lock.
  static bool stops_program(const PyErrValue& error);

  void keep(PyErrValue error);

  // Runs the handlers of pending signals (taking the interpreter lock for it when the calling
  // thread does not hold it); true when one raised, its exception then kept. False when the
  // interpreter is shutting down.
  bool check_signals();

  // Sets the kept exception as the calling thread's error: true when there was one (return
  // NULL to the interpreter then). Requires the interpreter lock.
  bool raise_kept();

 private:
  std::mutex mu_;
  std::optional<PyErrValue> error_;
};

// Installs itself as the calling thread's wait handler for its scope (korvel/core/waiting.hpp).
// Waits are given up as soon as a pending signal's handler raises; `interruption` keeps what it
// raised. With GilDuringWaits::Release the interpreter lock, when held, is given up for each wait
// and taken back afterwards (so a thread that keeps it while it works gives it up exactly while
// it has to wait); with Keep, waits run as they are.
class InterruptibleWaits final : public korvel_core::WaitHandler {
 public:
  enum class GilDuringWaits { Release, Keep };

  InterruptibleWaits(Interruption& interruption, GilDuringWaits gil)
      : interruption_(interruption), gil_(gil), scope_(*this) {}

  void run_wait(void (*wait)(void*), void* arg) override;
  bool interrupted() override { return interruption_.check_signals(); }

 private:
  Interruption& interruption_;
  GilDuringWaits gil_;
  korvel_core::ScopedWaitHandler scope_;
};

}  // namespace korvel_py::python
