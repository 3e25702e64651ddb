#include "worker/worker_handle.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "codec.hpp"
#include "exceptions/exceptions.hpp"
#include "korvel/persistence/backend.hpp"
#include "process_bound.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "runtime.hpp"
#include "store_requests.hpp"

namespace korvel_py {
namespace {

using korvel_core::SignalKind;
using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;
using python::Args;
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
  std::thread::id thread_id;
  std::unique_ptr<ThreadSlot> slot;  // boxed: a mutex cannot move
  MadeInProcess made_in;
};

python::ProcessWideObject worker_handle_class;

WorkerHandleValue& handle_of(PyObject* self) { return python::unbox<WorkerHandleValue>(self); }

constexpr const char* kRuntimeGone = "Worker runtime shut down before operation completed";

// Runs one store request on the worker's runtime, with the interpreter lock released while it
// waits for the reply: None, or BackendError with the store's text. The runtime gone, before or
// while the request waited to run, is the error kRuntimeGone.
PyObject* run_on_worker(PyObject* self, WorkerRuntime::Request request) {
  std::shared_ptr<WorkerRuntime> runtime = handle_of(self).runtime;
  auto done = python::without_gil([&]() -> BackendResult<void> {
    if (auto answer = runtime->spawn(std::move(request))) {
      try {
        return answer->get();
      } catch (const std::future_error&) {
        // The request was dropped unrun with the runtime.
      }
    }
    return std::unexpected(BackendError::backend(kRuntimeGone));
  });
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

constexpr const char* kCancelParameters[] = {"instance_id", "reason", "cancelled_by"};
const python::Signature kCancelSignature{"PyWorkerHandle.cancel_workflow", kCancelParameters, 1};
constexpr const char* kPauseParameters[] = {"instance_id", "reason", "paused_by"};
const python::Signature kPauseSignature{"PyWorkerHandle.pause_workflow", kPauseParameters, 1};

// `cancel_workflow` and `pause_workflow`: a pending request of `kind`, applied at the instance's
// next check.
template <SignalKind kKind>
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    constexpr bool kPause = kKind == SignalKind::Pause;
    const python::Signature& signature = kPause ? kPauseSignature : kCancelSignature;
    Args a{signature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    std::optional<std::string> reason = a.optional_str(1);
    std::optional<std::string> requested_by = a.optional_str(2);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call(kPause ? "PyWorkerHandle.pause_workflow()"
                                  : "PyWorkerHandle.cancel_workflow()")) {
      return nullptr;
    }
    return run_on_worker(
        self, [instance_id = std::move(instance_id), reason = std::move(reason),
               requested_by = std::move(requested_by)](WorkerRuntime::Store store) {
          return store_request(std::move(store), instance_id, kKind, reason, requested_by);
        });
  });
}

constexpr const char* kUnpauseParameters[] = {"instance_id"};
const python::Signature kUnpauseSignature{"PyWorkerHandle.unpause_workflow", kUnpauseParameters, 1};

PyObject* unpause_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kUnpauseSignature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("PyWorkerHandle.unpause_workflow()")) return nullptr;
    return run_on_worker(self, [instance_id = std::move(instance_id)](WorkerRuntime::Store store) {
      return unpause_request(std::move(store), instance_id);
    });
  });
}

constexpr const char* kSignalParameters[] = {"instance_id", "signal_name", "payload"};
const python::Signature kSignalSignature{"PyWorkerHandle.send_signal", kSignalParameters, 3};

PyObject* send_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kSignalSignature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    std::string signal_name = a.str(1);
    PyObject* payload_object = a.any(2);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("PyWorkerHandle.send_signal()")) return nullptr;
    auto payload = encode_pyobject(payload_object);
    if (!payload) {
      std::move(payload.error()).restore();
      return nullptr;
    }
    return run_on_worker(
        self, [instance_id = std::move(instance_id), signal_name = std::move(signal_name),
               payload = std::move(*payload)](WorkerRuntime::Store store) {
          return event_request(std::move(store), instance_id, signal_name, payload);
        });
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
    const bool own_thread = std::this_thread::get_id() == handle.thread_id;
    // Another runtime's thread (a coroutine task's helper, say) could be the one the worker
    // thread waits for.
    if (!own_thread && refuse_nested_call("PyWorkerHandle.join()")) return nullptr;
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(handle.slot->mu);
      thread.swap(handle.slot->thread);
    }
    if (!thread) Py_RETURN_NONE;
    if (own_thread) {
      // Joining itself fails at once (the thread would wait for itself); it runs on, detached.
      std::string reason;
      try {
        thread->join();
      } catch (const std::system_error& error) {
        reason = error.code().message();
      }
      if (thread->joinable()) thread->detach();
      return python::raise(PyExc_RuntimeError, "failed to join thread: " + reason);
    }
    python::without_gil([&] { thread->join(); });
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
    {"cancel_workflow", as_cfunction<request<SignalKind::Cancel>>(), kMethodFlags,
     "cancel_workflow($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a workflow.\n\n"
     "Stores a cancel signal in the backend. The worker picks it up\n"
     "at the next task boundary."},
    {"pause_workflow", as_cfunction<request<SignalKind::Pause>>(), kMethodFlags,
     "pause_workflow($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a workflow."},
    {"unpause_workflow", as_cfunction<unpause_workflow>(), kMethodFlags,
     "unpause_workflow($self, instance_id)\n--\n\nUnpause a paused workflow."},
    {"send_signal", as_cfunction<send_signal>(), kMethodFlags,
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
  const std::thread::id thread_id = thread.get_id();
  slot->thread.emplace(std::move(thread));
  PyObject* type = worker_handle_type();
  if (type == nullptr) return {};  // the slot detaches the thread
  return python::box_new(python::as_type(type),
                         WorkerHandleValue{std::move(started.handle), std::move(started.runtime),
                                           std::move(outcome), thread_id, std::move(slot), {}});
}

}  // namespace korvel_py
