#include "durable_engine/durable_engine.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/in_memory_backend.hpp"
#include "backend/postgres_backend.hpp"
#include "builder.hpp"
#include "codec.hpp"
#include "exceptions/exceptions.hpp"
#include "intervals.hpp"
#include "korvel/core/overloaded.hpp"
#include "korvel/core/time.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/runtime/claim_keeper.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/lifecycle.hpp"
#include "process_bound.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/interruption.hpp"
#include "python/ref.hpp"
#include "runtime.hpp"
#include "status.hpp"
#include "store_requests.hpp"
#include "task_executor.hpp"

namespace korvel_py {
namespace {

using korvel_core::Bytes;
using korvel_persistence::BackendError;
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
// check_and_pause and unpause included.
using InMemoryStore = std::shared_ptr<const korvel_persistence::InMemoryBackend>;
using PostgresStore = std::shared_ptr<const korvel_postgres::PostgresBackend>;
using EngineStore = std::variant<InMemoryStore, PostgresStore>;

// The store as the runtime sees it: every kind implements the whole contract.
using SharedStore = std::shared_ptr<const korvel_persistence::Backend>;

// What the engine's walks share to hold claims: their holder ids, made of the engine's own random
// id and a count, unique across processes; and the claim keeper that extends the claims while
// their tasks run, made at the first walk (on PostgreSQL it holds a session of its own, which an
// engine that never walks should not open). Shared by every thread that uses the engine.
struct WalkClaimState {
  std::string engine_id;
  std::atomic<std::uint64_t> walks{0};
  std::mutex mu;  // held while the keeper is made
  std::shared_ptr<const korvel_runtime::ClaimKeeper> keeper;  // set once, under mu
  std::atomic<bool> keeper_ready{false};                       // set once keeper is
};

// The runtime is declared first so that it goes last: a PostgreSQL store's pool is bound to the
// runtime's context and must be gone before it.
struct DurableEngine {
  static constexpr const char* kClassName = "PyDurableEngine";
  std::shared_ptr<Runtime> runtime;  // never null
  EngineStore backend;
  korvel_core::Duration claim_ttl;
  std::shared_ptr<WalkClaimState> walk_claims;  // never null
  MadeInProcess made_in;
};

python::ProcessWideObject durable_engine_class;

DurableEngine& engine_of(PyObject* self) { return python::unbox<DurableEngine>(self); }

// ---- blocking on the runtime ---------------------------------------------------------------

// One store operation of a blocking method, for whichever store runs it. It owns copies of
// everything it refers to: it may run on another thread that took over the driver's lease, or
// on a store opened later (see below).
template <class T>
using StoreOp = std::function<asio::awaitable<T>(SharedStore)>;

// A storage error as the failure of an operation's result: the store's own error for a store
// request, wrapped as the runtime's error for a run or resume.
template <class T>
T failure(BackendError error) {
  if constexpr (std::is_same_v<typename T::error_type, RuntimeError>) {
    return std::unexpected(RuntimeError::backend(std::move(error)));
  } else {
    return std::unexpected(std::move(error));
  }
}

// Runs `op` on a PostgreSQL store of its own, opened with the settings of the engine's store on
// the awaiting coroutine's runtime (a private runtime of the calling thread), without a version
// check or migrations (the engine's store did both on the same database). The store and its pool
// close when `op` is done.
template <class T>
asio::awaitable<T> on_short_lived_store(PostgresStore engine_store, StoreOp<T> op) {
  auto opened = co_await engine_store->open_sibling(store_pool_options());
  if (!opened) co_return failure<T>(std::move(opened.error()));
  SharedStore store = std::move(*opened);
  auto result = co_await op(std::move(store));
  co_return result;
}

// Runs `op` on the engine's store and returns with the interpreter lock held; no Python object is
// touched while the lock is away. Every wait of the operation answers Ctrl-C (InterruptibleWaits):
// the handler of a pending signal that raises gives the wait up, the operation is cancelled and
// unwinds without storing anything more, and `interruption` keeps the exception, which the
// caller raises.
//
// On the in-memory store the calling thread keeps the lock while the runtime makes progress and
// gives it up whenever it waits: for a timer, a store lock. Tasks take the lock themselves, which
// is then already held. Giving it up around the whole operation instead would make every task
// take it back, and with several threads running engines those handoffs, one per task, would set
// the pace. On the PostgreSQL store,
// whose operations wait on the network in places the runtime does not see (resolving a host
// name while connecting), the lock is given up for the whole operation; its round trips dwarf
// the handoffs.
//
// When no other thread holds the engine's runtime, the calling thread drives it until `op` is
// done. When another thread does (a run in progress, whose Python task may block for as long as
// it likes, or may itself wait for this very thread), the operation does not wait for it but runs
// at once on a private runtime of the calling thread: on the in-memory store directly, which
// needs nothing bound to a runtime; on the PostgreSQL store, whose pool is bound to the engine's
// runtime, through a short-lived store of the calling thread's own on the same database.
template <class T>
std::expected<T, JoinError> block_on(DurableEngine& engine, const StoreOp<T>& op,
                                     python::Interruption& interruption) {
  korvel_runtime::helpers::BlockingDriver& driver = engine.runtime->driver;
  python::InterruptibleWaits waits(interruption,
                                   python::InterruptibleWaits::GilDuringWaits::Release);
  return std::visit(korvel_core::Overloaded{
                        [&](const InMemoryStore& store) {
                          return driver.block_on_or_run_aside(op(store));
                        },
                        [&](const PostgresStore& store) {
                          return python::without_gil([&] {
                            return driver.block_on_or_aside(
                                [&] { return op(store); },
                                [&] { return on_short_lived_store<T>(store, op); });
                          });
                        },
                    },
                    engine.backend);
}

// A coroutine that ends by an exception (only an allocation failure can get that far) is a failure
// of the runtime, reported like the runtime's own errors.
std::nullptr_t raise_join_error(JoinError error) {
  return raise_workflow_error(RuntimeError::join(std::move(error)).message());
}

// The end of a run or resume as a status object, or WorkflowError with the runtime's text; the
// exception that interrupted it, unchanged, when there was one.
PyObject* finish_block(std::expected<RuntimeResult<RunOutcome>, JoinError> done,
                       python::Interruption& interruption) {
  if (interruption.raise_kept()) return nullptr;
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

// Runs a store request: None, BackendError with the store's text, or the exception that
// interrupted it.
template <class T>
PyObject* run_request(PyObject* self, const StoreOp<BackendResult<T>>& op) {
  python::Interruption interruption;
  auto done = block_on(engine_of(self), op, interruption);
  if (interruption.raise_kept()) return nullptr;
  if (!done) return raise_join_error(std::move(done.error()));
  if (!*done) {
    backend_err_to_py(std::move(done->error())).restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- run and resume ------------------------------------------------------------------------

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// Every method refuses first in a process other than the engine's (see process_bound.hpp).
template <auto Method>
PyCFunction as_cfunction() {
  return process_bound_method<DurableEngine, Method>();
}

// What a run or resume shares with its block: all C++ values, collected under the lock.
struct BlockItems {
  std::string definition_hash;
  std::shared_ptr<const korvel_core::WorkflowContinuation> root;
  korvel_runtime::SharedTaskExecutor executor;
};

// The executor holds one reference to the registry. The method's operation keeps a share of the
// executor until the lock is back, so the last reference is always given back under the lock.
// A task that stops the program leaves its exception in `interruption`.
BlockItems collect_items(PyObject* workflow, PyObject* registry,
                         std::shared_ptr<python::Interruption> interruption) {
  const PyWorkflow& values = workflow_values(workflow);
  return BlockItems{values.definition_hash, values.continuation,
                    std::make_shared<const korvel_runtime::TaskExecutorFn>(
                        make_task_executor(Ref::borrow(registry), std::move(interruption)))};
}

// Runs a run or resume block (see finish_block).
PyObject* run_block_op(PyObject* self, const StoreOp<RuntimeResult<RunOutcome>>& op,
                       python::Interruption& interruption) {
  auto done = block_on(engine_of(self), op, interruption);
  return finish_block(std::move(done), interruption);
}

// A random id for an engine: 16 hexadecimal digits.
std::string random_engine_id() {
  std::random_device source;
  const std::uint64_t value = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The engine's claim keeper, made and its store opened at the first walk; the text of the failure
// when its store cannot be opened (a later walk tries again). Called without the interpreter lock:
// the open may wait for the network.
std::expected<std::shared_ptr<const korvel_runtime::ClaimKeeper>, std::string> walk_keeper(
    const DurableEngine& engine) {
  WalkClaimState& state = *engine.walk_claims;
  std::lock_guard lock(state.mu);
  if (state.keeper) return state.keeper;
  korvel_runtime::ClaimStoreOpener opener = std::visit(
      korvel_core::Overloaded{
          [](const InMemoryStore& store) { return korvel_runtime::share_claim_store(store); },
          [](const PostgresStore& store) {
            return postgres_claim_store(store->sibling_settings());
          },
      },
      engine.backend);
  std::shared_ptr<const korvel_runtime::ClaimKeeper> keeper;
  try {
    keeper = std::make_shared<const korvel_runtime::ClaimKeeper>(engine.claim_ttl,
                                                                 std::move(opener));
  } catch (const std::system_error& error) {
    return std::unexpected("Failed to start the claim keeper's thread: " + error.code().message());
  }
  if (auto failed = keeper->wait_for_store()) return std::unexpected(std::move(*failed));
  state.keeper = keeper;
  state.keeper_ready.store(true, std::memory_order_release);
  return keeper;
}

// How a walk of the engine holds its claims: under a holder id of its own, with the engine's
// claim lifetime and keeper (its store field is left to the operation, which knows the store the
// walk runs on). None, with WorkflowError set, when the keeper could not be made.
std::optional<korvel_runtime::WalkClaimSettings> walk_claim_settings(PyObject* self) {
  const DurableEngine& engine = engine_of(self);
  WalkClaimState& state = *engine.walk_claims;
  std::expected<std::shared_ptr<const korvel_runtime::ClaimKeeper>, std::string> keeper;
  if (state.keeper_ready.load(std::memory_order_acquire)) {
    keeper = state.keeper;  // set once, before the flag
  } else {
    keeper = python::without_gil([&] { return walk_keeper(engine); });
  }
  if (!keeper) {
    raise_workflow_error(keeper.error());
    return std::nullopt;
  }
  const std::uint64_t walk = state.walks.fetch_add(1, std::memory_order_relaxed) + 1;
  return korvel_runtime::WalkClaimSettings{
      nullptr, "walk-" + state.engine_id + "-" + std::to_string(walk),
      korvel_core::SignedDuration::from_duration(engine.claim_ttl), std::move(*keeper)};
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
    if (refuse_nested_call("PyDurableEngine.run()")) return nullptr;

    auto input = encode_pyobject(input_object);
    if (!input) {
      std::move(input.error()).restore();
      return nullptr;
    }
    std::optional<korvel_runtime::WalkClaimSettings> claims = walk_claim_settings(self);
    if (!claims) return nullptr;
    auto interruption = std::make_shared<python::Interruption>();
    BlockItems items = collect_items(workflow, registry, interruption);
    std::string first_task_id(items.root->first_task_id());
    // The walk holds the claim of what it runs, on the store it runs on.
    StoreOp<RuntimeResult<RunOutcome>> op =
        [instance_id = std::move(instance_id), items = std::move(items),
         first_task_id = std::move(first_task_id), input = std::move(*input),
         claims = std::move(*claims)](SharedStore store) {
          korvel_runtime::WalkClaimSettings held = claims;
          held.store = store;
          return korvel_runtime::run_block(instance_id, items.definition_hash, first_task_id, input,
                                           items.root, items.executor, std::move(store),
                                           std::move(held));
        };
    return run_block_op(self, op, *interruption);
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
    if (refuse_nested_call("PyDurableEngine.resume()")) return nullptr;

    std::optional<korvel_runtime::WalkClaimSettings> claims = walk_claim_settings(self);
    if (!claims) return nullptr;
    auto interruption = std::make_shared<python::Interruption>();
    // The store holds the claims of the workers that serve it: an instance that one of them runs
    // is left to it, and the walk holds the claim of what it runs.
    StoreOp<RuntimeResult<RunOutcome>> op =
        [instance_id = std::move(instance_id),
         items = collect_items(workflow, registry, interruption),
         claims = std::move(*claims)](SharedStore store) {
          korvel_runtime::WalkClaimSettings held = claims;
          held.store = store;
          return korvel_runtime::resume_block(instance_id, items.definition_hash, items.root,
                                              items.executor, std::move(store), std::move(held));
        };
    return run_block_op(self, op, *interruption);
  });
}

// ---- control requests ----------------------------------------------------------------------

constexpr ControlNames kControlNames{"PyDurableEngine.pause", "PyDurableEngine.cancel",
                                     "PyDurableEngine.unpause", "PyDurableEngine.send_signal"};

// `pause`, `cancel`, `unpause` and `send_signal`: the store request, run on the engine's store.
template <Control kControl>
PyObject* control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<ControlRequest> request =
        read_control(kControl, kControlNames, args, nargs, kwnames);
    if (!request) return nullptr;
    const StoreOp<BackendResult<void>> op = std::move(*request);
    return run_request(self, op);
  });
}

// ---- construction --------------------------------------------------------------------------

constexpr const char* kNewParameters[] = {"backend", "claim_ttl_secs"};
const python::Signature kNewSignature{"PyDurableEngine", kNewParameters, 1};

// The state of a new engine's walk claims.
std::shared_ptr<WalkClaimState> new_walk_claims() {
  auto state = std::make_shared<WalkClaimState>();
  state->engine_id = random_engine_id();
  return state;
}

// The engine of a store object: the in-memory store shared, on a new runtime; or a new PostgreSQL
// store connected from the store object's URL on a new runtime, with a pool of the engine's own
// (the store object's pool and runtime are not used). Null with the exception set on failure.
Ref make_engine(PyTypeObject* type, PyObject* backend_object, korvel_core::Duration claim_ttl) {
  if (InMemoryStore in_memory = in_memory_store_of(backend_object)) {
    std::shared_ptr<Runtime> runtime = make_runtime();
    if (!runtime) return {};
    return python::box_new(type, DurableEngine{std::move(runtime), std::move(in_memory),
                                               claim_ttl, new_walk_claims(), {}});
  }
  if (PyErr_Occurred()) return {};
  if (std::optional<PostgresBackendRecord> record = postgres_backend_of(backend_object)) {
    std::optional<ConnectedStore> connected = connect_store(record->url, "PyDurableEngine()");
    record.reset();  // only the URL was needed
    if (!connected) return {};
    return python::box_new(type, DurableEngine{std::move(connected->runtime),
                                               PostgresStore(std::move(connected->store)),
                                               claim_ttl, new_walk_claims(), {}});
  }
  if (PyErr_Occurred()) return {};
  python::raise(PyExc_TypeError, "backend must be InMemoryBackend or PostgresBackend");
  return {};
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    PyObject* backend_object = a.any(0);
    const double ttl_secs = a.real(1, 300.0);
    if (!a.ok()) return nullptr;
    auto claim_ttl = claim_lifetime_from_secs(ttl_secs);
    if (!claim_ttl) return nullptr;
    return make_engine(type, backend_object, *claim_ttl).release();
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
    {"pause", as_cfunction<control<Control::Pause>>(), kMethodFlags,
     "pause($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a running workflow."},
    {"cancel", as_cfunction<control<Control::Cancel>>(), kMethodFlags,
     "cancel($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a running workflow."},
    {"unpause", as_cfunction<control<Control::Unpause>>(), kMethodFlags,
     "unpause($self, instance_id)\n--\n\n"
     "Unpause a paused workflow so it can be resumed.\n\n"
     "Any pending pause request of the workflow is withdrawn as well, so a pause asked for\n"
     "before this call never lands after it; a pending cancel request stays. Of a workflow in\n"
     "progress whose pause request is still pending (its task is running), the pause request\n"
     "is taken back instead. Raises BackendError for any other workflow that is not paused."},
    {"send_signal", as_cfunction<control<Control::SendSignal>>(), kMethodFlags,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal (event) to a workflow instance.\n\n"
     "The payload is buffered per instance id and signal name in first-in, first-out order.\n"
     "The oldest buffered event is consumed by whoever next settles the matching signal wait:\n"
     "a resume that reaches it, or a worker's poll once the instance is parked there."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(process_bound_dealloc<DurableEngine>)},
    {Py_tp_methods, engine_methods},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_doc,
     const_cast<char*>("PyDurableEngine(backend, claim_ttl_secs=300.0)\n--\n\n"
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
