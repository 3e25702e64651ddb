#pragma once

// What the blocking control methods of the durable engine and of the worker handle share: the
// refusal of a call made from a thread that already drives a runtime, and the store requests they
// run as coroutines that own their arguments (so that they may be spawned on another thread's
// runtime or driven by a thread other than the caller).

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/persistence/backend.hpp"

namespace korvel_py {

// A task runs inside a handler of the runtime that drives it. A blocking call made from there
// would wait for work that only this very thread can run, so it is refused before anything is
// read or written: true, with RuntimeError set, when the calling thread drives a runtime.
// `method` names the method in the message ("PyDurableEngine.pause"). Requires the lock.
bool refuse_nested_call(std::string_view method);

using SharedSignalStore = std::shared_ptr<const korvel_persistence::SignalStore>;

// Stores a pending request of `kind`, its time read when the request starts to run.
asio::awaitable<korvel_persistence::BackendResult<void>> store_request(
    SharedSignalStore store, std::string instance_id, korvel_core::SignalKind kind,
    std::optional<std::string> reason, std::optional<std::string> requested_by);

// Lifts a pause through the store's own unpause; the unpaused snapshot is dropped.
asio::awaitable<korvel_persistence::BackendResult<void>> unpause_request(SharedSignalStore store,
                                                                         std::string instance_id);

// Buffers a signal payload for the instance.
asio::awaitable<korvel_persistence::BackendResult<void>> event_request(SharedSignalStore store,
                                                                       std::string instance_id,
                                                                       std::string signal_name,
                                                                       korvel_core::Bytes payload);

}  // namespace korvel_py
