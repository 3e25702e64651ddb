#pragma once

// The store that lives in the process: four maps (snapshots, task claims, pending requests,
// buffered events), each behind its own reader-writer lock. Nothing is written anywhere else;
// everything is gone when the last holder lets the store go.

#include <memory>
#include <string>

#include "korvel/persistence/backend.hpp"

namespace korvel_persistence::in_memory {

namespace detail {
struct Maps;  // the four locked maps (src/in_memory/maps.hpp)
}  // namespace detail

// Thread safety: one store is shared by reference count between the durable engine's calling
// thread and every worker thread made from the same Python store object; every operation may run
// concurrently with any other. An operation does its synchronous work under its locks and
// co_returns: it never suspends, and no lock outlives the call. Operations that hold several
// locks take them in one fixed order (snapshots, claims, signals, events), so the store cannot
// deadlock.
//
// Failure mode: an exception that escapes while a map's write lock is held (for instance
// std::bad_alloc while copying a snapshot) marks that lock poisoned for the life of the store,
// since the map may be half-changed. The failing operation returns Backend(<exception text>);
// every later operation that needs that map returns
// Backend("Lock error: poisoned lock: another task failed inside"). The other maps keep working.
// No exception leaves an operation.
//
// Differences from the provided compound forms: check_and_cancel, check_and_pause, unpause and
// take_event test the state and change it in one step, under the locks they need held together, so
// a request and the state it acts on are never seen half-applied; the conditional writes test the
// condition and write under the snapshots write lock. check_requests and save_and_check_requests
// run their steps one after the other within one call.
class InMemoryBackend final : public backend::Backend {
 public:
  // A new, empty store. Cannot fail except by running out of memory.
  static std::shared_ptr<InMemoryBackend> create();

  InMemoryBackend();
  ~InMemoryBackend() override;
  InMemoryBackend(const InMemoryBackend&) = delete;
  InMemoryBackend& operator=(const InMemoryBackend&) = delete;

  // SnapshotStore
  // With a claim change, the claims are changed under the claims lock taken inside the snapshots
  // lock, in the one step.
  asio::awaitable<backend::BackendResult<bool>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot, const backend::WhereLeft* condition = nullptr,
      backend::WalkClaim* claim = nullptr) const override;
  asio::awaitable<backend::BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const override;
  // A missing instance is NotFound(instance id) and the output is dropped.
  asio::awaitable<backend::BackendResult<bool>> save_task_result(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const backend::WhereLeft* condition = nullptr) const override;

  // SignalStore. A cancel request on a Cancelled instance and a pause request on a Paused one
  // are accepted and record nothing. The state test and the recording happen under the
  // snapshots and signals locks held together, so a request is never recorded for an instance
  // that has meanwhile reached a state that refuses it.
  asio::awaitable<backend::BackendResult<void>> store_signal(
      const std::string& instance_id, korvel_core::SignalKind kind,
      korvel_core::SignalRequest request) const override;
  asio::awaitable<backend::BackendResult<std::optional<korvel_core::SignalRequest>>> get_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<backend::BackendResult<void>> clear_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<backend::BackendResult<void>> send_event(
      const std::string& instance_id, const std::string& signal_name,
      korvel_core::Bytes payload) const override;
  asio::awaitable<backend::BackendResult<std::optional<korvel_core::Bytes>>> consume_event(
      const std::string& instance_id, const std::string& signal_name) const override;
  // One step: the event is taken and its use written under the snapshots and events write locks
  // held together.
  asio::awaitable<backend::BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const backend::EventUse& use) const override;

  // One-step forms (see the class comment). A pending request on a missing instance is
  // NotFound(instance id); without a pending request the snapshot is not looked at.
  asio::awaitable<backend::BackendResult<bool>> check_and_cancel(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<backend::BackendResult<bool>> check_and_pause(
      const std::string& instance_id) const override;
  asio::awaitable<backend::RequestCheck> check_requests(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<backend::BackendResult<std::optional<backend::RequestCheck>>>
  save_and_check_requests(const korvel_core::WorkflowSnapshot& snapshot,
                          std::optional<std::string> interrupted_at_task,
                          const backend::WhereLeft* condition = nullptr,
                          backend::WalkClaim* claim = nullptr) const override;
  asio::awaitable<backend::BackendResult<korvel_core::WorkflowSnapshot>> unpause(
      const std::string& instance_id) const override;

  // TaskClaimStore. `claimed_at` is the current Unix second (fraction dropped); the expiry is
  // now + ttl to the nanosecond, so a claim never lapses before `ttl` has passed. An expiry
  // outside the representable time range means no expiry. A claim is expired once the current
  // time is at or past its expiry. Claims are keyed by the (instance id, task id) pair (a
  // walk's, by instance id and then task id), so ids that contain ':' never share a claim.
  asio::awaitable<backend::BackendResult<std::optional<korvel_core::TaskClaim>>> claim_task(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      std::optional<korvel_core::SignedDuration> ttl) const override;
  asio::awaitable<backend::BackendResult<void>> release_task_claim(
      const std::string& instance_id, const std::string& task_id,
      const std::string& worker_id) const override;
  // The new expiry is the stored expiry + additional, to the nanosecond; an expired claim
  // extended into the future becomes live again. A sum outside the time range is
  // Backend("Time overflow").
  asio::awaitable<backend::BackendResult<void>> extend_task_claim(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const override;
  // Under the claims write lock, at the current time, by claim_task's expiry rule; with a
  // condition, inside the snapshots read lock under which it is tested (the store's lock order).
  asio::awaitable<backend::BackendResult<bool>> change_walk_claim(
      const std::string& instance_id, backend::WalkClaim& claim,
      const backend::WhereLeft* condition = nullptr) const override;

  // Under the snapshots write lock: the instance leaves the index that the scans read (below)
  // while it shows the mark, until its next write files it again.
  asio::awaitable<backend::BackendResult<void>> leave_instance(
      const backend::LeftInstance& left) const override;

  // The scan, in five stages, each releasing its locks before the next, and each looking only at
  // instances of the filter's definitions when a filter is given. Stages 3 and 5 visit only what
  // may yield a task now: an index kept by every write of a snapshot files each instance by the
  // time from which it can (korvel_core::ready_time; a retry, a delay's wake or a wait's timeout
  // ahead, or an instance left as it stood, is never visited), and the waits of the buffered
  // events are found from the events:
  //  1. drop every expired claim;
  //  2. apply the pending requests of InProgress instances that hold no claim, each through the
  //     one-step check_and_cancel (interrupting the node the instance stands at), then
  //     check_and_pause;
  //  3. find InProgress instances without a pending cancel or pause request that are parked at a
  //     delay whose wake time has come, or at a signal wait that has a buffered event or whose
  //     timeout has come;
  //  4. advance them in place, each after re-testing that it is still InProgress at that node: a
  //     delay moves to its next task, or completes with its recorded input; a signal wait records
  //     the oldest event (or an empty result on timeout) under its id and moves to its next task,
  //     or completes with that payload;
  //  5. collect InProgress instances without a pending request, at a task with no claim (live or
  //     not) on the id they are offered under, and either no retry
  //     waiting for a later time or a stored result (korvel_core::ready_task: a finished task
  //     is offered so that a worker moves the instance past it), whose input (last completed
  //     output, else the initial input) exists; stop as soon as
  //     `limit` tasks are collected (the test follows each addition, so a limit of 0 yields at
  //     most one task).
  // The result is then stably sorted so that tasks whose last failed attempt ran on `worker_id`
  // come last; otherwise the order is that in which they became ready (an instance that stays
  // ready keeps its place through its writes). The work of finished stages stays done when a
  // later stage fails on a poisoned lock.
  asio::awaitable<backend::BackendResult<std::vector<korvel_core::AvailableTask>>>
  find_available_tasks(const std::string& worker_id, std::size_t limit,
                       const backend::TaskFilter& filter) const override;

 private:
  friend struct InMemoryBackendTestPeer;  // the tests' access to the locks and the scans' reads
  std::unique_ptr<detail::Maps> maps_;
};

}  // namespace korvel_persistence::in_memory

namespace korvel_persistence {
using in_memory::InMemoryBackend;
}  // namespace korvel_persistence
