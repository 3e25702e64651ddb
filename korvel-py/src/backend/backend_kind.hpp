#pragma once

// The storage selector: the one store type through which a pooled worker and its handle reach
// storage, holding either the in-memory store or the PostgreSQL store.
//
// Every operation is passed on to the held store unchanged, through the forwarding base; the
// selector holds nothing else (no cache, no lock). check_and_cancel, check_and_pause, unpause,
// check_requests, save_and_check_requests and save_run_start_and_check_requests (which the
// forwarding base leaves as separate calls) reach each store's own form: built from separate calls
// instead, a worker's check after its task could save a pause from an old copy over another
// worker's result. The same holds for the conditional writes and for the take of an event with the
// write that records it.
//
// Thread safety: as the held store's. The in-memory store may be used from any thread; the
// PostgreSQL store only on the runtime whose pool it opened (a started worker's own).

#include <memory>
#include <variant>

#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/forwarding.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/postgres/backend.hpp"

namespace korvel_py {

class BackendKind final : public korvel_persistence::ForwardingBackend {
 public:
  using InMemory = std::shared_ptr<const korvel_persistence::InMemoryBackend>;
  using Postgres = std::shared_ptr<const korvel_postgres::PostgresBackend>;
  using Store = std::variant<InMemory, Postgres>;

  explicit BackendKind(Store store) : store_(std::move(store)) {}

  const Store& store() const { return store_; }

  asio::awaitable<
      korvel_persistence::BackendResult<std::optional<korvel_persistence::RequestCheck>>>
  save_and_check_requests(const korvel_core::WorkflowSnapshot& snapshot,
                          std::optional<std::string> interrupted_at_task,
                          const korvel_persistence::WhereLeft* condition = nullptr,
                          korvel_persistence::WalkClaim* claim = nullptr) const override {
    return target().save_and_check_requests(snapshot, std::move(interrupted_at_task), condition,
                                            claim);
  }
  asio::awaitable<korvel_persistence::BackendResult<korvel_persistence::RunStarted>>
  save_run_start_and_check_requests(const korvel_core::WorkflowSnapshot& snapshot,
                                    std::optional<std::string> interrupted_at_task,
                                    korvel_persistence::WalkClaim* claim = nullptr) const override {
    return target().save_run_start_and_check_requests(snapshot, std::move(interrupted_at_task),
                                                      claim);
  }

 private:
  const korvel_persistence::Backend& target() const override {
    return std::visit(
        [](const auto& store) -> const korvel_persistence::Backend& { return *store; }, store_);
  }

  Store store_;
};

}  // namespace korvel_py
