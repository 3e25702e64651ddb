#include "worker/worker_handle.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "korvel/persistence/backend.hpp"
#include "process_bound.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/interruption.hpp"
#include "runtime.hpp"
#include "store_requests.hpp"

namespace korvel_py {
namespace {

using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;
using python::Ref;

// The worker thread's join handle, taken out by the first join. A thread still in the slot when
// the handle object goes is detached: it runs on until its loop ends.
struct ThreadSlot {
  std::mutex mu;
  std::optional<std::thread> thread;

  ~ThreadSlot() {
    if (thread && thread->joinable()) thread->detach();
  }
};

struct WorkerHandleValue {
  static constexpr const char* kClassName = "PyWorkerHandle";
  korvel_runtime::WorkerHandle worker;
  std::shared_ptr<WorkerRuntime> runtime;
  std::shared_ptr<ThreadOutcome> outcome;
  std::unique_ptr<ThreadSlot> slot;  // boxed: a mutex cannot move
  MadeInProcess made_in;
};

python::ProcessWideObject worker_handle_class;

WorkerHandleValue& handle_of(PyObject* self) { return python::unbox<WorkerHandleValue>(self); }

constexpr const char* kRuntimeGone = "Worker runtime shut down before operation completed";

// Runs one store request on the worker's runtime, with the interpreter lock released while it
// waits for the reply: None, or BackendError with the store's text. The runtime gone, before or
// while the request waited to run, is the error kRuntimeGone. The wait answers Ctrl-C (the
// request itself, already handed to the worker, still runs).
PyObject* run_on_worker(PyObject* self, WorkerRuntime::Request request) {
  std::shared_ptr<WorkerRuntime> runtime = handle_of(self).runtime;
  std::optional<std::future<WorkerRuntime::Reply>> answer = runtime->spawn(std::move(request));
  python::Interruption interruption;
  if (answer) {
    python::InterruptibleWaits waits(interruption,
                                     python::InterruptibleWaits::GilDuringWaits::Release);
    (void)korvel_core::wait_in_stretches([&] {
      return answer->wait_for(korvel_core::kInterruptCheckInterval) == std::future_status::ready;
    });
  }
  if (interruption.raise_kept()) return nullptr;
  BackendResult<void> done = std::unexpected(BackendError::backend(kRuntimeGone));
  if (answer) {
    try {
      done = answer->get();
    } catch (const std::future_error&) {
      // The request was dropped unrun with the runtime.
    }
  }
  if (!done) {
    backend_err_to_py(std::move(done.error())).restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// Every method refuses first in a process other than the handle's (see process_bound.hpp).
template <auto Method>
PyCFunction as_cfunction() {
  return process_bound_method<WorkerHandleValue, Method>();
}

constexpr ControlNames kControlNames{"PyWorkerHandle.pause_workflow",
                                     "PyWorkerHandle.cancel_workflow",
                                     "PyWorkerHandle.unpause_workflow",
                                     "PyWorkerHandle.send_signal"};

// `pause_workflow`, `cancel_workflow`, `unpause_workflow` and `send_signal`: the store request,
// run on the worker's runtime.
template <Control kControl>
PyObject* control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<ControlRequest> request =
        read_control(kControl, kControlNames, args, nargs, kwnames);
    if (!request) return nullptr;
    return run_on_worker(self, std::move(*request));
  });
}

PyObject* shutdown(PyObject* self, PyObject*) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    handle_of(self).worker.shutdown();
    Py_RETURN_NONE;
  });
}

PyObject* join(PyObject* self, PyObject*) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    WorkerHandleValue& handle = handle_of(self);
    const bool own_thread = is_worker_thread(*handle.outcome);
    // Another runtime's thread (a coroutine task's helper, say) could be the one the worker
    // thread waits for.
    if (!own_thread && refuse_nested_call("PyWorkerHandle.join()")) return nullptr;
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(handle.slot->mu);
      thread.swap(handle.slot->thread);
    }
    if (own_thread) {
      // Joining itself fails at once, whether or not another join took the thread's handle
      // first (the thread would wait for itself); it runs on, detached.
      if (thread) thread->detach();
      const auto deadlock = std::make_error_code(std::errc::resource_deadlock_would_occur);
      return python::raise(PyExc_RuntimeError, "failed to join thread: " + deadlock.message());
    }
    if (!thread) Py_RETURN_NONE;
    // The thread's end is waited for in stretches that answer Ctrl-C; an interrupted join puts
    // the thread back, so that a later join still waits for it.
    python::Interruption interruption;
    {
      python::InterruptibleWaits waits(interruption,
                                       python::InterruptibleWaits::GilDuringWaits::Release);
      ThreadOutcome& outcome = *handle.outcome;
      if (!korvel_core::wait_until_ready(outcome.mu, outcome.ended_changed,
                                         [&outcome] { return outcome.ended; })) {
        std::lock_guard lock(handle.slot->mu);
        handle.slot->thread.swap(thread);
      }
    }
    if (interruption.raise_kept()) return nullptr;
    if (thread) python::without_gil([&] { thread->join(); });
    if (handle.outcome->panicked)
      return python::raise(PyExc_RuntimeError, "Worker thread panicked");
    Py_RETURN_NONE;
  });
}

PyObject* handle_repr(PyObject*) { return PyUnicode_FromString("WorkerHandle(...)"); }

PyMethodDef handle_methods[] = {
    {"shutdown", as_cfunction<shutdown>(), METH_NOARGS,
     "shutdown($self)\n--\n\nRequest a graceful shutdown."},
    {"join", as_cfunction<join>(), METH_NOARGS,
     "join($self)\n--\n\n"
     "Wait for the worker to finish. Releases the GIL while waiting.\n\n"
     "This only waits \xe2\x80\x94 call [`shutdown`] first to request a graceful stop."},
    {"cancel_workflow", as_cfunction<control<Control::Cancel>>(), kMethodFlags,
     "cancel_workflow($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a workflow.\n\n"
     "Stores a cancel signal in the backend. The worker picks it up\n"
     "at the next task boundary."},
    {"pause_workflow", as_cfunction<control<Control::Pause>>(), kMethodFlags,
     "pause_workflow($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a workflow."},
    {"unpause_workflow", as_cfunction<control<Control::Unpause>>(), kMethodFlags,
     "unpause_workflow($self, instance_id)\n--\n\n"
     "Unpause a paused workflow.\n\n"
     "Any pending pause request of the workflow is withdrawn as well, so a pause asked for\n"
     "before this call never lands after it; a pending cancel request stays. Of a workflow in\n"
     "progress whose pause request is still pending (its task is running), the pause request\n"
     "is taken back instead. Raises BackendError for any other workflow that is not paused."},
    {"send_signal", as_cfunction<control<Control::SendSignal>>(), kMethodFlags,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal to a workflow."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(process_bound_dealloc<WorkerHandleValue>)},
    {Py_tp_methods, handle_methods},
    {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
    {Py_tp_doc, const_cast<char*>("Handle for controlling a running worker.")},
    {0, nullptr},
};

PyType_Spec handle_spec = {"builtins.PyWorkerHandle",
                           static_cast<int>(sizeof(python::PyBox<WorkerHandleValue>)), 0,
                           python::kNoConstructorFlags, handle_slots};

}  // namespace

PyObject* worker_handle_type() {
  return worker_handle_class.get_or_create([] { return python::make_class(handle_spec); });
}

Ref make_worker_handle(Started started, std::thread thread,
                       std::shared_ptr<ThreadOutcome> outcome) {
  auto slot = std::make_unique<ThreadSlot>();
  slot->thread.emplace(std::move(thread));
  PyObject* type = worker_handle_type();
  if (type == nullptr) return {};  // the slot detaches the thread
  return python::box_new(python::as_type(type),
                         WorkerHandleValue{std::move(started.handle), std::move(started.runtime),
                                           std::move(outcome), std::move(slot), {}});
}

}  // namespace korvel_py
