#include "durable_engine/durable_engine.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "backend/in_memory_backend.hpp"
#include "builder.hpp"
#include "codec.hpp"
#include "exceptions/exceptions.hpp"
#include "korvel/core/time.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/helpers/blocking_driver.hpp"
#include "korvel/runtime/lifecycle.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "status.hpp"
#include "task_executor.hpp"
#include "text.hpp"

namespace korvel_py {
namespace {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_persistence::BackendResult;
using korvel_runtime::JoinError;
using korvel_runtime::RunOutcome;
using korvel_runtime::RuntimeError;
using korvel_runtime::RuntimeResult;
using python::Args;
using python::Ref;

// ---- the engine's value --------------------------------------------------------------------

// The store of an engine, by kind. The engine addresses the held store itself (never through a
// forwarding store), so each kind's own operations run, its one-step check_and_cancel,
// check_and_pause and unpause included. The PostgreSQL store joins as a second alternative.
using EngineStore = std::variant<std::shared_ptr<const korvel_persistence::InMemoryBackend>>;

// The store as the runtime sees it: every kind implements the whole contract.
using SharedStore = std::shared_ptr<const korvel_persistence::Backend>;

SharedStore shared_store(const EngineStore& backend) {
  return std::visit([](const auto& store) -> SharedStore { return store; }, backend);
}

// The engine's runtime. The context is never run directly: only the driver runs it, on the thread
// that holds the driver's lease (one at a time), and only while some call is blocked on it. The
// driver is declared last so that it goes first.
struct EngineRuntime {
  asio::io_context context;
  korvel_runtime::helpers::BlockingDriver driver{context};
};

struct DurableEngine {
  EngineStore backend;
  std::unique_ptr<EngineRuntime> runtime;  // never null; boxed since neither part can move
};

python::ProcessWideObject durable_engine_class;

DurableEngine& engine_of(PyObject* self) { return python::unbox<DurableEngine>(self); }

// ---- blocking on the runtime ---------------------------------------------------------------

// A task runs inside a handler of the runtime that drives it. A blocking call made from there
// would wait for work that only this very thread can run, so it is refused before anything is
// read or written. Returns true with RuntimeError set when the call must not go on.
bool refuse_nested_call(const char* method) {
  if (!korvel_runtime::helpers::is_driving_runtime()) return false;
  python::raise(PyExc_RuntimeError,
                format("PyDurableEngine.{}() cannot be called from inside a running workflow "
                       "task: this thread is already driving a runtime",
                       method));
  return true;
}

// Runs `op` on the engine's runtime. The interpreter lock stays with the calling thread while the
// runtime makes progress and is given up whenever the thread waits (GilReleasedWhileWaiting): for
// the driver's lease, a timer, or a store lock. `op` owns everything it refers to (it may finish
// on another thread that took over the driver's lease) and touches no Python object; tasks take
// the lock themselves, which is then already held or taken back. The in-memory store needs
// nothing bound to the engine's context, so when another thread is driving it (a run in
// progress) the operation runs at once on the calling thread instead of queueing behind that run:
// a pause or a signal from a second thread reaches the store while the run's task executes.
template <class T>
std::expected<T, JoinError> block_on(DurableEngine& engine, asio::awaitable<T> op) {
  python::GilReleasedWhileWaiting waits;
  return engine.runtime->driver.block_on_or_run_aside(std::move(op));
}

// A coroutine that ends by an exception (only an allocation failure can get that far) is a failure
// of the runtime, reported like the runtime's own errors.
std::nullptr_t raise_join_error(JoinError error) {
  return raise_workflow_error(RuntimeError::join(std::move(error)).message());
}

// The end of a run or resume as a status object, or WorkflowError with the runtime's text.
PyObject* finish_block(std::expected<RuntimeResult<RunOutcome>, JoinError> done) {
  if (!done) return raise_join_error(std::move(done.error()));
  if (!*done) return raise_workflow_error(done->error().message());
  RunOutcome& outcome = **done;
  Ref status = PyWorkflowStatus::from(std::move(outcome.status));
  if (!status) return nullptr;
  if (outcome.output) {
    auto value = decode_to_pyobject(*outcome.output);
    if (!value) {
      std::move(value.error()).restore();
      return nullptr;  // the status is dropped; the store keeps the outcome
    }
    PyWorkflowStatus::set_output(status.get(), std::move(*value));
  }
  return status.release();
}

// The end of a store request: None, or BackendError with the store's text.
template <class T>
PyObject* finish_request(std::expected<BackendResult<T>, JoinError> done) {
  if (!done) return raise_join_error(std::move(done.error()));
  if (!*done) {
    backend_err_to_py(std::move(done->error())).restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The store requests as coroutines that own their arguments (block_on spawns them). The results
// are named before being returned: g++ 12 mishandles `co_return co_await`.
asio::awaitable<BackendResult<void>> store_request(SharedStore store, std::string instance_id,
                                                   SignalKind kind, SignalRequest request) {
  auto stored = co_await store->store_signal(instance_id, kind, std::move(request));
  co_return stored;
}

asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> unpause_request(
    SharedStore store, std::string instance_id) {
  auto unpaused = co_await store->unpause(instance_id);
  co_return unpaused;
}

asio::awaitable<BackendResult<void>> event_request(SharedStore store, std::string instance_id,
                                                   std::string signal_name, Bytes payload) {
  auto sent = co_await store->send_event(instance_id, signal_name, std::move(payload));
  co_return sent;
}

// ---- run and resume ------------------------------------------------------------------------

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

template <auto Method>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

// What a run or resume shares with its block: all C++ values, collected under the lock.
struct BlockItems {
  std::string definition_hash;
  std::shared_ptr<const korvel_core::WorkflowContinuation> root;
  korvel_runtime::SharedTaskExecutor executor;
  SharedStore store;
};

// The executor holds one reference to the registry. The caller keeps its share of the executor
// until the lock is back, so the last reference is always given back under the lock.
BlockItems collect_items(const DurableEngine& engine, PyObject* workflow, PyObject* registry) {
  const PyWorkflow& values = workflow_values(workflow);
  return BlockItems{values.definition_hash, values.continuation,
                    std::make_shared<const korvel_runtime::TaskExecutorFn>(
                        make_task_executor(Ref::borrow(registry))),
                    shared_store(engine.backend)};
}

constexpr const char* kRunParameters[] = {"workflow", "instance_id", "input", "task_registry"};
const python::Signature kRunSignature{"PyDurableEngine.run", kRunParameters, 4};

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* workflow_class = workflow_type();
    if (workflow_class == nullptr) return nullptr;
    Args a{kRunSignature, args, nargs, kwnames};
    PyObject* workflow = a.instance(0, python::as_type(workflow_class));
    std::string instance_id = a.str(1);
    PyObject* input_object = a.any(2);
    PyObject* registry = a.dict(3);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("run")) return nullptr;

    auto input = encode_pyobject(input_object);
    if (!input) {
      std::move(input.error()).restore();
      return nullptr;
    }
    DurableEngine& engine = engine_of(self);
    BlockItems items = collect_items(engine, workflow, registry);
    std::string first_task_id(items.root->first_task_id());
    auto done = block_on(
        engine, korvel_runtime::run_block(std::move(instance_id), std::move(items.definition_hash),
                                          std::move(first_task_id), std::move(*input), items.root,
                                          items.executor, items.store));
    return finish_block(std::move(done));
  });
}

constexpr const char* kResumeParameters[] = {"workflow", "instance_id", "task_registry"};
const python::Signature kResumeSignature{"PyDurableEngine.resume", kResumeParameters, 3};

PyObject* resume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* workflow_class = workflow_type();
    if (workflow_class == nullptr) return nullptr;
    Args a{kResumeSignature, args, nargs, kwnames};
    PyObject* workflow = a.instance(0, python::as_type(workflow_class));
    std::string instance_id = a.str(1);
    PyObject* registry = a.dict(2);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("resume")) return nullptr;

    DurableEngine& engine = engine_of(self);
    BlockItems items = collect_items(engine, workflow, registry);
    auto done = block_on(engine, korvel_runtime::resume_block(
                                     std::move(instance_id), std::move(items.definition_hash),
                                     items.root, items.executor, items.store));
    return finish_block(std::move(done));
  });
}

// ---- control requests ----------------------------------------------------------------------

constexpr const char* kPauseParameters[] = {"instance_id", "reason", "paused_by"};
const python::Signature kPauseSignature{"PyDurableEngine.pause", kPauseParameters, 1};
constexpr const char* kCancelParameters[] = {"instance_id", "reason", "cancelled_by"};
const python::Signature kCancelSignature{"PyDurableEngine.cancel", kCancelParameters, 1};

// `pause` and `cancel`: store a request of `kind` that the next check of the instance applies.
template <SignalKind kKind>
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    constexpr bool kPause = kKind == SignalKind::Pause;
    Args a{kPause ? kPauseSignature : kCancelSignature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    std::optional<std::string> reason = a.optional_str(1);
    std::optional<std::string> requested_by = a.optional_str(2);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call(kPause ? "pause" : "cancel")) return nullptr;

    DurableEngine& engine = engine_of(self);
    SignalRequest signal{std::move(reason), std::move(requested_by), korvel_core::now()};
    return finish_request(
        block_on(engine, store_request(shared_store(engine.backend), std::move(instance_id), kKind,
                                       std::move(signal))));
  });
}

constexpr const char* kUnpauseParameters[] = {"instance_id"};
const python::Signature kUnpauseSignature{"PyDurableEngine.unpause", kUnpauseParameters, 1};

PyObject* unpause(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kUnpauseSignature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("unpause")) return nullptr;

    DurableEngine& engine = engine_of(self);
    // The unpaused snapshot that the store returns is of no use here and is dropped.
    return finish_request(
        block_on(engine, unpause_request(shared_store(engine.backend), std::move(instance_id))));
  });
}

constexpr const char* kSignalParameters[] = {"instance_id", "signal_name", "payload"};
const python::Signature kSignalSignature{"PyDurableEngine.send_signal", kSignalParameters, 3};

PyObject* send_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kSignalSignature, args, nargs, kwnames};
    std::string instance_id = a.str(0);
    std::string signal_name = a.str(1);
    PyObject* payload_object = a.any(2);
    if (!a.ok()) return nullptr;
    if (refuse_nested_call("send_signal")) return nullptr;

    auto payload = encode_pyobject(payload_object);
    if (!payload) {
      std::move(payload.error()).restore();
      return nullptr;
    }
    DurableEngine& engine = engine_of(self);
    return finish_request(
        block_on(engine, event_request(shared_store(engine.backend), std::move(instance_id),
                                       std::move(signal_name), std::move(*payload))));
  });
}

// ---- construction --------------------------------------------------------------------------

// The store of a store object; none when `object` is no store object, or (with the exception set)
// when a store class could not be created.
std::optional<EngineStore> engine_store_of(PyObject* object) {
  if (auto in_memory = in_memory_store_of(object)) return EngineStore{std::move(in_memory)};
  return std::nullopt;
}

// A new runtime, or null with RuntimeError (the system's text) when the context cannot be made
// (for instance when no descriptor is left for its reactor).
std::unique_ptr<EngineRuntime> make_runtime() {
  try {
    return std::make_unique<EngineRuntime>();
  } catch (const std::system_error& error) {
    python::raise(PyExc_RuntimeError, error.code().message());
    return nullptr;
  }
}

constexpr const char* kNewParameters[] = {"backend"};
const python::Signature kNewSignature{"PyDurableEngine", kNewParameters, 1};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    PyObject* backend_object = a.any(0);
    if (!a.ok()) return nullptr;
    std::optional<EngineStore> store = engine_store_of(backend_object);
    if (!store) {
      if (PyErr_Occurred()) return nullptr;
      return python::raise(PyExc_TypeError, "backend must be InMemoryBackend or PostgresBackend");
    }
    std::unique_ptr<EngineRuntime> runtime = make_runtime();
    if (!runtime) return nullptr;
    return python::box_new(type, DurableEngine{std::move(*store), std::move(runtime)}).release();
  });
}

PyObject* engine_repr(PyObject*) { return PyUnicode_FromString("DurableEngine(...)"); }

PyMethodDef engine_methods[] = {
    {"run", as_cfunction<run>(), kMethodFlags,
     "run($self, workflow, instance_id, input, task_registry)\n--\n\n"
     "Run a workflow to completion with checkpointing."},
    {"resume", as_cfunction<resume>(), kMethodFlags,
     "resume($self, workflow, instance_id, task_registry)\n--\n\n"
     "Resume a workflow from a saved checkpoint."},
    {"pause", as_cfunction<request<SignalKind::Pause>>(), kMethodFlags,
     "pause($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a running workflow."},
    {"cancel", as_cfunction<request<SignalKind::Cancel>>(), kMethodFlags,
     "cancel($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a running workflow."},
    {"unpause", as_cfunction<unpause>(), kMethodFlags,
     "unpause($self, instance_id)\n--\n\n"
     "Unpause a paused workflow so it can be resumed."},
    {"send_signal", as_cfunction<send_signal>(), kMethodFlags,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal (event) to a workflow instance.\n\n"
     "The payload is buffered per instance id and signal name in first-in, first-out order.\n"
     "The next time the workflow resumes and reaches the matching signal wait, it consumes\n"
     "the oldest buffered event."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(python::box_dealloc<DurableEngine>)},
    {Py_tp_methods, engine_methods},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_doc,
     const_cast<char*>("PyDurableEngine(backend)\n--\n\n"
                       "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
                       "The Korvel native checkpointing runtime persists workflow state after "
                       "each task.\n"
                       "Python provides task implementations via a callback dictionary.\n\n"
                       "Accepts either `InMemoryBackend` or `PostgresBackend`.")},
    {0, nullptr},
};

PyType_Spec engine_spec = {"builtins.PyDurableEngine",
                           static_cast<int>(sizeof(python::PyBox<DurableEngine>)), 0,
                           python::kClassFlags, engine_slots};

}  // namespace

PyObject* durable_engine_type() {
  return durable_engine_class.get_or_create([] { return python::make_class(engine_spec); });
}

}  // namespace korvel_py
