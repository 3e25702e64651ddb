// The checkpointing walk: task steps with guards, deadlines and retries; delays and signal waits.
// Forks are handed to the fork module (fork_branches.hpp).

#include "execution/executors/checkpoint.hpp"

#include <utility>
#include <variant>

#include "execution/executors/checkpoint_internal.hpp"
#include "execution/executors/walk_claims.hpp"
#include "execution/fork/fork_branches.hpp"
#include "korvel/core/transitions.hpp"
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

std::optional<std::string> next_first_task_id(const WorkflowContinuation* next) {
  if (next == nullptr) return std::nullopt;
  return std::string(next->first_task_id());
}

// The guard before a node, unless the walk's previous step has just asked the same (see
// execute_task_step).
asio::awaitable<RuntimeResult<void>> guard_before(const SignalStore& store,
                                                  const std::string& instance_id,
                                                  std::string node_id, bool* requests_checked) {
  if (requests_checked != nullptr && std::exchange(*requests_checked, false)) {
    co_return RuntimeResult<void>{};
  }
  co_return co_await check_guards(store, instance_id, std::move(node_id));
}

// A delay node: passed when its result is stored, otherwise parked at.
asio::awaitable<RuntimeResult<Bytes>> execute_delay_step(const WorkflowContinuation::Delay& delay,
                                                         Bytes input, WorkflowSnapshot& snapshot,
                                                         const SignalStore& store,
                                                         const std::string& instance_id,
                                                         bool& requests_checked) {
  auto guard = co_await guard_before(store, instance_id, delay.id, &requests_checked);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // A delay that was reached before lets its input through unchanged.
  if (snapshot.get_task_result(delay.id) != nullptr) co_return input;
  co_return co_await park_at_delay(delay, std::move(input), snapshot, store);
}

// A signal wait: its stored payload, else the oldest buffered event, else parked at.
asio::awaitable<RuntimeResult<Bytes>> execute_signal_step(
    const WorkflowContinuation::AwaitSignal& signal, WorkflowSnapshot& snapshot,
    const SignalStore& store, const std::string& instance_id, bool& requests_checked) {
  auto guard = co_await guard_before(store, instance_id, signal.id, &requests_checked);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (auto stored = snapshot.get_task_result_bytes(signal.id)) co_return std::move(*stored);

  // The event is taken and the snapshot that records it saved in one step, so a process that
  // stops at any point leaves the event either recorded here or still buffered; and only where
  // the walk left the instance, so two walks never take two events for one wait. The write is
  // built on a copy: the walk's own changes only once the event is taken.
  WorkflowSnapshot past = snapshot;
  const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
      [&signal, &past](const Bytes& payload) {
        past.mark_task_completed(signal.id, payload);
        if (auto next = next_first_task_id(signal.next.get())) {
          past.update_position(ExecutionPosition{ExecutionPosition::AtTask{std::move(*next)}});
        }
        return past;
      },
      standing(snapshot)}};
  auto taken = co_await store.take_event(instance_id, signal.signal_name, use);
  if (!taken) {
    RuntimeError failure(taken.error());  // (a named local: see the g++ 12 notes)
    RuntimeError failed =
        co_await after_failed_take(store, snapshot, signal.signal_name, std::move(failure));
    co_return std::unexpected(std::move(failed));
  }
  if (!*taken) co_return co_await park_at_signal(signal, snapshot, store);
  snapshot = std::move(past);
  co_return std::move(**taken);
}

// The walk's step for each node kind. `instance_id` is the walk's own copy: a parking fork
// replaces the snapshot's content. `requests_checked` is the walk's record of a guard that has
// just found nothing (execute_task_step).
struct WalkSteps {
  WorkflowSnapshot& snapshot;
  const SignalStore& store;
  const SharedTaskExecutor& executor;
  const std::string& instance_id;
  bool& requests_checked;
  WalkClaims* claims;

  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Task& task,
                                             Bytes input) const {
    return execute_task_step(task, std::move(input), snapshot, store, executor,
                             &requests_checked, claims);
  }
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Delay& delay,
                                             Bytes input) const {
    return execute_delay_step(delay, std::move(input), snapshot, store, instance_id,
                              requests_checked);
  }
  // What passes a signal wait is its event's payload, whatever its input.
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::AwaitSignal& signal,
                                             Bytes /*input*/) const {
    return execute_signal_step(signal, snapshot, store, instance_id, requests_checked);
  }
  // A fork guards itself, at its own points.
  asio::awaitable<RuntimeResult<Bytes>> step(const WorkflowContinuation::Fork& fork,
                                             Bytes input) const {
    requests_checked = false;
    auto resolved =
        co_await execute_fork_step(fork, std::move(input), snapshot, store, executor, claims);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return std::move(resolved->input);
  }
};

}  // namespace

asio::awaitable<RuntimeResult<Bytes>> execute_continuation_with_checkpointing(
    const WorkflowContinuation& root, Bytes input, WorkflowSnapshot& snapshot,
    const SignalStore& store, const SharedTaskExecutor& executor, bool root_guarded,
    WalkClaims* claims) {
  const std::string instance_id = snapshot.instance_id;
  bool requests_checked = root_guarded;
  const WalkSteps steps{snapshot, store, executor, instance_id, requests_checked, claims};
  co_return co_await walk_detail::walk_chain(root, std::move(input), steps);
}

asio::awaitable<RuntimeResult<Bytes>> execute_task_step(const WorkflowContinuation::Task& task,
                                                        Bytes input, WorkflowSnapshot& snapshot,
                                                        const SignalStore& store,
                                                        const SharedTaskExecutor& executor,
                                                        bool* requests_checked,
                                                        WalkClaims* claims) {
  const std::string instance_id = snapshot.instance_id;
  auto guard = co_await guard_before(store, instance_id, task.id, requests_checked);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (auto stored = snapshot.get_task_result_bytes(task.id)) {
    // Run before: its result stands as stored, and the position stays where the walk that ran
    // it left it. Only the requests are looked at, as after any task.
    auto after = co_await check_guards(store, instance_id, std::nullopt);
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (requests_checked != nullptr) *requests_checked = true;
    co_return std::move(*stored);
  }
  // Held already when the write before took it; otherwise taken now, where the walk's copy stands
  // (past a settled delay or signal wait), or with the instance moved on to this task when the
  // copy stands behind it, at a node whose result is stored (hold_place).
  if (claims != nullptr && !claims->holds(task.id)) {
    const bool here = korvel_core::current_node_id(snapshot) == task.id;
    auto held = co_await hold_place(*claims, task.id, here, snapshot, store);
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (!*held) co_return std::unexpected(claimed_by_worker());
  }
  if (task.timeout) {  // (tested here too: a task without one costs no call on every step)
    auto deadline = co_await set_deadline_if_needed(task.id, snapshot, store, task.timeout);
    if (!deadline) co_return std::unexpected(std::move(deadline.error()));
  }
  // The retry records change neither the position nor the results: until the task's outcome is
  // saved, the walk leaves the instance where it stands now.
  WalkCopy copy(snapshot);

  RuntimeResult<Bytes> output;
  if (task.retry_policy) {
    const AttemptFn attempt = [&task, &input, &snapshot, &executor] {
      return execute_or_skip_task(task.id, input, snapshot, executor);
    };
    output = co_await retry_with_checkpoint(task.id, &*task.retry_policy, task.timeout, snapshot,
                                            &store, attempt);
  } else {
    // Without a policy a failed attempt is never retried: the one attempt is the outcome.
    output = co_await execute_or_skip_task(task.id, std::move(input), snapshot, executor);
  }
  if (!output) co_return output;

  snapshot.clear_retry_state(task.id);
  if (auto next = next_first_task_id(task.next.get())) {
    snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{std::move(*next)}});
  }
  // The last task's claim is kept until the final save; any other is given up here, and the next
  // node's taken.
  auto after = co_await copy.save_and_check(store, std::nullopt, task.next ? claims : nullptr,
                                            claim_key(task.next.get()));
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (!*after) co_return std::unexpected(std::move(after->error()));
  if (requests_checked != nullptr) *requests_checked = true;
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
  RuntimeResult<Bytes> output;
  if (!snapshot.task_deadline) {
    output = co_await walk_detail::await_attempt(std::move(future));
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
      output = walk_detail::attempt_result(std::move(*done));
    } else if (auto* thrown = std::get_if<helpers::RacePanicked>(&raced)) {
      output = std::unexpected(walk_detail::task_panicked(thrown->payload));
    } else if (snapshot.task_deadline && deadline_reached(*snapshot.task_deadline)) {
      RuntimeError timed_out = task_timed_out(*snapshot.task_deadline);
      snapshot.task_deadline.reset();
      co_return std::unexpected(std::move(timed_out));
    } else {
      // The walk itself was cancelled while the task ran.
      co_return std::unexpected(RuntimeError::join(JoinError::cancelled(0)));
    }
  }

  if (!output) co_return output;
  snapshot.task_deadline.reset();
  snapshot.mark_task_completed(task_id, *output);
  co_return output;
}

asio::awaitable<RuntimeResult<Bytes>> retry_with_checkpoint(const std::string& task_id,
                                                            const korvel_core::RetryPolicy* policy,
                                                            std::optional<Duration> timeout,
                                                            WorkflowSnapshot& snapshot,
                                                            const SnapshotStore* store,
                                                            const AttemptFn& attempt) {
  for (;;) {
    auto result = co_await attempt();
    if (result || result.error().is_interruption() || result.error().is_unregistered_task()) {
      co_return result;
    }
    if (!retry_allowed(snapshot, task_id, policy)) co_return result;

    WalkCopy copy(snapshot);
    const Instant next_retry_at =
        record_failed_attempt(snapshot, task_id, *policy, result.error().message(), std::nullopt);
    if (store != nullptr) {
      auto saved = co_await copy.save(*store);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_await sleep_until(next_retry_at);
    if (store != nullptr) {
      auto deadline = co_await set_deadline_if_needed(task_id, snapshot, *store, timeout);
      if (!deadline) co_return std::unexpected(std::move(deadline.error()));
    }
  }
}

RuntimeResult<Instant> mark_parked_at_delay(const WorkflowContinuation::Delay& delay, Bytes input,
                                            WorkflowSnapshot& snapshot) {
  const Instant entered_at = korvel_core::now();
  const auto wake_at = walk_detail::delay_wake_time(delay, entered_at);
  if (!wake_at) return std::unexpected(wake_at.error());
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtDelay{
      delay.id, entered_at, *wake_at, next_first_task_id(delay.next.get())}});
  snapshot.mark_task_completed(delay.id, std::move(input));
  return *wake_at;
}

std::optional<Instant> mark_parked_at_signal(const WorkflowContinuation::AwaitSignal& signal,
                                             WorkflowSnapshot& snapshot) {
  const std::optional<Instant> wake_at = walk_detail::signal_wake_time(signal);
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtSignal{
      signal.id, signal.signal_name, wake_at, next_first_task_id(signal.next.get())}});
  return wake_at;
}

asio::awaitable<RuntimeResult<Bytes>> park_at_delay(const WorkflowContinuation::Delay& delay,
                                                    Bytes input, WorkflowSnapshot& snapshot,
                                                    const SnapshotStore& store) {
  WalkCopy copy(snapshot);
  const auto wake_at = mark_parked_at_delay(delay, std::move(input), snapshot);
  if (!wake_at) co_return std::unexpected(wake_at.error());
  auto saved = co_await copy.save(store);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Waiting{*wake_at}}));
}

asio::awaitable<RuntimeResult<Bytes>> park_at_signal(
    const WorkflowContinuation::AwaitSignal& signal, WorkflowSnapshot& snapshot,
    const SnapshotStore& store) {
  WalkCopy copy(snapshot);
  const std::optional<Instant> wake_at = mark_parked_at_signal(signal, snapshot);
  auto saved = co_await copy.save(store);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::unexpected(walk_detail::awaiting_signal(signal, wake_at));
}

}  // namespace korvel_runtime
