#pragma once

// Fork branches in the checkpointing walk.
//
// A fork runs its branches one after another in declaration order, each from the fork's input,
// and hands their results to its join. A branch is identified by its branch id, the id of its
// root node. A branch counts as finished when the node whose result is the branch's output (its
// result node, see branch_result_node) has a stored result; that stored result is the branch's
// output. The branch's own first node keeps its own result: a branch stopped after its first
// node runs on from where it stopped on the next walk, instead of passing for finished.
//
// Branches work on a copy of the walk's snapshot of their own, made when the branch starts. They
// write back only node results (a completed task's output, a reached delay's input, a taken
// signal payload), each where the walk left the instance (WalkCopy::save_result on the walk's
// copy), and record each in the walk's copy as well, so that the walk's later saves
// keep them; the deadlines and retry records they set stay in the branch's copy. Pause and cancel
// requests are not looked at inside a branch.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "execution/executors/checkpoint.hpp"
#include "execution/fork/join.hpp"
#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/task_executor.hpp"

namespace korvel_runtime {

class WalkClaims;

// The node whose result is a branch's output: the last node of the branch's chain; when that is
// a fork without a join, the result node of that fork's last branch. Null when the chain ends in
// a fork with no branches (such a branch never finishes). Iterative over any length and depth.
const korvel_core::WorkflowContinuation* branch_result_node(
    const korvel_core::WorkflowContinuation& branch);

// One finished branch of a fork: its branch id, the id of its result node (under which its
// output is stored) and its output.
struct FinishedBranch {
  std::string branch_id;
  std::string result_id;
  korvel_core::Bytes output;
};

// The join's view of finished branches: (branch id, output) in declaration order.
NamedBranchResults to_branch_results(const std::vector<FinishedBranch>& finished);

// Present when every branch of the fork has a stored result under its result node's id: those
// results in declaration order. A fork with no branches gives a present, empty list.
std::optional<std::vector<FinishedBranch>> collect_cached_branches(
    const std::vector<std::shared_ptr<const korvel_core::WorkflowContinuation>>& branches,
    const korvel_core::WorkflowSnapshot& snapshot);

// branch id -> TaskResult {branch id, output}, as the AtFork and AtJoin positions carry them; a
// later entry with an id already present replaces the earlier one.
korvel_core::TaskResultMap build_completed_branches(const std::vector<FinishedBranch>& finished);

// Runs one branch from `branch` with `input` on a working copy of `walk`, the walk's copy of the
// instance, which receives every node result the branch records. Yields the
// output of the branch's result node, WorkflowError::Waiting (a delay in the branch was reached
// and its input stored), WorkflowError::AwaitingSignal (a signal wait without a buffered event),
// or a failure. Tasks run without a watchdog; after a task returns, only its own deadline is
// compared (an overrun discards the output and fails the attempt with a timeout). Nested forks
// run their branches the same way, stopping at the first branch that does not finish.
//
// A signal wait inside a branch takes the oldest buffered event for its signal name (recording
// it as the node's result) or reports AwaitingSignal with a wake time of now + timeout. Since a
// branch has no parked position of its own, the wait is taken up again from the root on the next
// walk, and its timeout is measured afresh each time: it never expires by itself.
// A write that another walk overtook ends the branch with overtaken(); so does a signal
// wait that took nothing because another walk moved the instance on. A write that fails ends it
// with the store's error. Neither fails the task whose output the write records: its attempt
// succeeded, and its retry policy does not run it again.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> execute_branch_with_checkpointing(
    const korvel_core::WorkflowContinuation& branch, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& walk, const korvel_persistence::SignalStore& store,
    const SharedTaskExecutor& executor);

// Records `output` as the result of the node `node_id` inside a fork, in the store where the walk
// left the instance (overtaken() when another walk moved it on) and then in `walk`.
asio::awaitable<RuntimeResult<void>> record_branch_result(
    korvel_core::WorkflowSnapshot& walk, const std::string& node_id, korvel_core::Bytes output,
    const korvel_persistence::SignalStore& store);

// The branches of a fork run once each, in order.
struct ForkBranchesOutcome {
  std::vector<FinishedBranch> finished;         // in declaration order, waiting branches left out
  std::optional<korvel_core::Instant> wake_at;  // the latest wake time of the waiting branches
};

// Runs every branch without a stored result, each from a copy of `input`; a finished branch's
// output is recorded under its result node's id in `snapshot` and in the store (by the branch
// itself, as it ran that node). A waiting branch
// lets the others run; any other error (AwaitingSignal included) ends the fork at once.
asio::awaitable<RuntimeResult<ForkBranchesOutcome>> execute_fork_branches_sequential(
    const korvel_core::WorkflowContinuation::Fork& fork, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    const SharedTaskExecutor& executor);

// Parks the walk at the fork: sets position AtFork with the finished branches and the wake time
// in `snapshot` (which holds everything the branches stored), saves where the walk left the
// instance, and ends with WorkflowError::Waiting.
// With `claims`, the save gives up the walk's claim of the fork.
asio::awaitable<RuntimeResult<void>> park_at_fork(
    const korvel_core::WorkflowContinuation::Fork& fork,
    const std::vector<FinishedBranch>& finished, korvel_core::Instant wake_at,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    WalkClaims* claims = nullptr);

// After the branches ran: parks at the fork when one waits; otherwise applies pending requests
// (guard without task id), records every branch's output, moves to AtJoin when the fork has a
// join, and saves where the walk left the instance. With `claims`, a save that moves on to the
// join gives up the walk's claim of the fork and takes the join's (claimed_by_worker() when a
// worker's live claim holds it); without a join the fork's is kept for the final save.
asio::awaitable<RuntimeResult<void>> settle_fork_outcome(
    const korvel_core::WorkflowContinuation::Fork& fork, const ForkBranchesOutcome& outcome,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    WalkClaims* claims = nullptr);

// A fork node in the walk: guard without task id; when every branch has a stored result the
// branches are taken as they are (no further guard, mark, position or save); otherwise the
// branches run and the outcome is settled; then the join is resolved (see join.hpp). With
// `claims` (a durable walk; a worker runs a fork under its own claim), the branches run under the
// walk's claim of the fork (fork_claim_key), taken before they start (hold_place); and branches
// that all have stored results while the walk's copy still stands at the fork are settled as
// after running them, so the stored instance moves on to the join with the join's claim.
asio::awaitable<RuntimeResult<JoinResolution>> execute_fork_step(
    const korvel_core::WorkflowContinuation::Fork& fork, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    const SharedTaskExecutor& executor, WalkClaims* claims = nullptr);

}  // namespace korvel_runtime
