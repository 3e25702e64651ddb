/*
 * Passes event takes through to the real store, except for the one instance id it was built with:
 * for that instance both take calls answer none without reaching the store.
 */
#include "worker/fork_store.hpp"

namespace korvel_runtime::worker_detail {

using korvel_core::Bytes;
using korvel_persistence::BackendResult;

asio::awaitable<BackendResult<std::optional<Bytes>>> ForkStore::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  if (instance_id == instance_id_) co_return std::optional<Bytes>();
  co_return co_await real_->consume_event(instance_id, signal_name);
}

asio::awaitable<BackendResult<std::optional<Bytes>>> ForkStore::take_event(
    const std::string& instance_id, const std::string& signal_name,
    const korvel_persistence::EventUse& use) const {
  // Returning here means `use` is never run, so no snapshot is saved for this instance either.
  if (instance_id == instance_id_) co_return std::optional<Bytes>();
  co_return co_await real_->take_event(instance_id, signal_name, use);
}

}  // namespace korvel_runtime::worker_detail
