#pragma once

// Stores that pass their operations on to another store: one base per store interface.
//
// Every operation is passed on to the same operation of the target, its arguments as they are and
// its result or BackendError as the target gives it; the compound operations go to the target's
// own forms (a store's one-step check_and_cancel, check_and_pause, check_requests, unpause,
// conditional writes and take of an event), never to the provided multi-step forms over the
// forwarding store. A user derives from the base of the interface it implements, names its
// target, and overrides only the operations it changes (one that replaces check_and_cancel or
// check_and_pause replaces check_requests too, which otherwise reaches the target's own).
// save_run_start is passed on as well: the start it marks is the target's (its clock, in its
// step), so a run's first save never reaches this store's save_snapshot, and a store that changes
// how snapshots are saved overrides save_run_start too. save_and_check_requests and
// save_run_start_and_check_requests alone are not passed on: they run as this store's
// save_snapshot or save_run_start, then its check_requests, so that a store that changes those
// keeps them (a store that changes nothing may pass them on).
//
// Each operation returns the target's own awaitable, which the caller awaits at once: the
// references it borrows are the caller's, and the target must outlive it (a user that holds its
// target keeps it alive as long as itself).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "korvel/persistence/backend.hpp"

namespace korvel_persistence::backend {

class ForwardingSnapshotStore : public virtual SnapshotStore {
 public:
  asio::awaitable<BackendResult<bool>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot, const WhereLeft* condition = nullptr,
      WalkClaim* claim = nullptr) const override;
  asio::awaitable<BackendResult<bool>> save_task_result(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const WhereLeft* condition = nullptr) const override;
  asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const override;
  asio::awaitable<BackendResult<korvel_core::Instant>> save_run_start(
      const korvel_core::WorkflowSnapshot& snapshot, WalkClaim* claim = nullptr) const override;

 protected:
  // The store that every operation reaches.
  virtual const SnapshotStore& snapshot_target() const = 0;
};

class ForwardingSignalStore : public virtual SignalStore, public ForwardingSnapshotStore {
 public:
  asio::awaitable<BackendResult<void>> store_signal(
      const std::string& instance_id, korvel_core::SignalKind kind,
      korvel_core::SignalRequest request) const override;
  asio::awaitable<BackendResult<std::optional<korvel_core::SignalRequest>>> get_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& instance_id,
                                                    korvel_core::SignalKind kind) const override;
  asio::awaitable<BackendResult<void>> send_event(const std::string& instance_id,
                                                  const std::string& signal_name,
                                                  korvel_core::Bytes payload) const override;
  asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> consume_event(
      const std::string& instance_id, const std::string& signal_name) const override;
  asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const EventUse& use) const override;
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<BackendResult<bool>> check_and_pause(
      const std::string& instance_id) const override;
  asio::awaitable<RequestCheck> check_requests(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> unpause(
      const std::string& instance_id) const override;

 protected:
  // The store that every operation reaches, the snapshot operations included.
  virtual const SignalStore& signal_target() const = 0;

 private:
  const SnapshotStore& snapshot_target() const final { return signal_target(); }
};

class ForwardingTaskClaimStore : public virtual TaskClaimStore {
 public:
  asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>> claim_task(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      std::optional<korvel_core::SignedDuration> ttl) const override;
  asio::awaitable<BackendResult<void>> release_task_claim(
      const std::string& instance_id, const std::string& task_id,
      const std::string& worker_id) const override;
  asio::awaitable<BackendResult<void>> extend_task_claim(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const override;
  asio::awaitable<BackendResult<bool>> change_walk_claim(
      const std::string& instance_id, WalkClaim& claim,
      const WhereLeft* condition = nullptr) const override;
  asio::awaitable<BackendResult<void>> leave_instance(const LeftInstance& left) const override;
  asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>> find_available_tasks(
      const std::string& worker_id, std::size_t limit, const TaskFilter& filter) const override;

 protected:
  // The store that every operation reaches.
  virtual const TaskClaimStore& claim_target() const = 0;
};

class ForwardingBackend : public Backend,
                          public ForwardingSignalStore,
                          public ForwardingTaskClaimStore {
 protected:
  // The store that every operation of the three interfaces reaches.
  virtual const Backend& target() const = 0;

 private:
  const SignalStore& signal_target() const final { return target(); }
  const TaskClaimStore& claim_target() const final { return target(); }
};

}  // namespace korvel_persistence::backend

namespace korvel_persistence {
using backend::ForwardingBackend;
using backend::ForwardingSignalStore;
using backend::ForwardingSnapshotStore;
using backend::ForwardingTaskClaimStore;
}  // namespace korvel_persistence
