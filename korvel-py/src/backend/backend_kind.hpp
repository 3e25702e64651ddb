#pragma once

// The storage selector: the one store type through which a pooled worker and its handle reach
// storage, holding either the in-memory store or the PostgreSQL store.
//
// Every operation is passed on to the held store unchanged, its arguments as they are and its
// result or BackendError as the store gives it; the selector holds nothing else (no cache, no
// lock). check_and_cancel, check_and_pause and unpause are passed on too, to each store's own
// one-step form: built from separate calls instead, a worker's check after its task could save a
// pause from an old copy over another worker's result. The same holds for the conditional save
// and for the take of an event with the write that records it.
//
// Thread safety: as the held store's. The in-memory store may be used from any thread; the
// PostgreSQL store only on the runtime whose pool it opened (a started worker's own).

#include <memory>
#include <variant>

#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/postgres/backend.hpp"

namespace korvel_py {

class BackendKind final : public korvel_persistence::Backend {
 public:
  using InMemory = std::shared_ptr<const korvel_persistence::InMemoryBackend>;
  using Postgres = std::shared_ptr<const korvel_postgres::PostgresBackend>;
  using Store = std::variant<InMemory, Postgres>;

  explicit BackendKind(Store store) : store_(std::move(store)) {}

  const Store& store() const { return store_; }

  // SnapshotStore
  asio::awaitable<korvel_persistence::BackendResult<void>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot) const override;
  asio::awaitable<korvel_persistence::BackendResult<void>> save_task_result(
      const std::string& instance_id, const std::string& task_id,
      korvel_core::Bytes output) const override;
  asio::awaitable<korvel_persistence::BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const override;
  asio::awaitable<korvel_persistence::BackendResult<bool>> save_snapshot_if(
      const korvel_core::WorkflowSnapshot& snapshot,
      const korvel_persistence::StillAtTask& condition) const override;

  // SignalStore, the compound operations included
  asio::awaitable<korvel_persistence::BackendResult<void>> store_signal(
      const std::string& instance_id, korvel_core::SignalKind kind,
      korvel_core::SignalRequest request) const override;
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::SignalRequest>>>
  get_signal(const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<korvel_persistence::BackendResult<void>> clear_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<korvel_persistence::BackendResult<void>> send_event(
      const std::string& instance_id, const std::string& signal_name,
      korvel_core::Bytes payload) const override;
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>>
  consume_event(const std::string& instance_id, const std::string& signal_name) const override;
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const korvel_persistence::EventUse& use) const override;
  asio::awaitable<korvel_persistence::BackendResult<bool>> check_and_cancel(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<korvel_persistence::BackendResult<bool>> check_and_pause(
      const std::string& instance_id) const override;
  asio::awaitable<korvel_persistence::BackendResult<korvel_core::WorkflowSnapshot>> unpause(
      const std::string& instance_id) const override;

  // TaskClaimStore
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::TaskClaim>>>
  claim_task(const std::string& instance_id, const std::string& task_id,
             const std::string& worker_id,
             std::optional<korvel_core::SignedDuration> ttl) const override;
  asio::awaitable<korvel_persistence::BackendResult<void>> release_task_claim(
      const std::string& instance_id, const std::string& task_id,
      const std::string& worker_id) const override;
  asio::awaitable<korvel_persistence::BackendResult<void>> extend_task_claim(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const override;
  asio::awaitable<korvel_persistence::BackendResult<std::vector<korvel_core::AvailableTask>>>
  find_available_tasks(
      const std::string& worker_id, std::size_t limit,
      const korvel_persistence::DefinitionHashFilter& definition_hashes) const override;

 private:
  const korvel_persistence::Backend& held() const {
    return std::visit(
        [](const auto& store) -> const korvel_persistence::Backend& { return *store; }, store_);
  }

  Store store_;
};

}  // namespace korvel_py
