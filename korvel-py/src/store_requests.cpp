/*
 * Turns the vectorcall arguments of pause, cancel, unpause and send_signal into store-request
 * closures. Each reader parses the call with python::Args under the class's qualified name,
 * refuses it when the thread drives a runtime, and only then builds a closure; send_signal also
 * encodes its payload before that. The closure takes the store and passes copies of its captured
 * arguments into a coroutine's parameters. That coroutine awaits one SignalStore call, so nothing
 * it uses lives in the Python caller's frame.
 */
#include "store_requests.hpp"

#include <span>
#include <string>
#include <utility>

#include "codec.hpp"
#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "python/args.hpp"
#include "runtime.hpp"

namespace korvel_py {
namespace {

using korvel_core::SignalKind;
using korvel_persistence::BackendResult;

// The coroutines name their results before returning them: g++ 12 mishandles
// `co_return co_await`.

asio::awaitable<BackendResult<void>> store_request(SharedSignalStore store, std::string instance_id,
                                                   SignalKind kind,
                                                   std::optional<std::string> reason,
                                                   std::optional<std::string> requested_by) {
  // This is the coroutine body, so now() is read when the request is first resumed on the runtime,
  // not when read_control built it.
  korvel_core::SignalRequest request{std::move(reason), std::move(requested_by),
                                     korvel_core::now()};
  auto stored = co_await store->store_signal(instance_id, kind, std::move(request));
  co_return stored;
}

asio::awaitable<BackendResult<void>> unpause_request(SharedSignalStore store,
                                                     std::string instance_id) {
  auto unpaused = co_await store->unpause(instance_id);
  // Only an error from the store's unpause is passed on. Its success value is dropped, because the
  // control request answers void.
  if (!unpaused) co_return std::unexpected(std::move(unpaused.error()));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> event_request(SharedSignalStore store, std::string instance_id,
                                                   std::string signal_name,
                                                   korvel_core::Bytes payload) {
  auto sent = co_await store->send_event(instance_id, signal_name, std::move(payload));
  co_return sent;
}

// Parameter names in the order positional arguments fill them. The minimum count passed with each
// list makes only instance_id required for pause, cancel and unpause, and all three required for
// send_signal.
constexpr const char* kPauseParameters[] = {"instance_id", "reason", "paused_by"};
constexpr const char* kCancelParameters[] = {"instance_id", "reason", "cancelled_by"};
constexpr const char* kUnpauseParameters[] = {"instance_id"};
constexpr const char* kSignalParameters[] = {"instance_id", "signal_name", "payload"};

// The refusal names the callable with "()" appended, as in PyDurableEngine.pause().
bool refuse_nested(const char* name) { return refuse_nested_call(std::string(name) + "()"); }

std::optional<ControlRequest> read_request(SignalKind kind, const char* name,
                                           PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  // Only Pause and Cancel reach this function, and any kind other than Pause takes the cancel
  // names.
  const std::span<const char* const> parameters =
      kind == SignalKind::Pause ? std::span(kPauseParameters) : std::span(kCancelParameters);
  const python::Signature signature{name, parameters, 1};
  python::Args a{signature, args, nargs, kwnames};
  std::string instance_id = a.str(0);
  std::optional<std::string> reason = a.optional_str(1);
  std::optional<std::string> requested_by = a.optional_str(2);
  // ok is checked once, after all reads. Because of the short-circuit, an argument error is
  // reported before any nested-call refusal is considered.
  if (!a.ok() || refuse_nested(name)) return std::nullopt;
  // The captures are const inside the non-mutable lambda. Each call therefore copies them into the
  // new coroutine, and the closure can be invoked again.
  return [instance_id = std::move(instance_id), kind, reason = std::move(reason),
          requested_by = std::move(requested_by)](SharedSignalStore store) {
    return store_request(std::move(store), instance_id, kind, reason, requested_by);
  };
}

std::optional<ControlRequest> read_unpause(const char* name, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) {
  const python::Signature signature{name, kUnpauseParameters, 1};
  python::Args a{signature, args, nargs, kwnames};
  std::string instance_id = a.str(0);
  if (!a.ok() || refuse_nested(name)) return std::nullopt;
  return [instance_id = std::move(instance_id)](SharedSignalStore store) {
    return unpause_request(std::move(store), instance_id);
  };
}

std::optional<ControlRequest> read_signal(const char* name, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  const python::Signature signature{name, kSignalParameters, 3};
  python::Args a{signature, args, nargs, kwnames};
  std::string instance_id = a.str(0);
  std::string signal_name = a.str(1);
  PyObject* payload_object = a.any(2);
  // The payload is encoded last, so a malformed or refused call never encodes it. An encoding
  // failure is restored as the Python exception, and no request is built.
  if (!a.ok() || refuse_nested(name)) return std::nullopt;
  auto payload = encode_pyobject(payload_object);
  if (!payload) {
    std::move(payload.error()).restore();
    return std::nullopt;
  }
  return [instance_id = std::move(instance_id), signal_name = std::move(signal_name),
          payload = std::move(*payload)](SharedSignalStore store) {
    return event_request(std::move(store), instance_id, signal_name, payload);
  };
}

}  // namespace

std::optional<ControlRequest> read_control(Control control, const ControlNames& names,
                                           PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  // Each control reads its arguments under its own name from names, which appears in argument
  // errors and in the refusal.
  switch (control) {
    case Control::Pause:
      return read_request(SignalKind::Pause, names.pause, args, nargs, kwnames);
    case Control::Cancel:
      return read_request(SignalKind::Cancel, names.cancel, args, nargs, kwnames);
    case Control::Unpause:
      return read_unpause(names.unpause, args, nargs, kwnames);
    case Control::SendSignal:
      return read_signal(names.send_signal, args, nargs, kwnames);
  }
  // Reached only for a value outside the four enumerators.
  return std::nullopt;
}

}  // namespace korvel_py
