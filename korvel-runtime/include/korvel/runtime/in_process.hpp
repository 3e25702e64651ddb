#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "korvel/core/task.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

// A synchronous task attempt: the task id (borrowed for the call) and the input to the output or
// the attempt's failure. One call is one attempt.
using SyncTaskFn = std::function<std::expected<korvel_core::Bytes, TaskFailure>(
    std::string_view task_id, korvel_core::Bytes input)>;

// Blocks the calling thread for a duration: true once all of it has passed, false when the sleep
// was given up (the walk then ends as an interruption). Tests pass one that records.
using Sleeper = std::function<bool(korvel_core::Duration)>;

// Sleeps the calling thread for the whole of `duration`, resuming after interruptions by signals
// until all of it has passed; any length is accepted. With a wait handler installed
// (korvel/core/waiting.hpp) the sleep is a wait for others, taken as sleep_in_stretches takes it
// with stretches measured on the steady clock, and it is given up (false) as soon as the handler
// says so.
bool sleep_for_duration(korvel_core::Duration duration);

// One stretch of a sleep: blocks the calling thread for `piece` and returns the time that really
// passed, which is longer when the thread is woken late.
using StretchSleeper = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds piece)>;

// `duration` slept in stretches of at most kInterruptCheckInterval, each taken by `sleep_stretch`
// as a wait for others (korvel_core::wait_for_others) and counted by the time it says passed, so
// that the stretches add up to the duration however late each one ends. After each stretch that
// leaves time, the thread's wait handler is asked whether to give up: false as soon as it says so,
// true once all of the duration has passed. `sleep_stretch` is borrowed for the call.
bool sleep_in_stretches(korvel_core::Duration duration, const StretchSleeper& sleep_stretch);

// The policy of a task node that has none: no retry (1 s initial delay, multiplier 2, at most 60
// s).
korvel_core::RetryPolicy default_in_process_retry_policy();

// The wait before the next attempt of a failing task.
//  - First retry (`previous` absent): the initial delay, not limited by `max_delay`.
//  - `previous` at or above `max_delay`: `max_delay`.
//  - Otherwise `previous` times the multiplier, computed in single precision (seconds as a float,
//    the nanoseconds added as a float fraction), rounded to the nearest nanosecond with ties to
//    even, then limited by `max_delay`. A product of 2^64 seconds or more gives the largest
//    duration; a negative or NaN product (from a negative or NaN multiplier) gives zero, so every
//    wait ends.
korvel_core::Duration next_in_process_retry_delay(const korvel_core::RetryPolicy& policy,
                                                  std::optional<korvel_core::Duration> previous);

// Runs the definition rooted at `root` to its end on the calling thread, with no store, no pause
// or cancel requests, no deadlines (task timeouts are ignored) and nothing to resume.
//  - Task: attempts with in-process retries under the node's policy (or the default policy), the
//    sleeps between them through `sleep`; the last attempt's failure ends the walk as
//    RuntimeError::Task. An exception escaping `task` counts as a failed attempt whose text is the
//    exception's (or "task attempt ended by an unknown exception"). An interrupted attempt
//    (TaskFailure::interrupted) ends the walk at once with its failure, without a retry.
//  - Delay: `sleep` for the duration (never called for zero); the input passes through.
//  - A sleep that is given up (a delay's or a retry wait's) ends the walk with an interruption
//    (RuntimeError::is_interruption).
//  - Signal wait: ends the walk with WorkflowError::ResumeError
//    "AwaitSignal '<id>' not supported in sync executor".
//  - Fork: the branches one after another, each with the fork's input, the first failure ending
//    the walk; then the join input (or the last branch's output without a join).
// The walk is iterative: chains and nested forks of any length or depth run on a small stack.
// `root`, `task` and `sleep` are borrowed for the call.
std::expected<korvel_core::Bytes, RuntimeError> execute_continuation_sync(
    const korvel_core::WorkflowContinuation& root, korvel_core::Bytes input, const SyncTaskFn& task,
    const Sleeper& sleep);

// The same, sleeping with sleep_for_duration.
std::expected<korvel_core::Bytes, RuntimeError> execute_continuation_sync(
    const korvel_core::WorkflowContinuation& root, korvel_core::Bytes input,
    const SyncTaskFn& task);

}  // namespace korvel_runtime
