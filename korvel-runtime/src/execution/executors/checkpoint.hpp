#pragma once

// The checkpointing walk (internal to the runtime): runs a workflow definition against a store,
// writing the instance's snapshot back after every step, so that a later walk of the same instance
// (a resume) passes every node whose result is already stored instead of running it again.
//
// Conventions shared by every operation here:
//  - Each asynchronous operation runs on the caller's executor and yields its result or a
//    RuntimeError. A failed store operation is passed up unchanged as RuntimeError::Backend and
//    ends the operation; what was saved before stays saved.
//  - The outcomes that are not failures (Cancelled, Paused, Waiting, AwaitingSignal) travel as
//    RuntimeError::Workflow values up to finalisation, which turns them into statuses.
//  - Reference parameters are borrowed for the whole coroutine: await the operation at once.
//  - The snapshot argument is the caller's own copy; it is changed in place and never shared.
//  - Nothing here throws, except an allocation failure.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "execution/executors/steps.hpp"
#include "execution/executors/walk_copy.hpp"
#include "korvel/core/bytes.hpp"
#include "korvel/core/error.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/task_executor.hpp"

namespace korvel_runtime {

class WalkClaims;

// ---------------------------------------------------------------------------------------------
// Guards, deadlines and parked positions
// ---------------------------------------------------------------------------------------------

// Applies a pending cancel request, then a pending pause request, through the store's compound
// operations. Fails with WorkflowError::Cancelled / ::Paused (reason and requester absent: the
// store recorded the real ones in the stored snapshot) when one was applied. The cancel request
// is always looked at first: with both pending the instance is cancelled and the pause request
// stays stored. `interrupted_at_task` is recorded in the cancelled state; the walk passes the
// node's id before a task, delay or signal wait and nothing after a task or at a fork.
asio::awaitable<RuntimeResult<void>> check_guards(const korvel_persistence::SignalStore& store,
                                                  const std::string& instance_id,
                                                  std::optional<std::string> interrupted_at_task);

// The guard that the walk runs before `node`: for a task, delay or signal wait, its id (the
// `interrupted_at_task` of that check); none for a fork, which guards itself at its own points.
std::optional<std::string> guard_before_node(const korvel_core::WorkflowContinuation& node);

// Where an in-progress instance is parked, copied out of its snapshot.
struct ResumeParkedPosition {
  struct Delay {
    std::string delay_id;
    korvel_core::Instant wake_at;
    std::optional<std::string> next_task_id;
  };
  struct Fork {
    std::string fork_id;
    korvel_core::Instant wake_at;
  };
  struct Signal {
    std::string signal_id;
    std::string signal_name;
    std::optional<korvel_core::Instant> wake_at;
    std::optional<std::string> next_task_id;
  };
  using Kind = std::variant<Delay, Fork, Signal>;

  Kind kind;

  // The parked position of an InProgress snapshot at a delay, fork or signal wait; absent in
  // every other state and at every other position.
  static std::optional<ResumeParkedPosition> extract(const korvel_core::WorkflowSnapshot& snapshot);

  // Settles the parked position before a resumed walk (see lifecycle.hpp for the rules).
  // Present status: stop with it. Absent: the walk follows, with `snapshot` possibly moved on and
  // saved. Every store failure is returned as an error and no status is produced.
  static asio::awaitable<RuntimeResult<std::optional<korvel_core::WorkflowStatus>>> resolve(
      ResumeParkedPosition position, korvel_core::WorkflowSnapshot& snapshot,
      const std::string& instance_id, const korvel_persistence::SignalStore& store);
};

// The verdict on a parked delay or fork.
struct ParkedCheckResult {
  struct Cancelled {
    korvel_core::WorkflowStatus status;
  };
  struct Paused {
    korvel_core::WorkflowStatus status;
  };
  struct NotReady {
    korvel_core::Instant wake_at;
    std::string node_id;
  };
  struct Ready {};
  using Kind = std::variant<Cancelled, Paused, NotReady, Ready>;

  Kind kind;
};

// Applies a pending cancel request (recording `node_id` as the interrupted node), then a pending
// pause request, answering with the status read back from a fresh load; otherwise compares the
// current time with `wake_at` (equal counts as ready). A failed load after an applied request is
// an error.
asio::awaitable<RuntimeResult<ParkedCheckResult>> check_parked_position(
    const korvel_persistence::SignalStore& store, const std::string& instance_id,
    const std::string& node_id, korvel_core::Instant wake_at);

// ---------------------------------------------------------------------------------------------
// The walk and its task step
// ---------------------------------------------------------------------------------------------

// Walks the definition from `root` with `input` as the first node's input, running every task
// through `executor` and saving `snapshot` after every step. Yields the final output, or ends
// with the first failure or outcome: parked at a delay or fork (Waiting), at a signal wait
// (AwaitingSignal), a pause or cancel request applied (Paused, Cancelled), or any failure. A node
// whose result is stored is passed with that result. Nothing is retried at the level of the walk.
// The walk never reads the snapshot back: `snapshot` holds everything the walk wrote, the
// results its fork branches recorded included. Every write is made where the walk left the
// instance (walk_copy.hpp); another walk found ahead ends it with overtaken().
// `root_guarded`: the caller has just run the guard before `root` (guard_before_node), which the
// walk then does not repeat. With `claims`, the walk holds the claim of each task, fork or join it
// runs (walk_claims.hpp), and a worker's live claim met on the way ends it (claimed_by_worker).
asio::awaitable<RuntimeResult<korvel_core::Bytes>> execute_continuation_with_checkpointing(
    const korvel_core::WorkflowContinuation& root, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    const SharedTaskExecutor& executor, bool root_guarded = false, WalkClaims* claims = nullptr);

// One task node from its first guard to its last: guard (with the task id), deadline, attempts
// with retries, clearing of the retry record, position at the next node's first task, save,
// guard (without task id). Every save is made where the walk left the instance. A
// task whose result is stored passes with it between its two guards: nothing is run, changed or
// saved, so a walk passing the nodes that an earlier walk ran never moves the stored position
// back to them.
//
// `requests_checked`, when given, is the walk's record that its last store call was a guard that
// found no request, with nothing run or stored since. Set, the first guard would ask the store
// the same question again at once and is skipped (the record is cleared); the step sets it when
// its last guard finds nothing.
//
// `claims`, when given: the task runs under the walk's claim of its id (taken before it runs,
// unless the walk holds it already), and the save after it gives that claim up and takes the one
// of the node that follows when that is a task or a fork (the last task's is given up by the final
// save). A worker's live claim on either ends the step with claimed_by_worker(), after the save.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> execute_task_step(
    const korvel_core::WorkflowContinuation::Task& task, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SignalStore& store,
    const SharedTaskExecutor& executor, bool* requests_checked = nullptr,
    WalkClaims* claims = nullptr);

// One attempt: the stored result (the deadline cleared), or a timeout when the stored deadline
// has passed (the executor not called), or one call of the executor under the deadline's
// watchdog. A success clears the deadline and records the output in `snapshot`; an exception
// escaping the task's operation fails the attempt as WorkflowError::TaskPanicked.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> execute_or_skip_task(
    const std::string& task_id, korvel_core::Bytes input, korvel_core::WorkflowSnapshot& snapshot,
    const SharedTaskExecutor& executor);

// Runs one attempt of a task. Returned by a plain (non-coroutine) callable so that the retry
// loop can serve the walk and fork branches alike.
using AttemptFn = std::function<asio::awaitable<RuntimeResult<korvel_core::Bytes>>()>;

// The attempt loop: runs `attempt` until one succeeds or the retry rule (retry_allowed) says no
// more; the error of the last attempt ends it. Between attempts: record_retry with the error's
// text, the deadline cleared, with a store a save where the walk left the instance (whose failure
// ends the loop with that storage error, or with overtaken()), a sleep until the recorded next-
// retry time, and with a store a fresh deadline stored for a task with a timeout. Every kind of
// attempt failure is retried alike, except an interrupted attempt (RuntimeError::is_interruption),
// which ends the loop at once with nothing recorded or saved.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> retry_with_checkpoint(
    const std::string& task_id, const korvel_core::RetryPolicy* policy,
    std::optional<korvel_core::Duration> timeout, korvel_core::WorkflowSnapshot& snapshot,
    const korvel_persistence::SnapshotStore* store, const AttemptFn& attempt);

// Parks `snapshot` at a delay in memory: position AtDelay (entered now, waking after the
// duration) and the delay's input recorded as its result; returns the wake time. A duration
// beyond the signed-millisecond range, or a wake time beyond the latest representable instant,
// fails with WorkflowError::ResumeError and changes nothing.
RuntimeResult<korvel_core::Instant> mark_parked_at_delay(
    const korvel_core::WorkflowContinuation::Delay& delay, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot);

// Parks `snapshot` at a signal wait in memory: position AtSignal with the end of the timeout
// (absent without one or when it lies beyond the representable range), which it returns. Nothing
// is recorded as the signal's result.
std::optional<korvel_core::Instant> mark_parked_at_signal(
    const korvel_core::WorkflowContinuation::AwaitSignal& signal,
    korvel_core::WorkflowSnapshot& snapshot);

// Parks the walk at a delay that has no stored result: mark_parked_at_delay, save (where the walk
// left the instance), then WorkflowError::Waiting. A delay that cannot be parked fails as
// mark_parked_at_delay does and writes nothing.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> park_at_delay(
    const korvel_core::WorkflowContinuation::Delay& delay, korvel_core::Bytes input,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SnapshotStore& store);

// Parks the walk at a signal wait with no buffered event: mark_parked_at_signal, save (where the
// walk left the instance), then WorkflowError::AwaitingSignal; overtaken() when another walk
// moved the instance on.
asio::awaitable<RuntimeResult<korvel_core::Bytes>> park_at_signal(
    const korvel_core::WorkflowContinuation::AwaitSignal& signal,
    korvel_core::WorkflowSnapshot& snapshot, const korvel_persistence::SnapshotStore& store);

}  // namespace korvel_runtime
