// The claims a durable walk holds (walk_claims.hpp).

#include "execution/executors/walk_claims.hpp"

#include "execution/executors/walk_copy.hpp"

#include <utility>
#include <variant>

namespace korvel_runtime {

using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;

// A task node's key is its own id; a fork's is its first task id; any other node kind, or null,
// gets none.
std::optional<std::string_view> claim_key(const WorkflowContinuation* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* task = std::get_if<WorkflowContinuation::Task>(&node->node)) return task->id;
  if (std::holds_alternative<WorkflowContinuation::Fork>(node->node)) return node->first_task_id();
  return std::nullopt;
}

// A fork without branches, or whose first branch is null, is keyed by the fixed text "unknown".
std::string_view fork_claim_key(const WorkflowContinuation::Fork& fork) {
  if (fork.branches.empty() || !fork.branches.front()) return "unknown";
  return fork.branches.front()->first_task_id();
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

// Only the take side is reset here; `release` still names the held claim, so the same write gives
// it up.
korvel_persistence::WalkClaim* WalkClaims::change(std::optional<std::string_view> take) {
  pending_.take = take;
  pending_.taken = false;
  // The time is taken before the store call, so the keeper counts the claim's lifetime from the
  // moment it was asked for.
  if (settings_.keeper) asked_at_ = std::chrono::steady_clock::now();
  return &pending_;
}

// Unless `failed`, every outcome other than a landed take clears `release` and tells the keeper to
// keep nothing. Example: written with take "a" but taken false leaves nothing held and answers
// false.
bool WalkClaims::landed(bool written, bool failed) {
  if (failed) return true;  // nothing changed
  if (written && pending_.taken) {
    pending_.release = pending_.take;
    keep_held();
    return true;
  }
  if (pending_.release) {
    pending_.release.reset();
    keep_held();
  }
  return !(written && pending_.take);
}

asio::awaitable<RuntimeResult<bool>> WalkClaims::hold(
    std::string_view key, const korvel_core::WorkflowSnapshot& copy,
    const korvel_persistence::SnapshotStore& store) {
  if (holds(key)) co_return true;
  const std::optional<korvel_persistence::WhereLeft> where = standing(copy);
  change(own(key));
  auto changed = co_await settings_.store->change_walk_claim(instance_id_, pending_,
                                                             where ? &*where : nullptr);
  if (!changed) co_return std::unexpected(RuntimeError(changed.error()));
  // Computed before the write check: for an unwritten change landed() answers true, so `kept_off`
  // is true only when the write landed without the take.
  const bool kept_off = !landed(*changed);
  if (!*changed) {
    // With no standing to condition on, a refused change means the instance moved on.
    if (!where) co_return std::unexpected(overtaken());
    RuntimeError refused = co_await not_written(store, instance_id_, *where);
    co_return std::unexpected(std::move(refused));
  }
  co_return !kept_off;
}

asio::awaitable<void> WalkClaims::release_quietly() {
  if (!pending_.release) co_return;
  change(std::nullopt);
  auto released = co_await settings_.store->change_walk_claim(instance_id_, pending_);
  // On failure `release` stays set, so the tracker still names the claim until it lapses.
  if (released) (void)landed(true);
}

std::string_view WalkClaims::own(std::string_view key) {
  // The held key is found by pointer identity, so the new key goes into the other slot and the
  // view in `release` stays valid.
  const bool first_held = pending_.release && pending_.release->data() == owned_[0].data();
  std::string& slot = owned_[first_held ? 1 : 0];
  slot.assign(key);
  return slot;
}

void WalkClaims::keep_held() {
  if (!settings_.keeper) return;
  if (!pending_.release) {
    kept_ = ClaimKeeper::Kept{};
  } else if (kept_) {
    // Moving the existing keep to the new key avoids starting a second one.
    kept_.retarget(*pending_.release, asked_at_);  // the step's common case: no allocation
  } else {
    kept_ = settings_.keeper->keep(instance_id_, std::string(*pending_.release), settings_.holder,
                                   asked_at_);
  }
}

asio::awaitable<RuntimeResult<bool>> hold_place(WalkClaims& claims, std::string_view key, bool here,
                                                korvel_core::WorkflowSnapshot& copy,
                                                const korvel_persistence::SnapshotStore& store) {
  if (claims.holds(key)) co_return true;
  if (here) co_return co_await claims.hold(key, copy, store);
  // Made before the position changes, the same order set_deadline_if_needed keeps before its own
  // change.
  WalkCopy moving(copy);
  copy.update_position(
      korvel_core::ExecutionPosition{korvel_core::ExecutionPosition::AtTask{std::string(key)}});
  auto saved = co_await moving.save(store, &claims, key);
  if (saved) co_return true;
  // A worker's claim on the node answers false, as hold() does, not an error.
  if (is_claimed_by_worker(saved.error())) co_return false;
  co_return std::unexpected(std::move(saved.error()));
}

}  // namespace korvel_runtime
