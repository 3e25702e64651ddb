#pragma once

// The rules by which stores and the runtime move an instance on outside the walk itself: settling
// a parked delay or signal wait, and taking, applying and lifting pause and cancel requests. Each
// rule lives here once, so every store (in memory, PostgreSQL) and the run lifecycle decide alike;
// a store only loads, calls these and saves.
//
// Conventions: plain functions on a snapshot or its state; none fails, none reads a store, none
// reads the clock except through the snapshot operations it applies (which stamp `updated_at`).
// Where a decision depends on the time it takes `now`, so a caller reads the clock once per scan
// or step. A function that changes a snapshot returns whether it acted; when it does not act it
// leaves the snapshot entirely untouched, `updated_at` included.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

// ---------------------------------------------------------------------------------------------
// Parked delays and signal waits
// ---------------------------------------------------------------------------------------------

// The wait `At` (ExecutionPosition::AtDelay or ::AtSignal) at which an InProgress instance is
// parked; null in every other state and at every other position.
template <class At>
requires std::is_same_v<At, ExecutionPosition::AtDelay> ||
    std::is_same_v<At, ExecutionPosition::AtSignal>
const At* parked_at(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  return in_progress == nullptr ? nullptr : std::get_if<At>(&in_progress->position.kind);
}

// The same, only when the wait's id (`delay_id`, `signal_id`) is `node_id`: whether the instance
// is still parked at the node a store found due earlier, tested again before it is settled.
template <class At>
requires std::is_same_v<At, ExecutionPosition::AtDelay> ||
    std::is_same_v<At, ExecutionPosition::AtSignal>
const At* parked_at(const WorkflowSnapshot& snapshot, std::string_view node_id) {
  const At* at = parked_at<At>(snapshot);
  if (at == nullptr) return nullptr;
  if constexpr (std::is_same_v<At, ExecutionPosition::AtDelay>) {
    return at->delay_id == node_id ? at : nullptr;
  } else {
    return at->signal_id == node_id ? at : nullptr;
  }
}

// Whether a wake time has come at `now`: a wait is due from the very instant it names.
inline bool wake_time_reached(Instant wake_at, Instant now) { return now >= wake_at; }

// Why a parked instance may go on.
enum class ParkedDue {
  NotDue,         // not parked at a delay or signal wait, or its time has not come
  DelayOver,      // a delay whose wake time has come
  EventBuffered,  // a signal wait with an event to take, whatever its timeout
  TimedOut,       // a signal wait without an event whose timeout has come
};

// Whether the delay or signal wait at which `snapshot` is parked may go on at `now`, and why.
// `event_buffered` says whether the store holds an event for the signal wait (a caller that takes
// the event first passes whether it got one); an event wins over a timeout that has also come, and
// a wait without timeout waits for an event alone. NotDue in every other state and position.
ParkedDue parked_due(const WorkflowSnapshot& snapshot, Instant now, bool event_buffered);

// Moves an instance past the delay or signal wait `node_id` at which it is parked: to AtTask at
// the wait's next task, or, when nothing follows it, Completed with the result recorded under
// `node_id` as final output (a delay's input, a signal wait's payload; empty when none is
// recorded). Acts only on an InProgress instance parked at that node.
bool move_past_parked_node(WorkflowSnapshot& snapshot, std::string_view node_id);

// Settles the signal wait `signal_id`: records `payload` (the event taken, or an empty buffer once
// the timeout has come) as the node's result, then moves past it as move_past_parked_node does,
// so a last node completes the instance with that payload. Acts only on an InProgress instance
// parked at that signal wait.
bool settle_signal_wait(WorkflowSnapshot& snapshot, std::string_view signal_id, Bytes payload);

// ---------------------------------------------------------------------------------------------
// Pause and cancel requests
// ---------------------------------------------------------------------------------------------

// How an instance takes a new pause or cancel request.
enum class RequestAcceptance {
  Accepted,        // kept pending until a check applies it to the instance in progress
  AlreadyApplied,  // accepted, but the instance already is Cancelled (for a cancel) or Paused
                   // (for a pause); a store may leave such a request unrecorded
  Refused,         // the instance has ended: CannotCancel / CannotPause naming its state
};

// Whether an instance whose state is named `state_name` (WorkflowSnapshotState::name(), the text
// that stores keep) takes a `kind` request. A cancel is refused by Completed and Failed, a pause
// by Completed, Failed and Cancelled. A name that is none of the five accepts, so a store that
// reads the name back from storage never refuses on a text it does not know.
RequestAcceptance accept_request(std::string_view state_name, SignalKind kind);

// The order in which a check applies an instance's pending requests, and the first one applied
// ends it: a cancel first, else a pause. With both pending the instance is cancelled and the pause
// stays pending (a cancelled instance takes no pause). Every store's checks and the run lifecycle
// follow it.
inline constexpr SignalKind kRequestOrder[] = {SignalKind::Cancel, SignalKind::Pause};

// Applies a pending cancel request: an InProgress instance becomes Cancelled with the request's
// reason, its requester as the canceller and `interrupted_at_task`. Only an instance in progress
// takes a request; in any other state the request stays pending (a paused instance takes it after
// it is unpaused), so the store keeps the request when this returns false and removes it when
// this returns true.
bool apply_cancel_request(WorkflowSnapshot& snapshot, const SignalRequest& request,
                          std::optional<std::string> interrupted_at_task);

// Applies a pending pause request: an InProgress instance becomes Paused with the request's reason
// and requester, its pause time being now (not the request's time). Otherwise as
// apply_cancel_request.
bool apply_pause_request(WorkflowSnapshot& snapshot, const SignalRequest& request);

// Lifts a pause: a Paused instance goes back to InProgress with its kept position and results.
// A pending cancel is not touched: one stored while the instance was paused is applied at its
// next check. A pending pause request goes with the unpause (withdraws_pause_request). An
// instance in any other state is not paused.
bool lift_pause(WorkflowSnapshot& snapshot);

// Whether an unpause withdraws the instance's pending pause request (`pause_pending`: one is
// stored). It does of a Paused instance, whose request (made while it was paused) would pause it
// again at the first check after the unpause, and of one in progress, whose request waits for
// the check after the task that runs now: the caller's later word stands, and the instance goes
// on as if never paused. A store removes the request in the same step as it lifts the pause
// (lift_pause) and leaves an instance in progress as it is. An unpause that neither lifts a pause
// nor withdraws a request (an instance in progress without a pending pause, or an ended one) is
// refused with CannotPause carrying the not-paused text, and changes nothing.
bool withdraws_pause_request(const WorkflowSnapshot& snapshot, bool pause_pending);

// The id of the node at which an InProgress instance stands: its task, delay, signal wait, fork
// or join. Absent before the first node and in every other state. A request applied to an
// instance that nothing is running records this node as the one interrupted.
std::optional<std::string> current_node_id(const WorkflowSnapshot& snapshot);

// ---------------------------------------------------------------------------------------------
// Pooled workers
// ---------------------------------------------------------------------------------------------

// Whether a stored instance still stands where a worker took up its task `task_id`: InProgress,
// positioned at that task, of the definition `definition_hash`, and, when `unfinished`, without a
// stored result for the task. A worker runs a claimed task, and saves what came of it, only while
// this holds: a claim that lapsed meanwhile, another worker that moved the instance on, or a
// pause or cancel applied in between must never be overwritten by its late save.
bool stands_at_task(const WorkflowSnapshot& stored, std::string_view definition_hash,
                    std::string_view task_id, bool unfinished);

// The same for a node named by any kind of position (current_node_id): a task, a parked delay or
// signal wait, a fork or a join. Durable walks take an event at a signal wait only while the
// stored instance stands there unfinished: nothing serialises two resumes of one instance, and
// the second of two walks at one wait must leave the event it would take to the next wait.
bool stands_at_node(const WorkflowSnapshot& stored, std::string_view definition_hash,
                    std::string_view node_id, bool unfinished);

}  // namespace korvel_core
