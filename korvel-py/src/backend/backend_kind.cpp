/*
 * Defines BackendKind's out-of-line operations. Each one passes its arguments unchanged to the
 * store reached through held() and returns that store's awaitable without awaiting it. Arguments
 * taken by value, such as byte buffers, signal requests and the interrupted task's id, are moved
 * on. All others are passed on as the references the caller gave. No operation here adds locking,
 * caching, retries or argument checks, so results, errors and thread rules are those of whichever
 * store the selector holds.
 */
#include "backend/backend_kind.hpp"

#include <utility>

namespace korvel_py {

// Each operation returns the held store's own operation, which the caller awaits at once: the
// references it borrows are the caller's.

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::BackendResult;

// The snapshot is not copied here. The store's awaitable keeps the reference until the caller's
// co_await finishes.
asio::awaitable<BackendResult<void>> BackendKind::save_snapshot(
    const WorkflowSnapshot& snapshot) const {
  return held().save_snapshot(snapshot);
}

// The output bytes are moved into the store's call, so the buffer the caller handed over is not
// copied at this layer.
asio::awaitable<BackendResult<void>> BackendKind::save_task_result(const std::string& instance_id,
                                                                   const std::string& task_id,
                                                                   Bytes output) const {
  return held().save_task_result(instance_id, task_id, std::move(output));
}

asio::awaitable<BackendResult<WorkflowSnapshot>> BackendKind::load_snapshot(
    const std::string& instance_id) const {
  return held().load_snapshot(instance_id);
}

// The bool the store yields reports whether the conditional write took place. The condition check
// and the write stay inside one store call rather than being split into a load followed by a save
// here.
asio::awaitable<BackendResult<bool>> BackendKind::save_snapshot_if(
    const WorkflowSnapshot& snapshot, const korvel_persistence::StillAtTask& condition) const {
  return held().save_snapshot_if(snapshot, condition);
}

asio::awaitable<BackendResult<void>> BackendKind::store_signal(const std::string& instance_id,
                                                               SignalKind kind,
                                                               SignalRequest request) const {
  // The request is moved on, so the store's awaitable owns it and the caller's object is left
  // moved-from.
  return held().store_signal(instance_id, kind, std::move(request));
}

asio::awaitable<BackendResult<std::optional<SignalRequest>>> BackendKind::get_signal(
    const std::string& instance_id, SignalKind kind) const {
  return held().get_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> BackendKind::clear_signal(const std::string& instance_id,
                                                               SignalKind kind) const {
  return held().clear_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> BackendKind::send_event(const std::string& instance_id,
                                                             const std::string& signal_name,
                                                             Bytes payload) const {
  // The payload is moved into the store's call. The signal name is passed by reference and must
  // outlive the awaited operation.
  return held().send_event(instance_id, signal_name, std::move(payload));
}

asio::awaitable<BackendResult<std::optional<Bytes>>> BackendKind::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  return held().consume_event(instance_id, signal_name);
}

// Taking the event and applying the EventUse stay one call to the store, so no other caller can
// run between the take and the write that records it.
asio::awaitable<BackendResult<std::optional<Bytes>>> BackendKind::take_event(
    const std::string& instance_id, const std::string& signal_name,
    const korvel_persistence::EventUse& use) const {
  return held().take_event(instance_id, signal_name, use);
}

asio::awaitable<BackendResult<bool>> BackendKind::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  // The optional task id is moved on unchanged. An empty optional reaches the store as empty, with
  // no default filled in here.
  return held().check_and_cancel(instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<bool>> BackendKind::check_and_pause(
    const std::string& instance_id) const {
  return held().check_and_pause(instance_id);
}

asio::awaitable<BackendResult<WorkflowSnapshot>> BackendKind::unpause(
    const std::string& instance_id) const {
  return held().unpause(instance_id);
}

asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>> BackendKind::claim_task(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    std::optional<korvel_core::SignedDuration> ttl) const {
  // The ttl stays optional all the way to the store, so whatever an absent ttl means is decided
  // there, not in this layer.
  return held().claim_task(instance_id, task_id, worker_id, ttl);
}

asio::awaitable<BackendResult<void>> BackendKind::release_task_claim(
    const std::string& instance_id, const std::string& task_id,
    const std::string& worker_id) const {
  return held().release_task_claim(instance_id, task_id, worker_id);
}

asio::awaitable<BackendResult<void>> BackendKind::extend_task_claim(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    korvel_core::SignedDuration additional) const {
  return held().extend_task_claim(instance_id, task_id, worker_id, additional);
}

// The limit and the definition-hash filter reach the store as given. This layer neither clamps the
// limit nor filters the tasks returned.
asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>>
BackendKind::find_available_tasks(
    const std::string& worker_id, std::size_t limit,
    const korvel_persistence::DefinitionHashFilter& definition_hashes) const {
  return held().find_available_tasks(worker_id, limit, definition_hashes);
}

}  // namespace korvel_py
