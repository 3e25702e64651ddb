// Running one fork branch on its own working copy of the snapshot, nested forks included.

#include <utility>
#include <variant>

#include "execution/executors/checkpoint_internal.hpp"
#include "execution/fork/fork_branches.hpp"

namespace korvel_runtime {

using korvel_core::Bytes;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::SignalStore;

namespace {

// One attempt of a task inside a branch. The task is awaited to its end (no watchdog); its own
// deadline, set in the working copy just before the call, is compared once it has returned. A
// deadline that another task left in the copy (one loaded with the snapshot, say) is stale and
// never fails this task.
asio::awaitable<RuntimeResult<Bytes>> branch_attempt(const WorkflowContinuation::Task& task,
                                                     Bytes input, WorkflowSnapshot& copy,
                                                     const SharedTaskExecutor& executor) {
  if (task.timeout) copy.set_task_deadline(task.id, *task.timeout);

  TaskFuture future = (*executor)(task.id, std::move(input));
  auto output = co_await walk_detail::await_attempt(std::move(future));
  if (!output) co_return output;

  const auto& deadline = copy.task_deadline;
  if (task.timeout && deadline && deadline->task_id == task.id && deadline_reached(*deadline)) {
    RuntimeError timed_out = task_timed_out(*deadline);
    copy.task_deadline.reset();
    co_return std::unexpected(std::move(timed_out));
  }
  copy.task_deadline.reset();
  co_return output;
}

// A task node inside a branch: its stored result, or attempts with retries recorded in the
// working copy only, and then the output of the attempt that succeeded recorded. Recording it is
// outside the attempts: a store that fails to record it (or finds the walk overtaken) failed no
// attempt, so the task's retry policy never runs it again for that; the branch ends with the
// store's error, as a task step of the chain does.
asio::awaitable<RuntimeResult<Bytes>> branch_task_step(const WorkflowContinuation::Task& task,
                                                       Bytes input, WorkflowSnapshot& copy,
                                                       WorkflowSnapshot& walk,
                                                       const SignalStore& store,
                                                       const SharedTaskExecutor& executor) {
  if (auto stored = copy.get_task_result_bytes(task.id)) co_return std::move(*stored);
  const AttemptFn attempt = [&task, &input, &copy, &executor] {
    return branch_attempt(task, input, copy, executor);
  };
  const korvel_core::RetryPolicy* policy = task.retry_policy ? &*task.retry_policy : nullptr;
  auto output =
      co_await retry_with_checkpoint(task.id, policy, task.timeout, copy, nullptr, attempt);
  if (!output) co_return output;
  copy.clear_retry_state(task.id);
  auto saved = co_await record_branch_result(walk, task.id, *output, store);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return output;
}

// A delay inside a branch that was not reached before: stores its input as its result and
// reports the branch waiting. No position is stored: the caller parks the whole fork.
asio::awaitable<RuntimeResult<Bytes>> park_branch_at_delay(const WorkflowContinuation::Delay& delay,
                                                           Bytes input, WorkflowSnapshot& walk,
                                                           const SignalStore& store) {
  const auto wake_at = walk_detail::delay_wake_time(delay, korvel_core::now());
  if (!wake_at) co_return std::unexpected(wake_at.error());
  auto saved = co_await record_branch_result(walk, delay.id, std::move(input), store);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Waiting{*wake_at}}));
}

// A signal wait inside a branch with no stored result: the oldest buffered event becomes its
// result, or the branch reports AwaitingSignal.
asio::awaitable<RuntimeResult<Bytes>> branch_signal_wait(
    const WorkflowContinuation::AwaitSignal& signal, WorkflowSnapshot& walk,
    const SignalStore& store) {
  // Taken and recorded as the node's result in one step, where the walk left the instance.
  const korvel_persistence::EventUse use{
      korvel_persistence::EventUse::SaveTaskResult{signal.id, standing(walk)}};
  auto taken = co_await store.take_event(walk.instance_id, signal.signal_name, use);
  if (!taken) {
    RuntimeError failure(taken.error());  // (a named local: see the g++ 12 notes)
    RuntimeError failed =
        co_await after_failed_take(store, walk, signal.signal_name, std::move(failure));
    co_return std::unexpected(std::move(failed));
  }
  if (*taken) {
    walk.mark_task_completed(signal.id, **taken);
    co_return std::move(**taken);
  }
  // Nothing was taken: no event is buffered, or another walk moved the instance on meanwhile.
  auto here = co_await still_where_left(store, walk);
  if (!here) co_return std::unexpected(std::move(here.error()));
  co_return std::unexpected(
      walk_detail::awaiting_signal(signal, walk_detail::signal_wake_time(signal)));
}

// The branches of a fork nested in a branch, in order, each from `input`. The first branch that
// does not finish (waiting included) ends the nested fork with its outcome; nothing is recorded
// under the nested branch ids: a later walk passes their stored nodes again.
asio::awaitable<RuntimeResult<NamedBranchResults>> execute_nested_branches(
    const WorkflowContinuation::Fork& fork, const Bytes& input, WorkflowSnapshot& walk,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  NamedBranchResults results;
  results.reserve(fork.branches.size());
  for (const auto& branch : fork.branches) {
    if (!branch) {
      co_return std::unexpected(
          RuntimeError(WorkflowError{WorkflowError::BranchNotFound{fork.id}}));
    }
    auto output = co_await execute_branch_with_checkpointing(*branch, input, walk, store, executor);
    if (!output) co_return std::unexpected(std::move(output.error()));
    results.push_back(BranchResult{branch->id(), std::move(*output)});
  }
  co_return results;
}

// A branch's step for each node kind, on the branch's working copy.
struct BranchSteps {
  WorkflowSnapshot& copy;
  WorkflowSnapshot& walk;
  const SignalStore& store;
  const SharedTaskExecutor& executor;

  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Task& task,
                                             Bytes input) const {
    return branch_task_step(task, std::move(input), copy, walk, store, executor);
  }
  // A delay reached before passes its stored result, the input it had then.
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Delay& delay,
                                             Bytes input) const {
    if (auto stored = copy.get_task_result_bytes(delay.id)) co_return std::move(*stored);
    co_return co_await park_branch_at_delay(delay, std::move(input), walk, store);
  }
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::AwaitSignal& signal,
                                             Bytes /*input*/) const {
    if (auto stored = copy.get_task_result_bytes(signal.id)) co_return std::move(*stored);
    co_return co_await branch_signal_wait(signal, walk, store);
  }
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Fork& fork,
                                             Bytes input) const {
    auto results = co_await execute_nested_branches(fork, input, walk, store, executor);
    if (!results) co_return std::unexpected(std::move(results.error()));
    auto resolved = resolve_join(fork.join.get(), *results);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return std::move(resolved->input);
  }
};

}  // namespace

const WorkflowContinuation* branch_result_node(const WorkflowContinuation& branch) {
  const WorkflowContinuation* node = &branch;
  for (;;) {
    while (const WorkflowContinuation* next = node->next()) node = next;
    const auto* fork = std::get_if<WorkflowContinuation::Fork>(&node->node);
    if (fork == nullptr) return node;
    // A fork that ends the chain has no join: its output is that of its last branch.
    if (fork->branches.empty() || !fork->branches.back()) return nullptr;
    node = fork->branches.back().get();
  }
}

asio::awaitable<RuntimeResult<Bytes>> execute_branch_with_checkpointing(
    const WorkflowContinuation& branch, Bytes input, WorkflowSnapshot& walk,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  // The walk's copy holds what is stored as far as this walk knows; a write finds out when
  // another walk changed it since.
  WorkflowSnapshot copy = walk;
  const BranchSteps steps{copy, walk, store, executor};
  co_return co_await walk_detail::walk_chain(branch, std::move(input), steps);
}

asio::awaitable<RuntimeResult<void>> record_branch_result(WorkflowSnapshot& walk,
                                                          const std::string& node_id, Bytes output,
                                                          const SignalStore& store) {
  WalkCopy copy(walk);
  co_return co_await copy.save_result(store, node_id, std::move(output));
}

}  // namespace korvel_runtime
