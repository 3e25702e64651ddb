#pragma once

// The store requests that the control methods of the durable engine and of the worker handle run,
// as coroutines that own their arguments (so that they may be spawned on another thread's runtime
// or driven by a thread other than the caller). The results are named before being returned:
// g++ 12 mishandles `co_return co_await`.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/persistence/backend.hpp"

namespace korvel_py {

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
