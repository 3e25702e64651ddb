// Running one fork branch on its own working copy of the snapshot, nested forks included.

#include <cxxabi.h>

#include <exception>
#include <utility>
#include <variant>

#include "execution/executors/checkpoint_internal.hpp"
#include "korvel/runtime/fork_branches.hpp"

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
asio::awaitable<RuntimeResult<Bytes>> branch_execute_or_skip_task(
    const WorkflowContinuation::Task& task, Bytes input, WorkflowSnapshot& copy,
    const std::string& instance_id, const SignalStore& store, const SharedTaskExecutor& executor) {
  if (auto stored = copy.get_task_result_bytes(task.id)) co_return std::move(*stored);
  if (task.timeout) copy.set_task_deadline(task.id, *task.timeout);

  TaskFuture future = (*executor)(task.id, std::move(input));
  std::optional<TaskOutcome> outcome;
  std::exception_ptr panic;
  try {
    outcome.emplace(co_await std::move(future));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    panic = std::current_exception();
  }
  if (panic) co_return std::unexpected(walk_detail::task_panicked(panic));
  if (!*outcome) co_return std::unexpected(RuntimeError::task(std::move(outcome->error())));

  const auto& deadline = copy.task_deadline;
  if (task.timeout && deadline && deadline->task_id == task.id && deadline_reached(*deadline)) {
    RuntimeError timed_out = task_timed_out(*deadline);
    copy.task_deadline.reset();
    co_return std::unexpected(std::move(timed_out));
  }
  copy.task_deadline.reset();
  auto saved = co_await store.save_task_result(instance_id, task.id, **outcome);
  if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
  co_return std::move(**outcome);
}

// A task node inside a branch: attempts with retries recorded in the working copy only.
asio::awaitable<RuntimeResult<Bytes>> branch_task_step(const WorkflowContinuation::Task& task,
                                                       Bytes input, WorkflowSnapshot& copy,
                                                       const std::string& instance_id,
                                                       const SignalStore& store,
                                                       const SharedTaskExecutor& executor) {
  const AttemptFn attempt = [&task, &input, &copy, &instance_id, &store, &executor] {
    return branch_execute_or_skip_task(task, input, copy, instance_id, store, executor);
  };
  const korvel_core::RetryPolicy* policy = task.retry_policy ? &*task.retry_policy : nullptr;
  auto output =
      co_await retry_with_checkpoint(task.id, policy, task.timeout, copy, nullptr, attempt);
  if (output) copy.clear_retry_state(task.id);
  co_return output;
}

// A delay inside a branch that was not reached before: stores its input as its result and
// reports the branch waiting. No position is stored: the caller parks the whole fork.
asio::awaitable<RuntimeResult<Bytes>> park_branch_at_delay(const WorkflowContinuation::Delay& delay,
                                                           Bytes input,
                                                           const std::string& instance_id,
                                                           const SignalStore& store) {
  if (!korvel_core::SignedDuration::from_duration(delay.duration)) {
    co_return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{walk_detail::kDurationOutOfRange}}));
  }
  const auto wake_at = wake_time_after(korvel_core::now(), delay.duration);
  if (!wake_at) {
    co_return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{walk_detail::kWakeOutOfRange}}));
  }
  auto saved = co_await store.save_task_result(instance_id, delay.id, std::move(input));
  if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
  co_return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Waiting{*wake_at}}));
}

// A signal wait inside a branch with no stored result: the oldest buffered event becomes its
// result, or the branch reports AwaitingSignal.
asio::awaitable<RuntimeResult<Bytes>> branch_signal_wait(
    const WorkflowContinuation::AwaitSignal& signal, const std::string& instance_id,
    const SignalStore& store) {
  auto event = co_await store.consume_event(instance_id, signal.signal_name);
  if (!event) co_return std::unexpected(RuntimeError(event.error()));
  if (*event) {
    Bytes payload = std::move(**event);
    auto saved = co_await store.save_task_result(instance_id, signal.id, payload);
    if (!saved) {
      // Buffer the event again rather than lose it; the storage error is what is reported.
      (void)co_await store.send_event(instance_id, signal.signal_name, payload);
      co_return std::unexpected(RuntimeError(saved.error()));
    }
    co_return payload;
  }
  std::optional<korvel_core::Instant> wake_at;
  if (signal.timeout) wake_at = wake_time_after(korvel_core::now(), *signal.timeout);
  co_return std::unexpected(RuntimeError(
      WorkflowError{WorkflowError::AwaitingSignal{signal.id, signal.signal_name, wake_at}}));
}

// The branches of a fork nested in a branch, in order, each from `input`. The first branch that
// does not finish (waiting included) ends the nested fork with its outcome; nothing is recorded
// under the nested branch ids: a later walk passes their stored nodes again.
asio::awaitable<RuntimeResult<NamedBranchResults>> execute_nested_branches(
    const WorkflowContinuation::Fork& fork, const Bytes& input, const std::string& instance_id,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  NamedBranchResults results;
  results.reserve(fork.branches.size());
  for (const auto& branch : fork.branches) {
    if (!branch) {
      co_return std::unexpected(
          RuntimeError(WorkflowError{WorkflowError::BranchNotFound{fork.id}}));
    }
    auto output =
        co_await execute_branch_with_checkpointing(*branch, input, instance_id, store, executor);
    if (!output) co_return std::unexpected(std::move(output.error()));
    results.push_back(BranchResult{branch->id(), std::move(*output)});
  }
  co_return results;
}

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
    const WorkflowContinuation& branch, Bytes input, const std::string& instance_id,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  auto loaded = co_await store.load_snapshot(instance_id);
  if (!loaded) co_return std::unexpected(RuntimeError(loaded.error()));
  WorkflowSnapshot copy = std::move(*loaded);

  const WorkflowContinuation* node = &branch;
  Bytes current = std::move(input);
  for (;;) {
    const WorkflowContinuation* next = nullptr;
    if (const auto* task = std::get_if<WorkflowContinuation::Task>(&node->node)) {
      auto output = co_await branch_task_step(*task, current, copy, instance_id, store, executor);
      if (!output) co_return output;
      current = std::move(*output);
      next = task->next.get();
    } else if (const auto* delay = std::get_if<WorkflowContinuation::Delay>(&node->node)) {
      auto stored = copy.get_task_result_bytes(delay->id);
      if (!stored) co_return co_await park_branch_at_delay(*delay, current, instance_id, store);
      current = std::move(*stored);
      next = delay->next.get();
    } else if (const auto* signal = std::get_if<WorkflowContinuation::AwaitSignal>(&node->node)) {
      auto stored = copy.get_task_result_bytes(signal->id);
      if (!stored) {
        auto taken = co_await branch_signal_wait(*signal, instance_id, store);
        if (!taken) co_return taken;
        stored = std::move(*taken);
      }
      current = std::move(*stored);
      next = signal->next.get();
    } else {
      const auto& fork = std::get<WorkflowContinuation::Fork>(node->node);
      auto results = co_await execute_nested_branches(fork, current, instance_id, store, executor);
      if (!results) co_return std::unexpected(std::move(results.error()));
      auto resolved = resolve_join(fork.join.get(), *results);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      current = std::move(resolved->input);
      next = resolved->next;
    }
    if (next == nullptr) co_return current;
    node = next;
  }
}

}  // namespace korvel_runtime
