/*
 * Decides and applies state changes on a WorkflowSnapshot: whether a parked delay or signal wait
 * is due, moving past a parked node, settling a signal wait with its payload, and accepting and
 * applying cancel and pause requests. Position checks go through parked_at and current_node_id, so
 * a snapshot that is not in progress matches no node. settle_signal_wait records the payload
 * before it moves the position, so move_past_parked_node can complete the workflow with that
 * result.
 */
#include "korvel/core/transitions.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace korvel_core {

namespace {

// The next task of the delay or signal wait `node_id` at which `snapshot` is parked: absent
// (outer) when it is not parked there, absent (inner) when nothing follows the wait.
std::optional<std::optional<std::string>> next_after_parked(const WorkflowSnapshot& snapshot,
                                                            std::string_view node_id) {
  if (const auto* delay = parked_at<ExecutionPosition::AtDelay>(snapshot, node_id)) {
    return delay->next_task_id;
  }
  if (const auto* wait = parked_at<ExecutionPosition::AtSignal>(snapshot, node_id)) {
    return wait->next_task_id;
  }
  return std::nullopt;
}

}  // namespace

// A delay wakes only by time. A signal wait takes a buffered event before its timeout, so a
// buffered event wins even after wake_at has passed, and a wait without wake_at never times out.
ParkedDue parked_due(const WorkflowSnapshot& snapshot, Instant now, bool event_buffered) {
  if (const auto* delay = parked_at<ExecutionPosition::AtDelay>(snapshot)) {
    return wake_time_reached(delay->wake_at, now) ? ParkedDue::DelayOver : ParkedDue::NotDue;
  }
  if (const auto* wait = parked_at<ExecutionPosition::AtSignal>(snapshot)) {
    if (event_buffered) return ParkedDue::EventBuffered;
    if (wait->wake_at && wake_time_reached(*wait->wake_at, now)) return ParkedDue::TimedOut;
  }
  return ParkedDue::NotDue;
}

// Returns false and changes nothing unless the snapshot is parked at node_id. If a task follows,
// the position moves to it; otherwise the workflow completes.
bool move_past_parked_node(WorkflowSnapshot& snapshot, std::string_view node_id) {
  auto next = next_after_parked(snapshot, node_id);
  if (!next) return false;
  if (*next) {
    snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{std::move(**next)}});
  } else {
    // The node's recorded result becomes the output, or empty Bytes when none was recorded, as for
    // a delay.
    snapshot.mark_completed(snapshot.get_task_result_bytes(node_id).value_or(Bytes{}));
  }
  return true;
}

bool settle_signal_wait(WorkflowSnapshot& snapshot, std::string_view signal_id, Bytes payload) {
  if (parked_at<ExecutionPosition::AtSignal>(snapshot, signal_id) == nullptr) return false;
  // Recording the result keeps the position, so the wait is still there to move past.
  snapshot.mark_task_completed(signal_id, std::move(payload));
  return move_past_parked_node(snapshot, signal_id);
}

// States are matched by exact name. Cancel is refused once Completed or Failed. Pause is also
// refused once Cancelled. Repeating the current state gives AlreadyApplied, and any other name,
// e.g. "Paused" for Cancel, is Accepted.
RequestAcceptance accept_request(std::string_view state_name, SignalKind kind) {
  const bool ended = state_name == "Completed" || state_name == "Failed";
  switch (kind) {
    case SignalKind::Cancel:
      if (ended) return RequestAcceptance::Refused;
      if (state_name == "Cancelled") return RequestAcceptance::AlreadyApplied;
      return RequestAcceptance::Accepted;
    case SignalKind::Pause:
      if (ended || state_name == "Cancelled") return RequestAcceptance::Refused;
      if (state_name == "Paused") return RequestAcceptance::AlreadyApplied;
      return RequestAcceptance::Accepted;
  }
  return RequestAcceptance::Accepted;  // unreachable: every kind is handled above
}

bool apply_cancel_request(WorkflowSnapshot& snapshot, const SignalRequest& request,
                          std::optional<std::string> interrupted_at_task) {
  // Only an InProgress snapshot is changed. Every other state, Paused included, returns false and
  // leaves the snapshot as it is.
  if (!std::holds_alternative<WorkflowSnapshotState::InProgress>(snapshot.state.kind)) {
    return false;
  }
  snapshot.mark_cancelled(request.reason, request.requested_by, std::move(interrupted_at_task));
  return true;
}

bool apply_pause_request(WorkflowSnapshot& snapshot, const SignalRequest& request) {
  if (!std::holds_alternative<WorkflowSnapshotState::InProgress>(snapshot.state.kind)) {
    return false;
  }
  snapshot.mark_paused(PauseRequest{request.reason, request.requested_by, request.requested_at});
  return true;
}

bool lift_pause(WorkflowSnapshot& snapshot) {
  if (!std::holds_alternative<WorkflowSnapshotState::Paused>(snapshot.state.kind)) return false;
  snapshot.mark_unpaused();
  return true;
}

// True only when a pause is pending and the workflow is still Paused or InProgress; an ended
// workflow never withdraws it.
bool withdraws_pause_request(const WorkflowSnapshot& snapshot, bool pause_pending) {
  return pause_pending &&
         (std::holds_alternative<WorkflowSnapshotState::Paused>(snapshot.state.kind) ||
          std::holds_alternative<WorkflowSnapshotState::InProgress>(snapshot.state.kind));
}

// Gives nullopt for any state other than InProgress; otherwise the id of whichever node kind the
// position holds.
std::optional<std::string> current_node_id(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& at) -> std::optional<std::string> {
        using At = std::decay_t<decltype(at)>;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtTask>) return at.task_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtFork>) return at.fork_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtJoin>) return at.join_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtDelay>) return at.delay_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtSignal>) return at.signal_id;
        return std::nullopt;
      },
      in_progress->position.kind);
}

// All must hold: InProgress, the same definition hash, AtTask at task_id, and with `unfinished`,
// no result recorded yet for that task.
bool stands_at_task(const WorkflowSnapshot& stored, std::string_view definition_hash,
                    std::string_view task_id, bool unfinished) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&stored.state.kind);
  if (in_progress == nullptr || stored.definition_hash != definition_hash) return false;
  const auto* at = std::get_if<ExecutionPosition::AtTask>(&in_progress->position.kind);
  if (at == nullptr || at->task_id != task_id) return false;
  return !unfinished || stored.get_task_result(task_id) == nullptr;
}

// Like stands_at_task, but any position kind matches because the id comes from current_node_id.
bool stands_at_node(const WorkflowSnapshot& stored, std::string_view definition_hash,
                    std::string_view node_id, bool unfinished) {
  if (stored.definition_hash != definition_hash) return false;
  const auto at = current_node_id(stored);
  if (!at || *at != node_id) return false;
  return !unfinished || stored.get_task_result(node_id) == nullptr;
}

}  // namespace korvel_core
