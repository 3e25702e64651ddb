#pragma once

// The control methods that the durable engine and the worker handle both offer (pause, cancel,
// unpause, send_signal), each under names of its class: how a call's arguments are read, and the
// store request that carries it out. Each class runs the request on its own store and turns the
// reply into the call's result.

#include <Python.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "korvel/persistence/backend.hpp"

namespace korvel_py {

using SharedSignalStore = std::shared_ptr<const korvel_persistence::SignalStore>;

enum class Control { Pause, Cancel, Unpause, SendSignal };

// The qualified names under which one class offers the control methods ("PyDurableEngine.pause"),
// shown in argument errors and, followed by "()", in the refusal of a call made from inside a task.
struct ControlNames {
  const char* pause;
  const char* cancel;
  const char* unpause;
  const char* send_signal;
};

// A store request as a coroutine that owns its arguments, so that it may be spawned on another
// thread's runtime or driven by a thread other than the caller:
//  - pause, cancel: stores a pending request of that kind, its time read when the request starts
//    to run; the instance's next check applies it;
//  - unpause: lifts a pause and withdraws any pending pause request (so that of an instance in
//    progress is taken back), through the store's own unpause (the snapshot is dropped); refused
//    otherwise;
//  - send_signal: buffers the signal's payload for the instance.
using ControlRequest =
    std::function<asio::awaitable<korvel_persistence::BackendResult<void>>(SharedSignalStore)>;

// Reads the arguments of a call of `control` (vectorcall form), refuses a call made from a thread
// that drives a runtime, and encodes a signal's payload, in that order; answers the call's store
// request, or none with the Python exception set. Requires the lock.
std::optional<ControlRequest> read_control(Control control, const ControlNames& names,
                                           PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);

}  // namespace korvel_py
