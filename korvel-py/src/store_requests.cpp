#include "store_requests.hpp"

#include <utility>

#include "korvel/core/time.hpp"

namespace korvel_py {

using korvel_persistence::BackendResult;

asio::awaitable<BackendResult<void>> store_request(SharedSignalStore store, std::string instance_id,
                                                   korvel_core::SignalKind kind,
                                                   std::optional<std::string> reason,
                                                   std::optional<std::string> requested_by) {
  korvel_core::SignalRequest request{std::move(reason), std::move(requested_by),
                                     korvel_core::now()};
  auto stored = co_await store->store_signal(instance_id, kind, std::move(request));
  co_return stored;
}

asio::awaitable<BackendResult<void>> unpause_request(SharedSignalStore store,
                                                     std::string instance_id) {
  auto unpaused = co_await store->unpause(instance_id);
  if (!unpaused) co_return std::unexpected(std::move(unpaused.error()));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> event_request(SharedSignalStore store, std::string instance_id,
                                                   std::string signal_name,
                                                   korvel_core::Bytes payload) {
  auto sent = co_await store->send_event(instance_id, signal_name, std::move(payload));
  co_return sent;
}

}  // namespace korvel_py
