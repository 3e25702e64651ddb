// The walk's guards and the checks of a parked delay or fork: pending requests applied before and
// after every step, and the parked position copied out of a snapshot for a resume.

#include <utility>
#include <variant>

#include "execution/executors/checkpoint.hpp"
#include "korvel/core/transitions.hpp"

namespace korvel_runtime {

using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_core::WorkflowStatus;
using korvel_persistence::SignalStore;

asio::awaitable<RuntimeResult<void>> check_guards(const SignalStore& store,
                                                  const std::string& instance_id,
                                                  std::optional<std::string> interrupted_at_task) {
  // The store's check_requests applies the requests, with `interrupted_at_task` moved into it.
  // guard_outcome turns its answer into the step's result.
  co_return guard_outcome(
      co_await store.check_requests(instance_id, std::move(interrupted_at_task)));
}

std::optional<std::string> guard_before_node(const korvel_core::WorkflowContinuation& node) {
  // A fork gets no guard here because it guards itself at its own points. Every task, delay or
  // signal wait yields its id as the interrupted node.
  if (std::holds_alternative<korvel_core::WorkflowContinuation::Fork>(node.node)) {
    return std::nullopt;
  }
  return node.id();
}

std::optional<ResumeParkedPosition> ResumeParkedPosition::extract(
    const WorkflowSnapshot& snapshot) {
  // Only an InProgress snapshot can be parked; any other state yields nothing.
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return std::nullopt;
  const auto& position = in_progress->position.kind;
  if (const auto* delay = std::get_if<ExecutionPosition::AtDelay>(&position)) {
    // Each field is copied out, so the position stays valid while resolve later changes the
    // snapshot in place.
    return ResumeParkedPosition{Delay{delay->delay_id, delay->wake_at, delay->next_task_id}};
  }
  if (const auto* fork = std::get_if<ExecutionPosition::AtFork>(&position)) {
    return ResumeParkedPosition{Fork{fork->fork_id, fork->wake_at}};
  }
  if (const auto* signal = std::get_if<ExecutionPosition::AtSignal>(&position)) {
    return ResumeParkedPosition{
        Signal{signal->signal_id, signal->signal_name, signal->wake_at, signal->next_task_id}};
  }
  // Any other in-progress position, such as one at a task, is not a parked position.
  return std::nullopt;
}

asio::awaitable<RuntimeResult<ParkedCheckResult>> check_parked_position(
    const SignalStore& store, const std::string& instance_id, const std::string& node_id,
    Instant wake_at) {
  // `node_id` is recorded as the interrupted node if a cancel request is applied. A present status
  // means some request was applied, and a store failure is returned unchanged.
  auto applied = co_await apply_pending_requests(store, instance_id, node_id);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (*applied) {
    WorkflowStatus status = std::move(**applied);
    // Any applied status other than Cancelled is reported as Paused.
    if (std::holds_alternative<WorkflowStatus::Cancelled>(status.kind)) {
      co_return ParkedCheckResult{ParkedCheckResult::Cancelled{std::move(status)}};
    }
    co_return ParkedCheckResult{ParkedCheckResult::Paused{std::move(status)}};
  }
  // A wake time equal to now counts as reached, so it gives Ready. A wake time later than now
  // gives NotReady, carrying that wake time and the node id for the caller's Waiting outcome.
  if (!korvel_core::wake_time_reached(wake_at, korvel_core::now())) {
    co_return ParkedCheckResult{ParkedCheckResult::NotReady{wake_at, node_id}};
  }
  co_return ParkedCheckResult{ParkedCheckResult::Ready{}};
}

}  // namespace korvel_runtime
