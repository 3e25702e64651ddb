#pragma once

// The store through which a worker runs a fork: the one instance's snapshot writes stay in memory
// until the worker stores the outcome with one conditional save, so a fork reached by a worker is
// stored whole or not at all (a worker that stops midway leaves the instance where it was, for the
// next claim to run the fork again). Everything else reaches the real store: pending requests are
// applied there by the real store's own checks. The staged instance takes no signal events: an
// event must leave its queue in the same store step that records its use, and a fork's outcome is
// stored only at its end. So a branch that reaches a signal wait parks the fork, buffered event or
// not, and the durable resume that runs the fork again takes the event in one step with its use.
//
// Used on the worker's runtime only; not thread safe.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/forwarding.hpp"

namespace korvel_runtime::worker_detail {

class StagedInstance final : public korvel_persistence::ForwardingSignalStore {
 public:
  StagedInstance(std::shared_ptr<const korvel_persistence::SignalStore> real,
                 korvel_core::WorkflowSnapshot staged)
      : real_(std::move(real)), staged_(std::move(staged)) {}

  // The instance as the writes so far left it.
  const korvel_core::WorkflowSnapshot& staged() const { return staged_; }

  // The staged instance is read here, and its snapshot writes stay here, their conditions tested
  // on the staged snapshot; other instances' reach the real store.
  asio::awaitable<korvel_persistence::BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const override;
  asio::awaitable<korvel_persistence::BackendResult<bool>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot,
      const korvel_persistence::WhereLeft* condition = nullptr) const override;
  asio::awaitable<korvel_persistence::BackendResult<bool>> save_task_result(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const korvel_persistence::WhereLeft* condition = nullptr) const override;

  // None for the staged instance, for which nothing is ever buffered (see above).
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>>
  consume_event(const std::string& instance_id, const std::string& signal_name) const override;

  // The take of an event runs as separate steps on this store (the provided form), so that the
  // staged instance's writes stay here too. Everything else is passed on to the real store, its
  // one-step checks included.
  asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const korvel_persistence::EventUse& use) const override;

 private:
  const korvel_persistence::SignalStore& signal_target() const override { return *real_; }

  bool is_staged(const std::string& instance_id) const {
    return instance_id == staged_.instance_id;
  }
  // Whether a write of the staged instance under `condition` (none: always) is made.
  bool staged_meets(const korvel_persistence::WhereLeft* condition) const {
    return condition == nullptr || korvel_persistence::backend::meets(staged_, *condition);
  }

  std::shared_ptr<const korvel_persistence::SignalStore> real_;
  mutable korvel_core::WorkflowSnapshot staged_;
};

}  // namespace korvel_runtime::worker_detail
