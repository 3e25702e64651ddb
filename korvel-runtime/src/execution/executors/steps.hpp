#pragma once

// The steps of a checkpointed task that every executor of the runtime takes alike (the walk, fork
// branches and the pooled worker): deadlines and their watchdog period, the retry rule and the
// recording of a failed attempt, sleeping until an instant, and applying pending pause and cancel
// requests with the status that follows. Asynchronous operations run on the caller's executor;
// reference parameters are borrowed until the operation completes (await it at once).

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/error.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/task.hpp"
#include "korvel/core/time.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

// When `timeout` is present and `task_id` has no stored result: stores a fresh deadline (now +
// timeout) in `snapshot`, the walk's copy, and saves it where the walk left the instance
// (walk_copy.hpp). Otherwise neither changes nor saves.
asio::awaitable<RuntimeResult<void>> set_deadline_if_needed(
    const std::string& task_id, korvel_core::WorkflowSnapshot& snapshot,
    const korvel_persistence::SnapshotStore& store, std::optional<korvel_core::Duration> timeout);

// The period of the deadline watchdog: half the time left before the deadline (a deadline that
// has passed counts as no time left), kept within [1 ms, 1 s]. Reads the process clock.
std::chrono::nanoseconds deadline_check_interval(const korvel_core::TaskDeadline& deadline);

// True when the current time is at or past the deadline.
bool deadline_reached(const korvel_core::TaskDeadline& deadline);

// WorkflowError::TaskTimedOut naming the deadline's task and its timeout.
korvel_core::WorkflowError task_timed_out(const korvel_core::TaskDeadline& deadline);

// Whether a failed attempt of `task_id` may be retried under `node_policy`: the attempts recorded
// in the task's retry record (0 without one) must stay below the `max_retries` of the policy
// stored in that record, or of `node_policy` when there is no record. No policy: never. The walk,
// fork branches and the pooled worker all decide retries by this rule.
bool retry_allowed(const korvel_core::WorkflowSnapshot& snapshot, std::string_view task_id,
                   const korvel_core::RetryPolicy* node_policy);

// Records a failed attempt that retry_allowed granted a retry: counts it in the task's retry
// record with `policy`, the error text and the worker that ran it (none for the walk), and clears
// the deadline. Returns the earliest time of the next attempt. Saving is the caller's.
korvel_core::Instant record_failed_attempt(korvel_core::WorkflowSnapshot& snapshot,
                                           std::string_view task_id,
                                           const korvel_core::RetryPolicy& policy,
                                           std::string error, std::optional<std::string> worker_id);

// Waits on the caller's executor until the process clock reaches `when`; no wait when it has
// passed. Long waits are taken in bounded timer pieces. A cancelled wait ends early.
asio::awaitable<void> sleep_until(korvel_core::Instant when);

// Status of a cancelled or paused state, with the reason and requester that the store recorded
// when it applied the request; both absent for a state of another kind.
korvel_core::WorkflowStatus cancelled_status_of(const korvel_core::WorkflowSnapshotState& state);
korvel_core::WorkflowStatus paused_status_of(const korvel_core::WorkflowSnapshotState& state);

// The same read from a fresh load of the instance; a failed load gives a status without reason
// and requester (never an error).
asio::awaitable<korvel_core::WorkflowStatus> load_cancelled_status(
    const korvel_persistence::SnapshotStore& store, const std::string& instance_id);
asio::awaitable<korvel_core::WorkflowStatus> load_paused_status(
    const korvel_persistence::SnapshotStore& store, const std::string& instance_id);

// What a check of the pending requests means for a walk: nothing when none was applied,
// WorkflowError::Cancelled / ::Paused when one was (reason and requester absent: the store recorded
// the real ones in the stored snapshot), or the check's storage error.
RuntimeResult<void> guard_outcome(korvel_persistence::RequestCheck applied);

// How apply_pending_requests answers when the load after an applied request fails.
enum class DetailsLoad {
  Required,  // the load's storage error (a resume settling a parked position)
  Optional,  // the applied request's status without reason and requester (a pooled worker)
};

// Applies a pending cancel request (recording `interrupted_at_task` as the interrupted node), then
// a pending pause request, through the store's compound operations, and answers the applied
// request's status with the reason and requester read back from a fresh load of the instance
// (both absent when the loaded state is not the one applied). Absent when nothing was applied. A
// failed load after an applied request is answered as `details` says; the request stays applied.
// Settling a parked position begins with this, whatever the kind of the parked node.
asio::awaitable<RuntimeResult<std::optional<korvel_core::WorkflowStatus>>> apply_pending_requests(
    const korvel_persistence::SignalStore& store, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task, DetailsLoad details = DetailsLoad::Required);

// Whether a failure ends the instance, stored as its Failed state, wherever the walk, a resume or
// a pooled worker meets it. A store that failed (BackendError::Backend: a lost connection, a
// server restarting) ended the call, not the workflow: nothing in it failed and every step it
// finished is stored, so the instance stays at its last saved step for a later try. A store that
// refused what it was given did not fail: a snapshot it cannot encode or hold (Serialization), or
// an instance it does not know (NotFound), would be refused again at every try, so such a refusal
// ends the instance like every other failure. A task that the caller's executor lacks
// (RuntimeError::is_unregistered_task) ended the call too: nothing ran, and a caller or worker
// that has the task carries the instance on.
bool ends_the_instance(const RuntimeError& error);

// When a store refused `snapshot` as too large (`refusal`: Serialization, with its measured
// excess), cuts the task error text that it holds so that the snapshot fits: the Failed state's
// error, or else the last error of its retry records that takes the most room. The text keeps its
// beginning, cut at a character's boundary, and says that it was cut and how long it was. What is
// cut is measured as stored: each character as the stored JSON writes it (an escape takes up to
// six bytes), in every copy that the snapshot's row holds. False when there is no such text, or
// cutting it cannot make up the excess (the snapshot is left as it was).
bool cut_error_to_fit(korvel_core::WorkflowSnapshot& snapshot,
                      const korvel_persistence::BackendError& refusal);

// Saves `snapshot` under `condition` (null: none), as the store's save_snapshot answers. One that
// the store refuses as too large for the task error text it holds (a failure, a retry record) is
// saved with that text cut to fit (cut_error_to_fit; a few tries, each refusal measuring what is
// still too much), and `snapshot` keeps the cut text: refused whole, it would be refused at every
// try. `claim`: a walk's claim change, made with the save that lands (WalkClaim).
asio::awaitable<korvel_persistence::BackendResult<bool>> save_cut_to_fit(
    const korvel_persistence::SnapshotStore& store, korvel_core::WorkflowSnapshot& snapshot,
    const korvel_persistence::WhereLeft* condition,
    korvel_persistence::WalkClaim* claim = nullptr);

// The end of a wait that starts at `start` and lasts `d`; absent when `d` exceeds the signed-
// millisecond range or the sum lies beyond the latest representable instant.
std::optional<korvel_core::Instant> wake_time_after(korvel_core::Instant start,
                                                    korvel_core::Duration d);

}  // namespace korvel_runtime
