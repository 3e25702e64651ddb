// The fork node of the checkpointing walk: cached branches, running the rest in order, parking
// at the fork or moving on to its join.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "execution/executors/walk_claims.hpp"
#include "execution/fork/fork_branches.hpp"
#include "korvel/core/transitions.hpp"

namespace korvel_runtime {

using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::TaskResult;
using korvel_core::TaskResultMap;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::SignalStore;

NamedBranchResults to_branch_results(const std::vector<FinishedBranch>& finished) {
  NamedBranchResults results;
  results.reserve(finished.size());
  for (const auto& branch : finished) results.push_back({branch.branch_id, branch.output});
  return results;
}

std::optional<std::vector<FinishedBranch>> collect_cached_branches(
    const std::vector<std::shared_ptr<const WorkflowContinuation>>& branches,
    const WorkflowSnapshot& snapshot) {
  std::vector<FinishedBranch> finished;
  finished.reserve(branches.size());
  for (const auto& branch : branches) {
    if (!branch) return std::nullopt;
    const WorkflowContinuation* result_node = branch_result_node(*branch);
    if (result_node == nullptr) return std::nullopt;
    auto stored = snapshot.get_task_result_bytes(result_node->id());
    if (!stored) return std::nullopt;
    finished.push_back({branch->id(), result_node->id(), std::move(*stored)});
  }
  return finished;
}

TaskResultMap build_completed_branches(const std::vector<FinishedBranch>& finished) {
  TaskResultMap map;
  for (const auto& branch : finished) {
    map.insert_or_assign(branch.branch_id, TaskResult{branch.branch_id, branch.output});
  }
  return map;
}

asio::awaitable<RuntimeResult<ForkBranchesOutcome>> execute_fork_branches_sequential(
    const WorkflowContinuation::Fork& fork, Bytes input, WorkflowSnapshot& snapshot,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  ForkBranchesOutcome outcome;
  outcome.finished.reserve(fork.branches.size());
  for (const auto& branch : fork.branches) {
    if (!branch) {
      co_return std::unexpected(
          RuntimeError(WorkflowError{WorkflowError::BranchNotFound{fork.id}}));
    }
    // A branch without a result node ends in an empty fork: running it reports that failure.
    const WorkflowContinuation* result_node = branch_result_node(*branch);
    const std::string result_id = result_node ? result_node->id() : branch->id();
    if (result_node != nullptr) {
      if (auto stored = snapshot.get_task_result_bytes(result_id)) {
        outcome.finished.push_back({branch->id(), result_id, std::move(*stored)});
        continue;
      }
    }

    auto output = co_await execute_branch_with_checkpointing(*branch, input, snapshot, store,
                                                             executor);
    if (output) {
      // The branch recorded its result node's output itself, as it ran that node.
      if (snapshot.get_task_result(result_id) == nullptr) {
        auto saved = co_await record_branch_result(snapshot, result_id, *output, store);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
      }
      outcome.finished.push_back({branch->id(), result_id, std::move(*output)});
      continue;
    }
    const WorkflowError* error = output.error().workflow_error();
    const auto* waiting = error ? error->get<WorkflowError::Waiting>() : nullptr;
    if (waiting == nullptr) co_return std::unexpected(std::move(output.error()));
    // The fork waits until the last of its waiting branches may go on.
    outcome.wake_at =
        outcome.wake_at ? std::max(*outcome.wake_at, waiting->wake_at) : waiting->wake_at;
  }
  co_return outcome;
}

asio::awaitable<RuntimeResult<void>> park_at_fork(const WorkflowContinuation::Fork& fork,
                                                  const std::vector<FinishedBranch>& finished,
                                                  Instant wake_at, WorkflowSnapshot& snapshot,
                                                  const SignalStore& store, WalkClaims* claims) {
  // The walk's copy holds every result the branches recorded, inside them too, so parking from
  // it keeps them all for the next walk.
  WalkCopy copy(snapshot);
  for (const auto& branch : finished) {
    snapshot.mark_task_completed(branch.result_id, branch.output);
  }
  snapshot.update_position(ExecutionPosition{
      ExecutionPosition::AtFork{fork.id, build_completed_branches(finished), wake_at}});
  auto saved = co_await copy.save(store, claims);
  if (!saved) co_return saved;
  co_return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Waiting{wake_at}}));
}

asio::awaitable<RuntimeResult<void>> settle_fork_outcome(const WorkflowContinuation::Fork& fork,
                                                         const ForkBranchesOutcome& outcome,
                                                         WorkflowSnapshot& snapshot,
                                                         const SignalStore& store,
                                                         WalkClaims* claims) {
  if (outcome.wake_at) {
    co_return co_await park_at_fork(fork, outcome.finished, *outcome.wake_at, snapshot, store,
                                    claims);
  }
  const std::string instance_id = snapshot.instance_id;
  auto guard = co_await check_guards(store, instance_id, std::nullopt);
  if (!guard) co_return guard;
  WalkCopy copy(snapshot);
  for (const auto& branch : outcome.finished) {
    snapshot.mark_task_completed(branch.result_id, branch.output);
  }
  if (fork.join) {
    snapshot.update_position(ExecutionPosition{ExecutionPosition::AtJoin{
        std::string(fork.join->first_task_id()), build_completed_branches(outcome.finished)}});
    co_return co_await copy.save(store, claims, claim_key(fork.join.get()));
  }
  co_return co_await copy.save(store);
}

asio::awaitable<RuntimeResult<JoinResolution>> execute_fork_step(
    const WorkflowContinuation::Fork& fork, Bytes input, WorkflowSnapshot& snapshot,
    const SignalStore& store, const SharedTaskExecutor& executor, WalkClaims* claims) {
  const std::string instance_id = snapshot.instance_id;
  auto guard = co_await check_guards(store, instance_id, std::nullopt);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  // Whether the walk's copy stands at this fork (before it, or parked at it).
  const std::string_view key = fork_claim_key(fork);
  bool here = false;
  if (claims != nullptr) {
    const std::optional<std::string> at = korvel_core::current_node_id(snapshot);
    here = at && (*at == key || *at == fork.id);
  }
  std::vector<FinishedBranch> finished;
  auto cached = collect_cached_branches(fork.branches, snapshot);
  // Branches that all stored their results while the stored instance still stands at the fork
  // (a pause applied, a failed settling save or a killed process came between) are settled as
  // after running them: passing them would leave the instance at the fork, its place unclaimed,
  // for a worker to carry on while this walk runs the join.
  if (cached && !here) {
    finished = std::move(*cached);
  } else {
    if (claims != nullptr) {
      auto held = co_await hold_place(*claims, key, here, snapshot, store);
      if (!held) co_return std::unexpected(std::move(held.error()));
      if (!*held) co_return std::unexpected(claimed_by_worker());
    }
    auto ran = co_await execute_fork_branches_sequential(fork, std::move(input), snapshot, store,
                                                         executor);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    auto settled = co_await settle_fork_outcome(fork, *ran, snapshot, store, claims);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    finished = std::move(ran->finished);
  }
  co_return resolve_join(fork.join.get(), to_branch_results(finished));
}

}  // namespace korvel_runtime
