#include "worker/worker.hpp"

#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend_kind.hpp"
#include "backend/in_memory_backend.hpp"
#include "backend/postgres_backend.hpp"
#include "builder.hpp"
#include "intervals.hpp"
#include "korvel/core/waiting.hpp"
#include "metadata.hpp"
#include "process_bound.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/interruption.hpp"
#include "python/ref.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "worker/worker_executor.hpp"
#include "worker/worker_handle.hpp"
#include "worker/worker_thread.hpp"

namespace korvel_py {
namespace {

using korvel_core::Duration;
using python::Args;
using python::Ref;

// A worker keeps nothing of a PostgreSQL store object but its URL: each started worker opens a
// store of its own from it, on its own thread. The object's store is bound to the object's
// runtime, which goes with the object, so a share of it could outlive the runtime it needs.
struct WorkerValue {
  static constexpr const char* kClassName = "PyWorker";
  std::string worker_id;
  std::shared_ptr<const BackendKind> backend;  // the in-memory store, shared; null for PostgreSQL
  std::optional<std::string> postgres_url;     // present exactly for a PostgreSQL store
  Duration poll_interval;
  Duration claim_ttl;
  MadeInProcess made_in;
};

python::ProcessWideObject worker_class;

const WorkerValue& worker_of(PyObject* self) { return python::unbox<WorkerValue>(self); }

// The store of a worker made from `object`: the in-memory store object's own store, shared; or
// the PostgreSQL store object's URL. None when `object` is no store object, or (with the
// exception set) when a store class could not be created or the object cannot be used here.
struct WorkerStore {
  std::shared_ptr<const BackendKind> backend;
  std::optional<std::string> postgres_url;
};

std::optional<WorkerStore> worker_store_of(PyObject* object) {
  if (auto in_memory = in_memory_store_of(object)) {
    return WorkerStore{std::make_shared<const BackendKind>(BackendKind::InMemory(in_memory)), {}};
  }
  if (PyErr_Occurred()) return std::nullopt;
  if (auto postgres = postgres_backend_of(object)) {
    return WorkerStore{nullptr, std::move(postgres->url)};
  }
  return std::nullopt;
}

constexpr const char* kNewParameters[] = {"worker_id", "backend", "poll_interval_secs",
                                          "claim_ttl_secs"};
const python::Signature kNewSignature{"PyWorker", kNewParameters, 2};

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    std::string worker_id = a.str(0);
    const double poll_secs = a.real(2, 5.0);
    const double ttl_secs = a.real(3, 300.0);
    PyObject* backend_object = a.any(1);
    if (!a.ok()) return nullptr;
    std::optional<WorkerStore> store = worker_store_of(backend_object);
    if (!store) {
      if (PyErr_Occurred()) return nullptr;
      return python::raise(PyExc_TypeError, "backend must be InMemoryBackend or PostgresBackend");
    }
    auto poll_interval = interval_from_secs("poll_interval_secs", poll_secs, Duration{0, 1});
    if (!poll_interval) return nullptr;
    auto claim_ttl = claim_lifetime_from_secs(ttl_secs);
    if (!claim_ttl) return nullptr;
    return python::box_new(type, WorkerValue{std::move(worker_id), std::move(store->backend),
                                             std::move(store->postgres_url), *poll_interval,
                                             *claim_ttl, {}})
        .release();
  });
}

PyObject* worker_repr(PyObject* self) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return python::make_str(format("Worker(id='{}')", worker_of(self).worker_id)).release();
  });
}

// ---- start ---------------------------------------------------------------------------------

// What `start` reads from its `workflows` argument.
struct Served {
  korvel_runtime::ExternalWorkflows workflows;
  std::vector<Ref> registries;  // in the order given, one per pair
};

// The (workflow, registry) pairs, or nothing with TypeError naming `workflows` set.
std::optional<Served> read_workflows(Args& a) {
  auto items = a.sequence(0);
  if (!a.ok()) return std::nullopt;
  PyObject* workflow_class = workflow_type();
  if (workflow_class == nullptr) return std::nullopt;
  Served served;
  for (const Ref& item : *items) {
    PyObject* pair = item.get();
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      a.refuse(0,
               format("expected (PyWorkflow, dict) tuples, got {}",
                      PyTuple_Check(pair) ? format("a tuple of {} elements", PyTuple_GET_SIZE(pair))
                                          : format("'{}'", python::type_name(pair))));
      return std::nullopt;
    }
    PyObject* workflow = PyTuple_GET_ITEM(pair, 0);
    PyObject* registry = PyTuple_GET_ITEM(pair, 1);
    if (!PyObject_TypeCheck(workflow, python::as_type(workflow_class))) {
      a.refuse(0, python::not_an_instance(workflow, "PyWorkflow"));
      return std::nullopt;
    }
    if (!PyDict_Check(registry)) {
      a.refuse(0, python::not_an_instance(registry, "dict"));
      return std::nullopt;
    }
    const PyWorkflow& values = workflow_values(workflow);
    served.workflows.insert_or_assign(values.definition_hash,
                                      korvel_runtime::ExternalWorkflow{values.continuation});
    served.registries.push_back(Ref::borrow(registry));
  }
  return served;
}

constexpr const char* kStartParameters[] = {"workflows"};
const python::Signature kStartSignature{"PyWorker.start", kStartParameters, 1};

// `start`'s side of the decision about the worker its thread is starting (see StartDecision).
// Every way out of `start` decides about the worker, an exception included: the worker is given
// up when the decider goes, unless it was taken on first.
class StartDecider {
 public:
  StartDecider() = default;
  StartDecider(const StartDecider&) = delete;
  StartDecider& operator=(const StartDecider&) = delete;
  ~StartDecider() { decision_->give_up(); }

  // The share of the decision that the worker thread waits on.
  const std::shared_ptr<StartDecision>& decision() const { return decision_; }

  // Takes the worker on: its thread serves, and the decider's going no longer gives it up.
  void take_on() { decision_->take_on(); }

 private:
  std::shared_ptr<StartDecision> decision_ = std::make_shared<StartDecision>();
};

// A new worker thread running `thread_start`, or nothing with RuntimeError set when the system
// refuses a thread.
std::optional<std::thread> spawn_worker_thread(ThreadStart thread_start) {
  try {
    return std::thread(run_worker_thread, std::move(thread_start));
  } catch (const std::system_error& error) {
    python::raise(PyExc_RuntimeError, "Failed to spawn worker thread: " + error.code().message());
    return std::nullopt;
  }
}

// Waits for the worker thread's hand-off, in stretches that answer Ctrl-C, and returns the
// started worker; or nothing with the exception set: what a signal's handler raised (Ctrl-C's
// KeyboardInterrupt), or RuntimeError with the thread's text, or with "Worker thread exited
// before sending handle" when the thread ended without a word. Requires the interpreter lock,
// which the wait keeps: the thread takes none before it answers.
//
// A signal that came during the wait's last stretch wins over the hand-off that came with it:
// the interpreter would raise it as soon as `start` returned, and the handle would be lost with
// the worker running.
std::optional<Started> wait_for_hand_off(std::future<HandOff>& hand_off) {
  python::Interruption interruption;
  std::optional<HandOff> answer;
  {
    python::InterruptibleWaits waits(interruption,
                                     python::InterruptibleWaits::GilDuringWaits::Keep);
    const bool answered = korvel_core::wait_in_stretches([&] {
      return hand_off.wait_for(korvel_core::kInterruptCheckInterval) == std::future_status::ready;
    });
    if (answered && !interruption.check_signals()) {
      try {
        answer.emplace(hand_off.get());
      } catch (const std::future_error&) {
        // Broken: the thread ended without answering.
      }
    }
  }
  if (interruption.raise_kept()) return std::nullopt;
  if (!answer || std::holds_alternative<std::string>(*answer)) {
    python::raise(PyExc_RuntimeError, answer ? std::get<std::string>(*answer)
                                             : "Worker thread exited before sending handle");
    return std::nullopt;
  }
  return std::get<Started>(std::move(*answer));
}

PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kStartSignature, args, nargs, kwnames};
    std::optional<Served> served = read_workflows(a);
    if (!served) return nullptr;
    const WorkerValue& worker = worker_of(self);
    if (worker.worker_id.find('\0') != std::string::npos) {
      return python::raise(PyExc_ValueError,
                           "worker_id contains a NUL character, which cannot name a thread");
    }
    if (!ensure_exit_hook()) return nullptr;

    StartDecider decider;  // from here on, every way out decides about the worker
    auto outcome = std::make_shared<ThreadOutcome>();
    ThreadStart thread_start{
        worker.worker_id,
        worker.postgres_url,
        worker.backend,
        korvel_runtime::WorkerSettings{worker.claim_ttl, worker.poll_interval, 1},
        std::move(served->workflows),
        std::make_shared<const korvel_runtime::TaskExecutorFn>(
            make_worker_task_executor(std::move(served->registries))),
        {},
        decider.decision(),
        outcome};
    std::future<HandOff> hand_off = thread_start.hand_off.get_future();
    std::optional<std::thread> thread = spawn_worker_thread(std::move(thread_start));
    if (!thread) return nullptr;

    std::optional<Started> started = wait_for_hand_off(hand_off);
    if (!started) {
      // It ends on its own, if it has not already: given up, its connect is cancelled or its
      // loop ends before its first poll.
      thread->detach();
      return nullptr;
    }
    Ref handle = make_worker_handle(std::move(*started), std::move(*thread), std::move(outcome));
    if (!handle) return nullptr;
    decider.take_on();
    return handle.release();
  });
}

PyMethodDef worker_methods[] = {
    {"start", process_bound_method<WorkerValue, start>(),
     METH_FASTCALL | METH_KEYWORDS,
     "start($self, workflows)\n--\n\n"
     "Start the worker on a thread of its own and return its handle.\n\n"
     "`workflows` is a list of (workflow, task registry) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot worker_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(worker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(process_bound_dealloc<WorkerValue>)},
    {Py_tp_methods, worker_methods},
    {Py_tp_repr, reinterpret_cast<void*>(worker_repr)},
    {Py_tp_doc,
     const_cast<char*>("PyWorker(worker_id, backend, poll_interval_secs=5.0, claim_ttl_secs=300.0)"
                       "\n--\n\n"
                       "Distributed workflow worker.\n\n"
                       "Polls a backend for available tasks, claims them, and executes them\n"
                       "using registered Python task functions.\n\n"
                       "Args:\n"
                       "    `worker_id`: Unique identifier for this worker node\n"
                       "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                       "    `poll_interval_secs`: Seconds between polls (default: 5.0)\n"
                       "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0; at\n"
                       "        least 0.1, the claim being extended at half of it)")},
    {0, nullptr},
};

PyType_Spec worker_spec = {"builtins.PyWorker",
                           static_cast<int>(sizeof(python::PyBox<WorkerValue>)), 0,
                           python::kClassFlags, worker_slots};

}  // namespace

PyObject* worker_type() {
  return worker_class.get_or_create([] { return python::make_class(worker_spec); });
}

}  // namespace korvel_py
