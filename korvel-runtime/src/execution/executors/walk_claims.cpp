// The claims a durable walk holds (walk_claims.hpp).

#include "execution/executors/walk_claims.hpp"

#include <utility>
#include <variant>

namespace korvel_runtime {

using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;

std::optional<std::string> claim_key(const WorkflowContinuation* node) {
  if (node == nullptr) return std::nullopt;
  if (std::holds_alternative<WorkflowContinuation::Task>(node->node) ||
      std::holds_alternative<WorkflowContinuation::Fork>(node->node)) {
    return std::string(node->first_task_id());
  }
  return std::nullopt;
}

std::string fork_claim_key(const WorkflowContinuation::Fork& fork) {
  if (fork.branches.empty() || !fork.branches.front()) return "unknown";
  return std::string(fork.branches.front()->first_task_id());
}

RuntimeError claimed_by_worker() { return WorkflowError{WorkflowError::ClaimedByWorker{}}; }

bool is_claimed_by_worker(const RuntimeError& error) {
  const WorkflowError* outcome = error.workflow_error();
  return outcome != nullptr && outcome->is<WorkflowError::ClaimedByWorker>();
}

WalkClaims::WalkClaims(std::string instance_id, const WalkClaimSettings& settings)
    : instance_id_(std::move(instance_id)), settings_(settings) {
  pending_.holder = settings_.holder;
  pending_.ttl = settings_.ttl;
}

korvel_persistence::WalkClaim* WalkClaims::change(std::optional<std::string> take) {
  pending_.release = held_;  // (assigned into the storage of the last change's)
  pending_.take = std::move(take);
  pending_.taken = false;
  if (settings_.keeper) asked_at_ = std::chrono::steady_clock::now();
  return &pending_;
}

bool WalkClaims::landed(bool written, bool failed) {
  if (failed) return true;  // nothing changed
  if (written && pending_.taken) {
    now_holding(std::move(pending_.take));
    return true;
  }
  if (pending_.release) now_holding(std::nullopt);
  return !(written && pending_.take);
}

asio::awaitable<RuntimeResult<bool>> WalkClaims::hold(const std::string& key) {
  if (held_ == key) co_return true;
  change(key);
  auto changed = co_await settings_.store->change_walk_claim(instance_id_, pending_);
  if (!changed) co_return std::unexpected(RuntimeError(changed.error()));
  co_return landed(true);
}

asio::awaitable<void> WalkClaims::release_quietly() {
  if (!held_) co_return;
  change(std::nullopt);
  auto released = co_await settings_.store->change_walk_claim(instance_id_, pending_);
  if (released) now_holding(std::nullopt);
}

void WalkClaims::now_holding(std::optional<std::string> key) {
  held_ = std::move(key);
  if (!held_ || !settings_.keeper) {
    kept_ = ClaimKeeper::Kept{};
  } else if (kept_) {
    kept_.retarget(*held_, asked_at_);  // the step's common case: no allocation
  } else {
    kept_ = settings_.keeper->keep(instance_id_, *held_, settings_.holder, asked_at_);
  }
}

}  // namespace korvel_runtime
