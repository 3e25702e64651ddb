// The checkpointing walk: task steps with guards, deadlines and retries; delays and signal waits.
// Forks are handed to the fork module (fork_branches.hpp).

#include "korvel/runtime/checkpoint.hpp"

#include <cxxabi.h>

#include <exception>
#include <utility>
#include <variant>

#include "execution/executors/checkpoint_internal.hpp"
#include "korvel/runtime/fork_branches.hpp"
#include "korvel/runtime/helpers/race.hpp"

namespace korvel_runtime {

using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::SignalStore;
using korvel_persistence::SnapshotStore;

namespace {

using walk_detail::kDurationOutOfRange;
using walk_detail::kWakeOutOfRange;

std::optional<std::string> next_first_task_id(const WorkflowContinuation* next) {
  if (next == nullptr) return std::nullopt;
  return std::string(next->first_task_id());
}

// A delay node: passed when its result is stored, otherwise parked at.
asio::awaitable<RuntimeResult<Bytes>> execute_delay_step(const WorkflowContinuation::Delay& delay,
                                                         Bytes input, WorkflowSnapshot& snapshot,
                                                         const SignalStore& store,
                                                         const std::string& instance_id) {
  auto guard = co_await check_guards(store, instance_id, delay.id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // A delay that was reached before lets its input through unchanged.
  if (snapshot.get_task_result(delay.id) != nullptr) co_return input;
  co_return co_await park_at_delay(delay, std::move(input), snapshot, store);
}

// A signal wait: its stored payload, else the oldest buffered event, else parked at.
asio::awaitable<RuntimeResult<Bytes>> execute_signal_step(
    const WorkflowContinuation::AwaitSignal& signal, WorkflowSnapshot& snapshot,
    const SignalStore& store, const std::string& instance_id) {
  auto guard = co_await check_guards(store, instance_id, signal.id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (auto stored = snapshot.get_task_result_bytes(signal.id)) co_return std::move(*stored);

  auto event = co_await store.consume_event(instance_id, signal.signal_name);
  if (!event) co_return std::unexpected(RuntimeError(event.error()));
  if (!*event) co_return co_await park_at_signal(signal, snapshot, store);

  Bytes payload = std::move(**event);
  snapshot.mark_task_completed(signal.id, payload);
  if (auto next = next_first_task_id(signal.next.get())) {
    snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{std::move(*next)}});
  }
  auto saved = co_await store.save_snapshot(snapshot);
  if (!saved) {
    // The event was taken but its use could not be recorded: buffer it again rather than lose
    // it (it then queues behind any event that arrived meanwhile). Failing that, the storage
    // error is still the one reported.
    (void)co_await store.send_event(instance_id, signal.signal_name, payload);
    co_return std::unexpected(RuntimeError(saved.error()));
  }
  co_return payload;
}

}  // namespace

asio::awaitable<RuntimeResult<Bytes>> execute_continuation_with_checkpointing(
    const WorkflowContinuation& root, Bytes input, WorkflowSnapshot& snapshot,
    const SignalStore& store, const SharedTaskExecutor& executor) {
  // A copy: a parking fork replaces the snapshot's content.
  const std::string instance_id = snapshot.instance_id;
  const WorkflowContinuation* node = &root;
  Bytes current = std::move(input);
  for (;;) {
    const WorkflowContinuation* next = nullptr;
    if (const auto* task = std::get_if<WorkflowContinuation::Task>(&node->node)) {
      auto output = co_await execute_task_step(*task, current, snapshot, store, executor);
      if (!output) co_return output;
      current = std::move(*output);
      next = task->next.get();
    } else if (const auto* delay = std::get_if<WorkflowContinuation::Delay>(&node->node)) {
      auto output = co_await execute_delay_step(*delay, current, snapshot, store, instance_id);
      if (!output) co_return output;
      current = std::move(*output);
      next = delay->next.get();
    } else if (const auto* signal = std::get_if<WorkflowContinuation::AwaitSignal>(&node->node)) {
      auto output = co_await execute_signal_step(*signal, snapshot, store, instance_id);
      if (!output) co_return output;
      current = std::move(*output);
      next = signal->next.get();
    } else {
      const auto& fork = std::get<WorkflowContinuation::Fork>(node->node);
      auto step = co_await execute_fork_step(fork, current, snapshot, store, executor);
      if (!step) co_return std::unexpected(std::move(step.error()));
      current = std::move(step->input);
      next = step->next;
    }
    if (next == nullptr) co_return current;
    node = next;
  }
}

asio::awaitable<RuntimeResult<Bytes>> execute_task_step(const WorkflowContinuation::Task& task,
                                                        Bytes input, WorkflowSnapshot& snapshot,
                                                        const SignalStore& store,
                                                        const SharedTaskExecutor& executor) {
  const std::string instance_id = snapshot.instance_id;
  auto guard = co_await check_guards(store, instance_id, task.id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto deadline = co_await set_deadline_if_needed(task.id, snapshot, store, task.timeout);
  if (!deadline) co_return std::unexpected(std::move(deadline.error()));

  const AttemptFn attempt = [&task, &input, &snapshot, &executor] {
    return execute_or_skip_task(task.id, input, snapshot, executor);
  };
  const korvel_core::RetryPolicy* policy = task.retry_policy ? &*task.retry_policy : nullptr;
  auto output =
      co_await retry_with_checkpoint(task.id, policy, task.timeout, snapshot, &store, attempt);
  if (!output) co_return output;

  snapshot.clear_retry_state(task.id);
  if (auto next = next_first_task_id(task.next.get())) {
    snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{std::move(*next)}});
  }
  auto saved = co_await store.save_snapshot(snapshot);
  if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
  auto after = co_await check_guards(store, instance_id, std::nullopt);
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return output;
}

asio::awaitable<RuntimeResult<Bytes>> execute_or_skip_task(const std::string& task_id, Bytes input,
                                                           WorkflowSnapshot& snapshot,
                                                           const SharedTaskExecutor& executor) {
  if (auto stored = snapshot.get_task_result_bytes(task_id)) {
    snapshot.task_deadline.reset();
    co_return std::move(*stored);
  }
  if (snapshot.task_deadline && deadline_reached(*snapshot.task_deadline)) {
    RuntimeError timed_out = task_timed_out(*snapshot.task_deadline);
    snapshot.task_deadline.reset();
    co_return std::unexpected(std::move(timed_out));
  }
  snapshot.refresh_task_deadline();

  TaskFuture future = (*executor)(task_id, std::move(input));
  std::optional<TaskOutcome> outcome;
  std::exception_ptr panic;
  if (!snapshot.task_deadline) {
    try {
      outcome.emplace(co_await std::move(future));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      panic = std::current_exception();
    }
  } else {
    // The watchdog: its period is fixed from the time left now; each tick gives up on the
    // attempt once the snapshot's deadline has passed.
    const auto period = deadline_check_interval(*snapshot.task_deadline);
    auto raced = co_await helpers::race_with_ticks(
        std::move(future), period, [&snapshot]() -> helpers::TickAction {
          if (snapshot.task_deadline && deadline_reached(*snapshot.task_deadline)) {
            return helpers::TickAction::Stop;
          }
          return helpers::TickAction::Continue;
        });
    if (auto* done = std::get_if<TaskOutcome>(&raced)) {
      outcome.emplace(std::move(*done));
    } else if (auto* thrown = std::get_if<helpers::RacePanicked>(&raced)) {
      panic = thrown->payload;
    } else if (snapshot.task_deadline && deadline_reached(*snapshot.task_deadline)) {
      RuntimeError timed_out = task_timed_out(*snapshot.task_deadline);
      snapshot.task_deadline.reset();
      co_return std::unexpected(std::move(timed_out));
    } else {
      // The walk itself was cancelled while the task ran.
      co_return std::unexpected(RuntimeError::join(JoinError::cancelled(0)));
    }
  }

  if (panic) co_return std::unexpected(walk_detail::task_panicked(panic));
  if (!*outcome) co_return std::unexpected(RuntimeError::task(std::move(outcome->error())));
  snapshot.task_deadline.reset();
  snapshot.mark_task_completed(task_id, **outcome);
  co_return std::move(**outcome);
}

asio::awaitable<RuntimeResult<Bytes>> retry_with_checkpoint(const std::string& task_id,
                                                            const korvel_core::RetryPolicy* policy,
                                                            std::optional<Duration> timeout,
                                                            WorkflowSnapshot& snapshot,
                                                            const SnapshotStore* store,
                                                            const AttemptFn& attempt) {
  for (;;) {
    auto result = co_await attempt();
    if (result || !retry_allowed(snapshot, task_id, policy)) co_return result;

    const Instant next_retry_at =
        record_failed_attempt(snapshot, task_id, *policy, result.error().message(), std::nullopt);
    if (store != nullptr) {
      auto saved = co_await store->save_snapshot(snapshot);
      if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
    }
    co_await sleep_until(next_retry_at);
    if (store != nullptr) {
      auto deadline = co_await set_deadline_if_needed(task_id, snapshot, *store, timeout);
      if (!deadline) co_return std::unexpected(std::move(deadline.error()));
    }
  }
}

asio::awaitable<RuntimeResult<Bytes>> park_at_delay(const WorkflowContinuation::Delay& delay,
                                                    Bytes input, WorkflowSnapshot& snapshot,
                                                    const SnapshotStore& store) {
  if (!korvel_core::SignedDuration::from_duration(delay.duration)) {
    co_return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{kDurationOutOfRange}}));
  }
  const Instant entered_at = korvel_core::now();
  const auto wake_at = wake_time_after(entered_at, delay.duration);
  if (!wake_at) {
    co_return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{kWakeOutOfRange}}));
  }
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtDelay{
      delay.id, entered_at, *wake_at, next_first_task_id(delay.next.get())}});
  snapshot.mark_task_completed(delay.id, std::move(input));
  auto saved = co_await store.save_snapshot(snapshot);
  if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
  co_return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Waiting{*wake_at}}));
}

asio::awaitable<RuntimeResult<Bytes>> park_at_signal(
    const WorkflowContinuation::AwaitSignal& signal, WorkflowSnapshot& snapshot,
    const SnapshotStore& store) {
  std::optional<Instant> wake_at;
  if (signal.timeout) wake_at = wake_time_after(korvel_core::now(), *signal.timeout);
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtSignal{
      signal.id, signal.signal_name, wake_at, next_first_task_id(signal.next.get())}});
  auto saved = co_await store.save_snapshot(snapshot);
  if (!saved) co_return std::unexpected(RuntimeError(saved.error()));
  co_return std::unexpected(RuntimeError(
      WorkflowError{WorkflowError::AwaitingSignal{signal.id, signal.signal_name, wake_at}}));
}

}  // namespace korvel_runtime
