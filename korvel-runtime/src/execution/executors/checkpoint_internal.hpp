#pragma once

// What the checkpointing walk and its fork branches do alike: walking a chain node by node,
// awaiting a task's attempt, and the rules of delays and signal waits. What differs stays with
// each of them: the walk guards, saves its whole snapshot and watches deadlines; a branch works
// on a copy of its own and writes back node results only.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "execution/executors/checkpoint.hpp"
#include "korvel/core/bytes.hpp"
#include "korvel/core/error.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/task_executor.hpp"

namespace korvel_runtime::walk_detail {

// A delay longer than the signed 64-bit range of milliseconds.
inline constexpr const char* kDurationOutOfRange =
    "Source duration value is out of range for the target type";
// A wait whose end would lie past the latest representable instant.
inline constexpr const char* kWakeOutOfRange = "Wake time is out of range for the date-time type";

// The step that `steps` takes for `node`, chosen by the node's kind: `steps.step(record, input)`
// with the node's Task, Delay, AwaitSignal or Fork record. Each overload yields an awaitable
// RuntimeResult<Bytes>. Not a coroutine: the awaitable refers to `steps` and `node`, not to this
// call.
template <class Steps>
asio::awaitable<RuntimeResult<korvel_core::Bytes>> node_step(
    const Steps& steps, const korvel_core::WorkflowContinuation& node, korvel_core::Bytes input) {
  return std::visit([&](const auto& kind) { return steps.step(kind, std::move(input)); },
                    node.node);
}

// Walks the chain that starts at `first`. Each node's step turns the node's input into the
// input of the node that follows it (for a fork, its join); the last node's value is the
// chain's output. The first error ends the walk with it. `first` and `steps` are borrowed for
// the whole walk.
template <class Steps>
asio::awaitable<RuntimeResult<korvel_core::Bytes>> walk_chain(
    const korvel_core::WorkflowContinuation& first, korvel_core::Bytes input, const Steps& steps) {
  const korvel_core::WorkflowContinuation* node = &first;
  korvel_core::Bytes current = std::move(input);
  for (;;) {
    auto step = node_step(steps, *node, std::move(current));
    auto output = co_await std::move(step);
    if (!output) co_return output;
    node = node->next();
    if (node == nullptr) co_return output;
    current = std::move(*output);
  }
}

// Awaits one attempt of a task to its end: its output, its failure as RuntimeError::Task, or an
// exception that escaped it as WorkflowError::TaskPanicked ("Task panicked: <text>").
asio::awaitable<RuntimeResult<korvel_core::Bytes>> await_attempt(TaskFuture attempt);

// The outcome of an attempt that returned: its output, or its failure as RuntimeError::Task.
RuntimeResult<korvel_core::Bytes> attempt_result(TaskOutcome outcome);

// An exception that escaped a task's attempt, as the failure of that attempt:
// WorkflowError::TaskPanicked with the exception's text.
RuntimeError task_panicked(const std::exception_ptr& payload);

// The wake time of `delay` entered at `entered_at`, or WorkflowError::ResumeError for a duration
// beyond the signed-millisecond range or a wake time beyond the latest representable instant.
RuntimeResult<korvel_core::Instant> delay_wake_time(
    const korvel_core::WorkflowContinuation::Delay& delay, korvel_core::Instant entered_at);

// The end of a signal wait's timeout counted from now; absent without a timeout or when it lies
// beyond the representable range (the wait then has no end).
std::optional<korvel_core::Instant> signal_wake_time(
    const korvel_core::WorkflowContinuation::AwaitSignal& signal);

// WorkflowError::AwaitingSignal for `signal` with `wake_at`.
RuntimeError awaiting_signal(const korvel_core::WorkflowContinuation::AwaitSignal& signal,
                             std::optional<korvel_core::Instant> wake_at);

}  // namespace korvel_runtime::walk_detail
