/*
 * Three forwarding stores pass each operation, with its arguments, to the same-named method of
 * another store. Snapshot operations go to snapshot_target(), signal and event operations to
 * signal_target(), and task and walk claim operations to claim_target(). None of these methods is
 * a coroutine, and none awaits or inspects anything: each returns the target's awaitable as it is.
 * Results, errors and conditional refusals therefore come straight from the target. Arguments
 * taken by value are moved on, and pointer arguments reach the target as given, null included.
 */
#include "korvel/persistence/forwarding.hpp"

#include <utility>

namespace korvel_persistence::backend {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;

// A null condition or claim is forwarded as null, so the target alone decides what the absence
// means.
asio::awaitable<BackendResult<bool>> ForwardingSnapshotStore::save_snapshot(
    const WorkflowSnapshot& snapshot, const WhereLeft* condition, WalkClaim* claim) const {
  return snapshot_target().save_snapshot(snapshot, condition, claim);
}

asio::awaitable<BackendResult<bool>> ForwardingSnapshotStore::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output,
    const WhereLeft* condition) const {
  // output is taken by value and moved into the target call, so the payload is handed on without a
  // further copy.
  return snapshot_target().save_task_result(instance_id, task_id, std::move(output), condition);
}

asio::awaitable<BackendResult<WorkflowSnapshot>> ForwardingSnapshotStore::load_snapshot(
    const std::string& instance_id) const {
  return snapshot_target().load_snapshot(instance_id);
}

// The Instant returned, or the error in its place, is whatever the target produces.
asio::awaitable<BackendResult<korvel_core::Instant>> ForwardingSnapshotStore::save_run_start(
    const WorkflowSnapshot& snapshot, WalkClaim* claim) const {
  return snapshot_target().save_run_start(snapshot, claim);
}

asio::awaitable<BackendResult<void>> ForwardingSignalStore::store_signal(
    const std::string& instance_id, SignalKind kind, SignalRequest request) const {
  // request is moved on; whether the instance's state accepts it is left to the signal target.
  return signal_target().store_signal(instance_id, kind, std::move(request));
}

asio::awaitable<BackendResult<std::optional<SignalRequest>>> ForwardingSignalStore::get_signal(
    const std::string& instance_id, SignalKind kind) const {
  return signal_target().get_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> ForwardingSignalStore::clear_signal(
    const std::string& instance_id, SignalKind kind) const {
  return signal_target().clear_signal(instance_id, kind);
}

asio::awaitable<BackendResult<void>> ForwardingSignalStore::send_event(
    const std::string& instance_id, const std::string& signal_name, Bytes payload) const {
  return signal_target().send_event(instance_id, signal_name, std::move(payload));
}

asio::awaitable<BackendResult<std::optional<Bytes>>> ForwardingSignalStore::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  return signal_target().consume_event(instance_id, signal_name);
}

asio::awaitable<BackendResult<std::optional<Bytes>>> ForwardingSignalStore::take_event(
    const std::string& instance_id, const std::string& signal_name, const EventUse& use) const {
  // use is passed by const reference, so the target sees the caller's object for as long as the
  // caller keeps it alive.
  return signal_target().take_event(instance_id, signal_name, use);
}

asio::awaitable<BackendResult<bool>> ForwardingSignalStore::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  // interrupted_at_task is moved into the target call; an empty optional stays empty.
  return signal_target().check_and_cancel(instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<bool>> ForwardingSignalStore::check_and_pause(
    const std::string& instance_id) const {
  return signal_target().check_and_pause(instance_id);
}

// Unlike its siblings, this returns RequestCheck directly rather than wrapped in BackendResult,
// matching the target's signature.
asio::awaitable<RequestCheck> ForwardingSignalStore::check_requests(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  return signal_target().check_requests(instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<WorkflowSnapshot>> ForwardingSignalStore::unpause(
    const std::string& instance_id) const {
  return signal_target().unpause(instance_id);
}

asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>>
ForwardingTaskClaimStore::claim_task(const std::string& instance_id, const std::string& task_id,
                                     const std::string& worker_id,
                                     std::optional<korvel_core::SignedDuration> ttl) const {
  // An empty ttl is forwarded as empty; no default expiry is substituted here.
  return claim_target().claim_task(instance_id, task_id, worker_id, ttl);
}

asio::awaitable<BackendResult<void>> ForwardingTaskClaimStore::release_task_claim(
    const std::string& instance_id, const std::string& task_id,
    const std::string& worker_id) const {
  return claim_target().release_task_claim(instance_id, task_id, worker_id);
}

asio::awaitable<BackendResult<void>> ForwardingTaskClaimStore::extend_task_claim(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    korvel_core::SignedDuration additional) const {
  return claim_target().extend_task_claim(instance_id, task_id, worker_id, additional);
}

asio::awaitable<BackendResult<bool>> ForwardingTaskClaimStore::change_walk_claim(
    const std::string& instance_id, WalkClaim& claim, const WhereLeft* condition) const {
  // claim is a non-const reference, so anything the target writes into it, such as whether the
  // claim was taken, reaches the caller.
  return claim_target().change_walk_claim(instance_id, claim, condition);
}

asio::awaitable<BackendResult<void>> ForwardingTaskClaimStore::leave_instance(
    const LeftInstance& left) const {
  return claim_target().leave_instance(left);
}

asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>>
ForwardingTaskClaimStore::find_available_tasks(
    const std::string& worker_id, std::size_t limit, const TaskFilter& filter) const {
  // limit and filter reach the target unchanged: this wrapper neither caps nor filters the tasks
  // the target returns.
  return claim_target().find_available_tasks(worker_id, limit, filter);
}

}  // namespace korvel_persistence::backend
