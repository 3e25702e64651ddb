// `_korvel_testing`: test support for the Python tests, never shipped.
//
// It exposes internal pieces of `_korvel` that Python code cannot reach through the public
// classes alone: the value codec on arbitrary bytes, single task calls, failure texts, duration
// rounding, metadata conversion, the definition tree of a workflow, status objects of every kind,
// the storage-error conversion, the durable task executor and the state an in-memory store holds
// for an instance (read without running anything). It is built from the same sources
// as `_korvel` and, on import, adopts the classes and exception types of `_korvel`, so the
// objects it makes and checks are those of the real module.

#include <Python.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <thread>
#include <variant>

#include "backend/in_memory_backend.hpp"
#include "backend/postgres_backend.hpp"
#include "builder.hpp"
#include "codec.hpp"
#include "exceptions/exceptions.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/core/workflow.hpp"
#include "metadata.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"
#include "status.hpp"
#include "task.hpp"
#include "task_executor.hpp"
#include "text.hpp"

namespace korvel_py::testing {
namespace {

using korvel_core::Duration;
using korvel_core::WorkflowContinuation;
using python::Args;
using python::Ref;
using python::Signature;

// Moves the error back onto the thread as its pending exception and returns null, which is how a
// failed call reports to the interpreter; the error object is consumed.
PyObject* restore(python::PyErrValue error) {
  std::move(error).restore();
  return nullptr;
}

// Only `bytes` (or a subclass) is accepted; any other object gives a TypeError wrapped with the
// parameter's name, and the Args is marked failed so the caller's `a.ok()` turns false. A null
// from `a.any` means the argument error is already recorded. The content is copied, so the result
// does not depend on the Python object staying alive.
std::optional<korvel_core::Bytes> bytes_argument(Args& a, std::size_t i) {
  PyObject* object = a.any(i);
  if (object == nullptr) return std::nullopt;
  if (!PyBytes_Check(object)) {
    python::raise(PyExc_TypeError, python::not_an_instance(object, "bytes"));
    python::wrap_argument_error(a.name(i));
    a.fail();
    return std::nullopt;
  }
  return korvel_core::Bytes::copy_of(std::string_view(
      PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
}

// A new bytes object holding a copy of the buffer, or null with the exception set.
PyObject* to_pybytes(const korvel_core::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

// "K" and "I" take an unsigned long long and an unsigned int. For example, Duration{1, 500000000}
// becomes (1, 500000000).
PyObject* duration_tuple(Duration d) {
  return Py_BuildValue("(KI)", static_cast<unsigned long long>(d.secs), d.nanos);
}

// A new reference in both cases, so the result can go straight into an "N" slot of Py_BuildValue.
PyObject* optional_duration(const std::optional<Duration>& d) {
  return d ? duration_tuple(*d) : Py_NewRef(Py_None);
}

// (max_retries, initial_delay tuple, backoff_multiplier as float, max_delay tuple or None). The
// "N" slots take over the new references made by the duration helpers.
PyObject* retry_tuple(const std::optional<korvel_core::RetryPolicy>& p) {
  if (!p) return Py_NewRef(Py_None);
  return Py_BuildValue("(INdN)", p->max_retries, duration_tuple(p->initial_delay),
                       static_cast<double>(p->backoff_multiplier), optional_duration(p->max_delay));
}

// ---- codec and task calls --------------------------------------------------------------------

constexpr const char* kOneValue[] = {"value"};
// One parameter, named "value".
const Signature kEncodeSignature{"encode", kOneValue, 1};

// encode(value) -> the codec's bytes for any Python value. A value the codec refuses raises the
// codec's own exception.
PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kEncodeSignature, args, nargs, kwnames};
  PyObject* value = a.any(0);
  if (!a.ok()) return nullptr;
  auto bytes = encode_pyobject(value);
  if (!bytes) return restore(std::move(bytes.error()));
  return to_pybytes(*bytes);
}

// One parameter, named "data".
constexpr const char* kOneData[] = {"data"};
const Signature kDecodeSignature{"decode", kOneData, 1};

// decode(data) -> the Python value. `*data` is read only after `a.ok()`, which guarantees that
// bytes_argument produced a value.
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kDecodeSignature, args, nargs, kwnames};
  auto data = bytes_argument(a, 0);
  if (!a.ok()) return nullptr;
  auto value = decode_to_pyobject(*data);
  if (!value) return restore(std::move(value.error()));
  return value->release();
}

// Shared by execute_task and run_task_executor, which take the same three arguments.
constexpr const char* kTaskParameters[] = {"task_id", "input", "registry"};
const Signature kExecuteSignature{"execute_task", kTaskParameters, 3};

// execute_task(task_id, input, registry) -> output bytes, or raises the task's exception.
PyObject* execute_task(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No `missing` flag is passed, so an unknown id shows up only as the KeyError that
  // execute_python_task raises.
  Args a{kExecuteSignature, args, nargs, kwnames};
  std::string task_id = a.str(0);
  auto input = bytes_argument(a, 1);
  PyObject* registry = a.dict(2);
  if (!a.ok()) return nullptr;
  auto output = execute_python_task(task_id, *input, registry);
  if (!output) return restore(std::move(output.error()));
  return to_pybytes(*output);
}

const Signature kExecutorSignature{"run_task_executor", kTaskParameters, 3};

// run_task_executor(task_id, input, registry) -> ("ok", bytes) or ("error", text): one attempt of
// the durable task executor, driven on a private runtime with the interpreter lock released.
PyObject* run_task_executor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The executor holds its own strong reference to the registry, taken by Ref::borrow under the
  // lock. It gets a fresh Interruption of its own. The attempt is spawned on a private io_context
  // and run with the interpreter lock released; the attempt takes the lock itself and never
  // suspends, so `run` returns once it has completed and `future.get()` does not block. "N" takes
  // over the new bytes object, while "O" adds a reference to the text that `text` still holds.
  Args a{kExecutorSignature, args, nargs, kwnames};
  std::string task_id = a.str(0);
  auto input = bytes_argument(a, 1);
  PyObject* registry = a.dict(2);
  if (!a.ok()) return nullptr;
  korvel_runtime::TaskExecutorFn executor =
      make_task_executor(Ref::borrow(registry), std::make_shared<python::Interruption>());
  asio::io_context context;
  auto future = asio::co_spawn(context, executor(task_id, *input), asio::use_future);
  python::without_gil([&] { context.run(); });
  korvel_runtime::TaskOutcome outcome = future.get();
  if (outcome) return Py_BuildValue("(sN)", "ok", to_pybytes(*outcome));
  Ref text = python::make_str(outcome.error().message());
  if (!text) return nullptr;
  return Py_BuildValue("(sO)", "error", text.get());
}

// Two parameters: the exception instance and a flag for including the traceback.
constexpr const char* kFailureParameters[] = {"exception", "with_traceback"};
const Signature kFailureSignature{"failure_text", kFailureParameters, 2};

// failure_text(exception, with_traceback) -> the text a failed task leaves behind for this
// exception. Only a truth test that gives exactly 1 selects the traceback.
PyObject* failure_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kFailureSignature, args, nargs, kwnames};
  PyObject* exception = a.any(0);
  PyObject* with_traceback = a.any(1);
  if (!a.ok()) return nullptr;
  if (!PyExceptionInstance_Check(exception)) {
    return python::raise(PyExc_TypeError, "exception must be an exception instance");
  }
  const std::string text = task_failure_text(python::PyErrValue::from_instance(exception),
                                             PyObject_IsTrue(with_traceback) == 1);
  return python::make_str(text).release();
}

constexpr const char* kNamespace[] = {"namespace"};
const Signature kLookupSignature{"lookup_coro_runner", kNamespace, 1};

// lookup_coro_runner(namespace) -> the runner found by item access on any mapping-like object. The
// lookup's exception, such as a KeyError, is restored unchanged.
PyObject* lookup_runner(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kLookupSignature, args, nargs, kwnames};
  PyObject* ns = a.any(0);
  if (!a.ok()) return nullptr;
  auto runner = lookup_coro_runner(ns);
  if (!runner) return restore(std::move(runner.error()));
  return runner->release();
}

// ---- durations, metadata, definitions ----------------------------------------------------------

constexpr const char* kSeconds[] = {"seconds"};
const Signature kDurationSignature{"duration_from_secs", kSeconds, 1};

// duration_from_secs(seconds) -> (secs, nanos); ValueError naming the refusal otherwise.
PyObject* duration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `a.real` reads the argument as a double; an argument error is reported through `a.ok()`.
  Args a{kDurationSignature, args, nargs, kwnames};
  const double seconds = a.real(0);
  if (!a.ok()) return nullptr;
  auto d = duration_from_secs(seconds);
  if (d) return duration_tuple(*d);
  // Each refusal is raised as a ValueError whose message names only the reason, so tests can match
  // on it.
  switch (d.error()) {
    case DurationError::Negative:
      return python::raise(PyExc_ValueError, "negative");
    case DurationError::NotFinite:
      return python::raise(PyExc_ValueError, "not finite");
    case DurationError::TooLarge:
      return python::raise(PyExc_ValueError, "too large");
  }
  return nullptr;
}

constexpr const char* kMetadata[] = {"metadata"};
const Signature kToMetadataSignature{"to_task_metadata", kMetadata, 1};

// to_task_metadata(metadata) -> (display_name, description, timeout, retries, tags).
PyObject* to_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The metadata type is the one adopted from `_korvel`. It is fetched before parsing, so the
  // instance check below tests against the real class.
  PyObject* type = task_metadata_type();
  if (type == nullptr) return nullptr;
  Args a{kToMetadataSignature, args, nargs, kwnames};
  PyObject* metadata = a.instance(0, python::as_type(type));
  if (!a.ok()) return nullptr;
  // A conversion refusal becomes a ValueError carrying the converter's message.
  auto converted = to_task_metadata(task_metadata_values(metadata));
  if (!converted) return python::raise(PyExc_ValueError, converted.error());
  // The tags keep their order. Building stops at the first string or append that fails, and the
  // exception that caused it stays set.
  Ref tags = Ref::steal(PyList_New(0));
  if (!tags) return nullptr;
  for (const auto& tag : converted->tags) {
    Ref text = python::make_str(tag);
    if (!text || PyList_Append(tags.get(), text.get()) < 0) return nullptr;
  }
  const auto optional_text = [](const std::optional<std::string>& t) {
    return t ? python::make_str(*t).release() : Py_NewRef(Py_None);
  };
  // The first four "N" slots take over fresh references. `tags` goes in through "O", since the Ref
  // still owns it and releases it on return.
  return Py_BuildValue("(NNNNO)", optional_text(converted->display_name),
                       optional_text(converted->description), optional_duration(converted->timeout),
                       retry_tuple(converted->retries), tags.get());
}

// The tree below `node` as nested tuples:
//   ("task", id, timeout, retry, next) ("delay", id, duration, next)
//   ("signal", id, signal_name, timeout, next) ("fork", id, [branches], join)
// Recursive: meant for the small trees of tests.
PyObject* describe_node(const WorkflowContinuation* node) {
  // A null node marks the end of a chain, so the innermost `next` or `join` comes out as None.
  if (node == nullptr) return Py_NewRef(Py_None);
  // One branch per alternative of the node variant, and the final `else` handles forks. For
  // example, task "a" with no timeout or retry, followed by a 5-second delay "b", gives ("task",
  // "a", None, None, ("delay", "b", (5, 0), None)).
  return std::visit(
      [](const auto& n) -> PyObject* {
        using Node = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<Node, WorkflowContinuation::Task>) {
          // "s#" passes each id with its length, so the id's bytes are read without relying on a
          // terminating null.
          return Py_BuildValue("(ss#NNN)", "task", n.id.data(),
                               static_cast<Py_ssize_t>(n.id.size()), optional_duration(n.timeout),
                               retry_tuple(n.retry_policy), describe_node(n.next.get()));
        } else if constexpr (std::is_same_v<Node, WorkflowContinuation::Delay>) {
          return Py_BuildValue("(ss#NN)", "delay", n.id.data(),
                               static_cast<Py_ssize_t>(n.id.size()), duration_tuple(n.duration),
                               describe_node(n.next.get()));
        } else if constexpr (std::is_same_v<Node, WorkflowContinuation::AwaitSignal>) {
          return Py_BuildValue("(ss#s#NN)", "signal", n.id.data(),
                               static_cast<Py_ssize_t>(n.id.size()), n.signal_name.data(),
                               static_cast<Py_ssize_t>(n.signal_name.size()),
                               optional_duration(n.timeout), describe_node(n.next.get()));
        } else {
          // The branches are described in their stored order; each child tuple is appended and
          // then released by its Ref.
          Ref branches = Ref::steal(PyList_New(0));
          if (!branches) return nullptr;
          for (const auto& branch : n.branches) {
            Ref described = Ref::steal(describe_node(branch.get()));
            if (!described || PyList_Append(branches.get(), described.get()) < 0) return nullptr;
          }
          // The branch list goes in with "O" because `branches` still owns it, and the join's
          // description with "N".
          return Py_BuildValue("(ss#ON)", "fork", n.id.data(), static_cast<Py_ssize_t>(n.id.size()),
                               branches.get(), describe_node(n.join.get()));
        }
      },
      node->node);
}

// `describe` and `canonical_text` take the same single `workflow` parameter.
constexpr const char* kWorkflow[] = {"workflow"};
const Signature kDescribeSignature{"describe", kWorkflow, 1};
const Signature kCanonicalSignature{"canonical_text", kWorkflow, 1};

// Null means either the workflow type could not be obtained or the argument was not an instance of
// it; in both cases the exception is already set.
PyObject* workflow_argument(Args& a) {
  PyObject* type = workflow_type();
  if (type == nullptr) return nullptr;
  PyObject* workflow = a.instance(0, python::as_type(type));
  return a.ok() ? workflow : nullptr;
}

PyObject* describe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kDescribeSignature, args, nargs, kwnames};
  PyObject* workflow = workflow_argument(a);
  if (workflow == nullptr) return nullptr;
  // The walk starts at the root of the workflow's continuation chain.
  return describe_node(workflow_values(workflow).continuation.get());
}

PyObject* canonical_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kCanonicalSignature, args, nargs, kwnames};
  PyObject* workflow = workflow_argument(a);
  if (workflow == nullptr) return nullptr;
  // The continuation is turned into its serializable form, and that form's canonical text is
  // returned as a str.
  return python::make_str(
             workflow_values(workflow).continuation->to_serializable().canonical_text())
      .release();
}

// ---- statuses and storage errors ---------------------------------------------------------------

std::optional<korvel_core::Instant> instant_of(PyObject* object) {
  // A missing argument or None means no instant and sets no error. Anything else must parse as a
  // (seconds, nanoseconds) tuple; when parsing fails the exception stays set, and the caller
  // checks for it.
  if (object == nullptr || object == Py_None) return std::nullopt;
  long long secs = 0;
  unsigned int nanos = 0;
  if (!PyArg_ParseTuple(object, "LI", &secs, &nanos)) return std::nullopt;
  return korvel_core::Instant{secs, nanos};
}

constexpr const char* kStatusParameters[] = {"kind", "error",       "reason",  "by",
                                             "id",   "signal_name", "wake_at", "output"};
const Signature kStatusSignature{"make_status", kStatusParameters, 1};

// make_status(kind, error=None, reason=None, by=None, id=None, signal_name=None, wake_at=None,
// output=None) -> PyWorkflowStatus converted from the model's WorkflowStatus of that kind.
// `wake_at` is (unix seconds, nanoseconds); `output` is set afterwards as an engine does.
PyObject* make_status(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using korvel_core::WorkflowStatus;
  Args a{kStatusSignature, args, nargs, kwnames};
  const std::string kind = a.str(0);
  auto error = a.optional_str(1);
  auto reason = a.optional_str(2);
  auto by = a.optional_str(3);
  auto id = a.optional_str(4);
  auto signal_name = a.optional_str(5);
  PyObject* wake_object = a.get(6);
  PyObject* output = a.get(7);
  if (!a.ok()) return nullptr;
  auto wake_at = instant_of(wake_object);
  // This is needed because a nullopt from instant_of can mean either None or a parse failure.
  if (PyErr_Occurred()) return nullptr;
  // Starts as InProgress, so "in_progress" needs no branch of its own, and any other unknown kind
  // raises a ValueError below.
  WorkflowStatus status{WorkflowStatus::InProgress{}};
  if (kind == "completed") {
    status.kind = WorkflowStatus::Completed{};
  } else if (kind == "failed") {
    // A missing error text becomes the empty string.
    status.kind = WorkflowStatus::Failed{error.value_or("")};
  } else if (kind == "cancelled") {
    status.kind = WorkflowStatus::Cancelled{reason, by};
  } else if (kind == "paused") {
    status.kind = WorkflowStatus::Paused{reason, by};
  } else if (kind == "waiting") {
    // A missing id becomes the empty string, and a missing wake_at becomes a default-constructed
    // Instant, because Waiting needs one.
    status.kind =
        WorkflowStatus::Waiting{id.value_or(""), wake_at.value_or(korvel_core::Instant{})};
  } else if (kind == "awaiting_signal") {
    // Here wake_at stays optional, since AwaitingSignal takes it as an optional value.
    status.kind =
        WorkflowStatus::AwaitingSignal{id.value_or(""), signal_name.value_or(""), wake_at};
  } else if (kind != "in_progress") {
    return python::raise(PyExc_ValueError, korvel_py::format("unknown status kind {}", kind));
  }
  Ref object = PyWorkflowStatus::from(std::move(status));
  if (!object) return nullptr;
  // Output is attached only when it is given and is not None, after conversion, in the same order
  // an engine would set it.
  if (output != nullptr && output != Py_None) {
    PyWorkflowStatus::set_output(object.get(), Ref::borrow(output));
  }
  return object.release();
}

constexpr const char* kBackendErrorParameters[] = {"kind", "text"};
const Signature kBackendErrorSignature{"backend_error", kBackendErrorParameters, 2};

// backend_error(kind, text) -> the module's BackendError for that storage error (not raised).
PyObject* backend_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using korvel_persistence::backend::BackendError;
  // backend_error(kind, text) accepts the five storage error kinds listed below; any other kind
  // gives a ValueError.
  Args a{kBackendErrorSignature, args, nargs, kwnames};
  const std::string kind = a.str(0);
  std::string text = a.str(1);
  if (!a.ok()) return nullptr;
  BackendError error;
  if (kind == "not_found") {
    error = BackendError::not_found(std::move(text));
  } else if (kind == "serialization") {
    error = BackendError::serialization(std::move(text));
  } else if (kind == "backend") {
    error = BackendError::backend(std::move(text));
  } else if (kind == "cannot_cancel") {
    error = BackendError::cannot_cancel(std::move(text));
  } else if (kind == "cannot_pause") {
    error = BackendError::cannot_pause(std::move(text));
  } else {
    return python::raise(PyExc_ValueError,
                         korvel_py::format("unknown storage error kind {}", kind));
  }
  // The conversion produces the module's exception value. A new reference to that instance is
  // returned and never raised, while the PyErrValue releases its own reference when it goes out of
  // scope.
  python::PyErrValue exception = backend_err_to_py(std::move(error));
  return Py_NewRef(exception.value());
}

// ---- the thin layer
// ------------------------------------------------------------------------------

constexpr const char* kObject[] = {"object"};
const Signature kDropSignature{"drop_on_native_thread", kObject, 1};

// drop_on_native_thread(object) -> (lock held on that thread, references queued afterwards):
// hands one reference to `object` to a native thread that never takes the interpreter lock and
// drops it there. The thread is joined with the lock held, so the queue is not drained before
// the count is read.
PyObject* drop_on_native_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // drop_on_native_thread(object) returns whether the lock was held on the native thread and how
  // many references were queued afterwards.
  Args a{kDropSignature, args, nargs, kwnames};
  PyObject* object = a.any(0);
  if (!a.ok()) return nullptr;
  bool held_on_thread = true;
  // The strong reference is taken here, on the calling thread, while the lock is held. The native
  // thread only checks the lock and then drops the reference without taking the lock.
  std::thread thread([reference = Ref::borrow(object), &held_on_thread]() mutable {
    held_on_thread = python::gil_held();
    reference.reset();
  });
  // The thread is joined without releasing the lock, so the deferred queue cannot be drained
  // before its count is read below.
  thread.join();
  return Py_BuildValue("(On)", held_on_thread ? Py_True : Py_False,
                       static_cast<Py_ssize_t>(python::deferred_release_count()));
}

// A signature with no parameters; Args still refuses any argument passed.
const Signature kGilHeldSignature{"gil_held", {}, 0};

// gil_held() -> (held now, held inside a scope that released it).
PyObject* gil_held(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a{kGilHeldSignature, args, nargs, kwnames};
  if (!a.ok()) return nullptr;
  const bool now = python::gil_held();
  // `without_gil` returns the lambda's result, which shows whether the lock is really given up
  // inside the scope.
  const bool released = python::without_gil([] { return python::gil_held(); });
  return Py_BuildValue("(OO)", now ? Py_True : Py_False, released ? Py_True : Py_False);
}

constexpr const char* kStoredStateParameters[] = {"backend", "instance_id"};
const Signature kStoredStateSignature{"stored_state", kStoredStateParameters, 2};

// stored_state(store_object, instance_id) -> (state name, detail), read straight from the store
// of a PyInMemoryBackend or PyPostgresBackend without running anything: InProgress -> the node it
// stands at; Completed -> the decoded final output; Failed -> the error text; Cancelled -> (reason,
// by, interrupted task); Paused -> (reason, by). A missing instance raises BackendError.
PyObject* stored_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // stored_state(backend, instance_id) accepts only the two store objects checked below; anything
  // else gives a TypeError.
  Args a{kStoredStateSignature, args, nargs, kwnames};
  PyObject* backend = a.any(0);
  std::string instance_id = a.str(1);
  if (!a.ok()) return nullptr;
  std::optional<korvel_persistence::BackendResult<korvel_core::WorkflowSnapshot>> snapshot;
  // The in-memory store's load runs on a private io_context while this thread keeps the
  // interpreter lock.
  if (auto in_memory = in_memory_store_of(backend)) {
    asio::io_context io;
    auto loading = asio::co_spawn(io, in_memory->load_snapshot(instance_id), asio::use_future);
    io.run();
    snapshot = loading.get();
  } else if (auto postgres = postgres_backend_of(backend)) {
    // The store object's runtime runs only inside its constructor: this thread may drive it.
    auto loaded = python::without_gil([&] {
      // The lock is released for the blocking call. A failure of the driver itself becomes a
      // RuntimeError, while a storage error inside the result is handled below.
      return postgres->connected.runtime->driver.block_on(
          postgres->connected.store->load_snapshot(instance_id));
    });
    if (!loaded) return python::raise(PyExc_RuntimeError, loaded.error().message());
    snapshot = std::move(*loaded);
  } else {
    // The two store lookups may fail with an exception already set, and that exception is kept in
    // place of the TypeError.
    if (PyErr_Occurred()) return nullptr;
    return python::raise(PyExc_TypeError, "backend must be a store object");
  }
  // A storage error, such as a missing instance, is raised as the module's BackendError.
  if (!*snapshot) return restore(backend_err_to_py(std::move(snapshot->error())));
  const korvel_core::WorkflowSnapshot& stored = **snapshot;
  using State = korvel_core::WorkflowSnapshotState;
  const auto text = [](const std::optional<std::string>& s) -> PyObject* {
    return s ? python::make_str(*s).release() : Py_NewRef(Py_None);
  };
  PyObject* detail = nullptr;
  // An InProgress state gives the id of the current node, or None when current_node_id gives none.
  if (std::holds_alternative<State::InProgress>(stored.state.kind)) {
    detail = text(korvel_core::current_node_id(stored));
  } else if (const auto* done = std::get_if<State::Completed>(&stored.state.kind)) {
    // The final output is decoded the same way a task's output is, and a decode failure is
    // restored as raised.
    auto value = decode_to_pyobject(done->final_output);
    if (!value) return restore(std::move(value.error()));
    detail = value->release();
  } else if (const auto* failed = std::get_if<State::Failed>(&stored.state.kind)) {
    detail = python::make_str(failed->error).release();
  } else if (const auto* cancelled = std::get_if<State::Cancelled>(&stored.state.kind)) {
    detail = Py_BuildValue("(NNN)", text(cancelled->reason), text(cancelled->cancelled_by),
                           text(cancelled->interrupted_at_task));
  } else if (const auto* paused = std::get_if<State::Paused>(&stored.state.kind)) {
    detail = Py_BuildValue("(NN)", text(paused->reason), text(paused->paused_by));
  }
  // A null detail here comes from a failed string, decode or tuple construction, and that
  // exception propagates.
  if (detail == nullptr) return nullptr;
  // The result pairs the state's name with the detail built above; "N" takes over the detail.
  return Py_BuildValue("(sN)", std::string(stored.state.name()).c_str(), detail);
}

// The method table stores every function as PyCFunction. The cast goes through a plain function
// pointer type, and the METH_FASTCALL | METH_KEYWORDS flag tells the interpreter the real
// signature to call it with.
template <auto Function>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Every entry runs through python::guard, with null as the fallback return value.
template <auto Function>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return python::guard<PyObject*>(nullptr, [&] { return Function(self, args, nargs, kwnames); });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Python-visible names differ from some C++ names, for example "duration_from_secs" maps to
// `duration` and "lookup_coro_runner" to `lookup_runner`. The all-null entry ends the table.
PyMethodDef testing_methods[] = {
    {"encode", fastcall<guarded<encode>>(), kFlags, nullptr},
    {"decode", fastcall<guarded<decode>>(), kFlags, nullptr},
    {"execute_task", fastcall<guarded<execute_task>>(), kFlags, nullptr},
    {"run_task_executor", fastcall<guarded<run_task_executor>>(), kFlags, nullptr},
    {"failure_text", fastcall<guarded<failure_text>>(), kFlags, nullptr},
    {"lookup_coro_runner", fastcall<guarded<lookup_runner>>(), kFlags, nullptr},
    {"duration_from_secs", fastcall<guarded<duration>>(), kFlags, nullptr},
    {"to_task_metadata", fastcall<guarded<to_metadata>>(), kFlags, nullptr},
    {"describe", fastcall<guarded<describe>>(), kFlags, nullptr},
    {"canonical_text", fastcall<guarded<canonical_text>>(), kFlags, nullptr},
    {"make_status", fastcall<guarded<make_status>>(), kFlags, nullptr},
    {"backend_error", fastcall<guarded<backend_error>>(), kFlags, nullptr},
    {"drop_on_native_thread", fastcall<guarded<drop_on_native_thread>>(), kFlags, nullptr},
    {"gil_held", fastcall<guarded<gil_held>>(), kFlags, nullptr},
    {"stored_state", fastcall<guarded<stored_state>>(), kFlags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A state size of -1 marks a module whose state lives in global variables, so it cannot be
// re-initialised per sub-interpreter.
PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT,
    "_korvel_testing",
    "Test support for _korvel (not shipped).",
    -1,
    testing_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adopts the classes and exception types of `_korvel` so that this module's copies of the
// module code make and recognise the real objects.
bool adopt_korvel_objects() {
  // Importing `_korvel` here means this module cannot load without it.
  Ref korvel = Ref::steal(PyImport_ImportModule("_korvel"));
  if (!korvel) return false;
  const auto attr = [&](const char* name) {
    return Ref::steal(PyObject_GetAttrString(korvel.get(), name));
  };
  Ref policy = attr("PyRetryPolicy"), metadata = attr("PyTaskMetadata"),
      builder = attr("PyFlowBuilder"), workflow = attr("PyWorkflow"),
      status = attr("PyWorkflowStatus"), workflow_error = attr("WorkflowError"),
      task_error = attr("TaskError"), backend_error_object = attr("BackendError"),
      in_memory = attr("PyInMemoryBackend"), postgres = attr("PyPostgresBackend");
  // All ten attributes are fetched before any is adopted, so a missing one leaves nothing adopted,
  // and the attribute lookup's exception is the one reported.
  if (!policy || !metadata || !builder || !workflow || !status || !workflow_error || !task_error ||
      !backend_error_object || !in_memory || !postgres) {
    return false;
  }
  adopt_in_memory_backend_type(in_memory.get());
  adopt_postgres_backend_type(postgres.get());
  adopt_metadata_types(policy.get(), metadata.get());
  adopt_builder_types(builder.get(), workflow.get());
  adopt_status_type(status.get());
  adopt_exception_types(workflow_error.get(), task_error.get(), backend_error_object.get());
  return true;
}

}  // namespace
}  // namespace korvel_py::testing

PyMODINIT_FUNC PyInit__korvel_testing() {
  // Adoption comes before the module is created, so a failed import of `_korvel` makes this import
  // fail with that exception.
  if (!korvel_py::testing::adopt_korvel_objects()) return nullptr;
  return PyModule_Create(&korvel_py::testing::testing_def);
}
