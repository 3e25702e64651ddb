// The pieces that the checkpointing walk and its fork branches share (checkpoint_internal.hpp).

#include "execution/executors/checkpoint_internal.hpp"

#include <exception>
#include <utility>

#include "korvel/core/catch_all.hpp"

namespace korvel_runtime::walk_detail {

using korvel_core::Bytes;
using korvel_core::Instant;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;

// A failed outcome has its failure moved into RuntimeError::task. A successful one has its output
// moved out, so the outcome is spent after this call.
RuntimeResult<Bytes> attempt_result(TaskOutcome outcome) {
  if (!outcome) return std::unexpected(RuntimeError::task(std::move(outcome.error())));
  return std::move(*outcome);
}

// Uses the exception's own text when exception_text can extract one. Otherwise it falls back to
// the fixed unknown-payload message, so a TaskPanicked error always carries some text.
RuntimeError task_panicked(const std::exception_ptr& payload) {
  return WorkflowError{WorkflowError::TaskPanicked{
      exception_text(payload).value_or("Task panicked with unknown payload")}};
}

asio::awaitable<RuntimeResult<Bytes>> await_attempt(TaskFuture attempt) {
  std::optional<TaskOutcome> outcome;
  std::exception_ptr panic;
  // The exception is only recorded inside the handler and turned into a result after the try
  // block; `outcome` is set only when the await itself returned.
  try {
    outcome.emplace(co_await std::move(attempt));
  } catch (...) {
    panic = korvel_core::caught_exception();
  }
  // This test must come first: after an escaped exception `outcome` is empty and must not be
  // dereferenced.
  if (panic) co_return std::unexpected(task_panicked(panic));
  co_return attempt_result(std::move(*outcome));
}

RuntimeResult<Instant> delay_wake_time(const WorkflowContinuation::Delay& delay,
                                       Instant entered_at) {
  // The duration is checked before any wake time is computed. Each of the two failures gets its
  // own ResumeError message, and neither changes anything.
  if (!korvel_core::SignedDuration::from_duration(delay.duration)) {
    return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{kDurationOutOfRange}}));
  }
  const auto wake_at = wake_time_after(entered_at, delay.duration);
  if (!wake_at) {
    return std::unexpected(
        RuntimeError(WorkflowError{WorkflowError::ResumeError{kWakeOutOfRange}}));
  }
  return *wake_at;
}

std::optional<Instant> signal_wake_time(const WorkflowContinuation::AwaitSignal& signal) {
  // Without a timeout the wait has no end. wake_time_after can also give nothing when now plus the
  // timeout is past the latest instant.
  if (!signal.timeout) return std::nullopt;
  return wake_time_after(korvel_core::now(), *signal.timeout);
}

RuntimeError awaiting_signal(const WorkflowContinuation::AwaitSignal& signal,
                             std::optional<Instant> wake_at) {
  return WorkflowError{WorkflowError::AwaitingSignal{signal.id, signal.signal_name, wake_at}};
}

}  // namespace korvel_runtime::walk_detail
