#pragma once

// The storage contract: the storage error and the three store interfaces through which every
// component that keeps durable state reaches it.
//
// Calling convention for every operation below:
//  - Each operation is a coroutine on the caller's executor and yields its result or a
//    BackendError; no operation throws, retries or logs.
//  - Reference parameters (ids, names, snapshots) are borrowed for the whole coroutine. That is
//    safe when the caller awaits the operation at once (`co_await store.load_snapshot(id)`); a
//    caller that stores, spawns or races the awaitable must keep the arguments alive itself.
//  - Byte buffers and requests are taken by value (buffers are shared and immutable, so this
//    costs a reference count); results are returned by value and owned by the caller.
//  - Stores are shared between threads and runtimes; every operation may be called concurrently
//    with any other on the same store object, which does its own locking.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/task_claim.hpp"
#include "korvel/core/time.hpp"

namespace korvel_persistence::backend {

// The storage error: one of five kinds, each carrying one text. `message()` is its only text
// form; the runtime and the Python layer show it unchanged.
struct BackendError {
  enum class Kind {
    NotFound,       // "Snapshot not found: {}": an instance id, or "instance:task" of a claim
    Serialization,  // "Serialization error: {}": a codec's error text
    Backend,        // "Backend error: {}": any other failure (locks, claims, time, database)
    CannotCancel,   // "Cannot cancel workflow in state: {}": the refusing state's name
    CannotPause,    // "Cannot pause workflow in state: {}": a state's name or unpause's refusal
  };

  Kind kind = Kind::Backend;
  std::string text;

  static BackendError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static BackendError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static BackendError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static BackendError cannot_cancel(std::string text) {
    return {Kind::CannotCancel, std::move(text)};
  }
  static BackendError cannot_pause(std::string text) {
    return {Kind::CannotPause, std::move(text)};
  }

  // The display text: the kind's template with `text` in place of the placeholder.
  std::string message() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

// The text of the in-memory store's failure once one of its locks has been left unusable.
inline constexpr const char* kPoisonedLockText =
    "Lock error: poisoned lock: another task failed inside";

// "Workflow is not paused (current state: \"<state>\")", the refusal of `unpause` carried by
// BackendError::CannotPause.
std::string not_paused_text(const korvel_core::WorkflowSnapshotState& state);

// The refusal of a `kind` request by an instance in the state named `state_name` (see
// korvel_core::accept_request): CannotCancel or CannotPause naming the state.
BackendError request_refused(korvel_core::SignalKind kind, std::string_view state_name);

// The refusals of release_task_claim and extend_task_claim, alike in every store:
// NotFound("<instance id>:<task id>") for a missing claim (the joined text only names the claim;
// claims are keyed by the id pair), and Backend("Claim owned by different worker: <holder>").
BackendError claim_not_found(std::string_view instance_id, std::string_view task_id);
BackendError claim_owned_by_other(std::string_view holder);

// The text of BackendError::Backend when an extended claim expiry lies outside the time range.
inline constexpr const char* kTimeOverflowText = "Time overflow";

// What a conditional write (SnapshotStore::save_snapshot_if and the other `_if` forms) requires
// of the stored instance: korvel_core::stands_at_task with the written snapshot's definition hash,
// or, with `any_position`, korvel_core::stands_at_node (the node named by any kind of position: a
// parked signal wait too); with `results`, also exactly that many stored node results.
//
// A durable walk writes under the condition that the stored instance still stands where the walk
// last left it (korvel_runtime's `standing`): the node its copy stands at, with the copy's count
// of results, in the run it belongs to (`start`). Results only accumulate on an instance in
// progress, so an equal count also says that no node gained a result since, the node stood at
// included: a store may test `unfinished` through the count alone when `results` is given (the
// PostgreSQL store does so from its derived columns, in the same statement that writes). A new
// run of the id starts the instance again at its first node with no results, which may be exactly
// where an older walk stands: `start` (WorkflowSnapshot::start) tells the two runs apart.
struct StillAtTask {
  std::string task_id;
  bool unfinished = true;     // and the task has no stored result
  bool any_position = false;  // not only at a task position
  std::optional<std::size_t> results = std::nullopt;
  std::optional<korvel_core::Instant> start = std::nullopt;  // the stored run's start
};

// The count of node results that an instance in progress holds; 0 in any other state.
std::size_t result_count(const korvel_core::WorkflowSnapshot& snapshot);

// Whether `stored` meets `condition` for a save of a snapshot of the definition `definition_hash`.
// Every store decides its conditional writes by this.
bool meets(const korvel_core::WorkflowSnapshot& stored, std::string_view definition_hash,
           const StillAtTask& condition);

// The write that records the use of a buffered event, made in the same step as taking the event
// (SignalStore::take_event).
struct EventUse {
  // The snapshot that `build(payload)` returns, saved as save_snapshot saves it; with
  // `condition`, only while the stored instance meets it, as save_snapshot_if saves it. `build`
  // runs at most once, inside the store's step (under its locks, in its transaction): it must not
  // call the store. The snapshot it returns must be of the instance whose event is taken.
  struct SaveSnapshot {
    std::function<korvel_core::WorkflowSnapshot(const korvel_core::Bytes& payload)> build;
    std::optional<StillAtTask> condition;
  };
  // The payload recorded as the result of `task_id`, as save_task_result records it; with
  // `condition`, only while the stored instance meets it, as save_task_result_if records it.
  struct SaveTaskResult {
    std::string task_id;
    std::optional<StillAtTask> condition = std::nullopt;
    std::string definition_hash = {};  // what `condition` is tested against
  };
  std::variant<SaveSnapshot, SaveTaskResult> write;
};

// Durable home of workflow snapshots.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  // Stores a copy of `snapshot` under its `instance_id`, replacing whatever was stored for that
  // id (saving an id that was never stored creates it).
  virtual asio::awaitable<BackendResult<void>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot) const = 0;

  // Records one finished node's output in the stored snapshot exactly as
  // WorkflowSnapshot::mark_task_completed does on a loaded copy: only an InProgress state
  // changes, any other is left as it is (no error). A missing instance is NotFound(instance id).
  virtual asio::awaitable<BackendResult<void>> save_task_result(
      const std::string& instance_id, const std::string& task_id,
      korvel_core::Bytes output) const = 0;

  // A copy of the stored snapshot; a missing instance is NotFound(instance id).
  virtual asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const = 0;

  // Saves `snapshot` as save_snapshot does, but only while the stored instance meets `condition`:
  // true when saved; false, with nothing written, when it no longer does. A missing instance is
  // NotFound(instance id). The provided form below reads and then writes with nothing held
  // between; a store that can test and write in one step (a lock, a locked row) replaces it.
  virtual asio::awaitable<BackendResult<bool>> save_snapshot_if(
      const korvel_core::WorkflowSnapshot& snapshot, const StillAtTask& condition) const;

  // load_snapshot; condition not met: false; save_snapshot; true.
  static asio::awaitable<BackendResult<bool>> provided_save_snapshot_if(
      const SnapshotStore& store, const korvel_core::WorkflowSnapshot& snapshot,
      const StillAtTask& condition);

  // Records `output` as save_task_result does, but only while the stored instance meets
  // `condition` (tested against `definition_hash`): true when recorded; false, with nothing
  // written, when it no longer does. A missing instance is NotFound(instance id). As for
  // save_snapshot_if, the provided form reads and then writes with nothing held between.
  virtual asio::awaitable<BackendResult<bool>> save_task_result_if(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const std::string& definition_hash, const StillAtTask& condition) const;

  // load_snapshot; condition not met: false; save_task_result; true.
  static asio::awaitable<BackendResult<bool>> provided_save_task_result_if(
      const SnapshotStore& store, const std::string& instance_id, const std::string& task_id,
      korvel_core::Bytes output, const std::string& definition_hash, const StillAtTask& condition);
};

// The outcome of a check of an instance's pending requests: the kind of the request applied, or
// none.
using RequestCheck = BackendResult<std::optional<korvel_core::SignalKind>>;

// Pending pause and cancel requests, and buffered signal events. The compound operations at the
// end come with bodies built from the required operations (the `provided_*` forms); a store that
// can test and change the state in one step replaces them.
class SignalStore : public virtual SnapshotStore {
 public:
  // Makes `request` the instance's pending request of `kind`, replacing an earlier one of that
  // kind; the two kinds are independent. Refusals, which leave the store unchanged:
  // NotFound(instance id) for a missing instance; CannotCancel(state name) for a cancel request
  // on a Completed or Failed instance; CannotPause(state name) for a pause request on a
  // Completed, Failed or Cancelled instance. A cancel request on a Cancelled instance and a pause
  // request on a Paused one succeed; whether they are recorded is the store's choice.
  virtual asio::awaitable<BackendResult<void>> store_signal(
      const std::string& instance_id, korvel_core::SignalKind kind,
      korvel_core::SignalRequest request) const = 0;

  // A copy of the pending request of `kind`, or none. Never fails for a missing instance.
  virtual asio::awaitable<BackendResult<std::optional<korvel_core::SignalRequest>>> get_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const = 0;

  // Removes the pending request of `kind`; nothing pending is not an error.
  virtual asio::awaitable<BackendResult<void>> clear_signal(const std::string& instance_id,
                                                            korvel_core::SignalKind kind) const = 0;

  // Appends `payload` to the first-in, first-out queue of (instance id, signal name). The
  // instance need not exist.
  virtual asio::awaitable<BackendResult<void>> send_event(const std::string& instance_id,
                                                          const std::string& signal_name,
                                                          korvel_core::Bytes payload) const = 0;

  // Removes and returns the oldest payload of (instance id, signal name), or none.
  virtual asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> consume_event(
      const std::string& instance_id, const std::string& signal_name) const = 0;

  // Takes the oldest event of (instance id, signal name) and makes `use`'s write with its payload,
  // both or neither: an event is never gone without its use recorded, so a caller that stops at
  // any point (a killed process included) leaves it either recorded or still buffered. Answers
  // the payload once both are done; none, with nothing written, when no event is buffered or
  // when the stored instance no longer meets `use`'s condition (the event stays buffered). A
  // failed write is its error (NotFound(instance id) for a missing instance), and every buffered
  // event stays at its place in its queue. The provided form below is two steps; a store that can
  // take and write in one step (a lock, a transaction) replaces it.
  virtual asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name, const EventUse& use) const;

  // Applies a pending cancel request to an InProgress instance; true when this call cancelled
  // it. No pending request: false, without reading the snapshot (so a missing instance is no
  // error then). Any other state: false, and the request stays pending.
  virtual asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& instance_id, std::optional<std::string> interrupted_at_task) const;

  // Applies a pending pause request to an InProgress instance; true when this call paused it.
  // Otherwise as check_and_cancel.
  virtual asio::awaitable<BackendResult<bool>> check_and_pause(
      const std::string& instance_id) const;

  // Applies the instance's pending requests in their order: check_and_cancel, then, unless that
  // cancelled the instance, check_and_pause. Answers the kind of the request applied, or none.
  // A store that can look for both requests at once replaces it; the first failing check's
  // error is the result.
  virtual asio::awaitable<RequestCheck> check_requests(
      const std::string& instance_id, std::optional<std::string> interrupted_at_task) const;

  // save_snapshot(snapshot), then check_requests for its instance with `interrupted_at_task`. The
  // outer result is the save's: its failure, with nothing checked. The inner one is the check's.
  // A store that can send the check with the save replaces it.
  virtual asio::awaitable<BackendResult<RequestCheck>> save_and_check_requests(
      const korvel_core::WorkflowSnapshot& snapshot,
      std::optional<std::string> interrupted_at_task) const;

  // save_and_check_requests under `condition`, as save_snapshot_if saves: none, with nothing
  // written and nothing checked, when the stored instance no longer meets it. A store that can
  // send the condition, the save and the check together replaces it.
  virtual asio::awaitable<BackendResult<std::optional<RequestCheck>>> save_if_and_check_requests(
      const korvel_core::WorkflowSnapshot& snapshot, const StillAtTask& condition,
      std::optional<std::string> interrupted_at_task) const;

  // Lifts a pause and returns the snapshot as stored afterwards. A state other than Paused is
  // CannotPause(not_paused_text(state)). Pending requests are left as they are: a cancel request
  // stored while paused is applied at the next check.
  virtual asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> unpause(
      const std::string& instance_id) const;

  // The provided multi-step forms: a sequence of separate calls on `store`, nothing held between
  // them. Each stops at the first failing call and returns its error; the steps already done
  // stay done (a pause saved but not cleared leaves the request pending, and the next check
  // finds the instance Paused and returns false). A forwarding store (which must not use the
  // one-step forms of the store it wraps) calls these with itself.
  //
  // check_and_pause: get_signal(Pause) -> none: false; load_snapshot; not InProgress: false;
  // mark_paused; save_snapshot; clear_signal(Pause); true.
  static asio::awaitable<BackendResult<bool>> provided_check_and_pause(
      const SignalStore& store, const std::string& instance_id);
  // As provided_check_and_pause with the cancel request and mark_cancelled (the request's reason,
  // its requester as canceller, and `interrupted_at_task`).
  static asio::awaitable<BackendResult<bool>> provided_check_and_cancel(
      const SignalStore& store, const std::string& instance_id,
      std::optional<std::string> interrupted_at_task);
  // store.check_and_cancel -> true: Cancel; store.check_and_pause -> true: Pause; else none.
  static asio::awaitable<RequestCheck> provided_check_requests(
      const SignalStore& store, const std::string& instance_id,
      std::optional<std::string> interrupted_at_task);
  // store.save_snapshot; store.check_requests.
  static asio::awaitable<BackendResult<RequestCheck>> provided_save_and_check_requests(
      const SignalStore& store, const korvel_core::WorkflowSnapshot& snapshot,
      std::optional<std::string> interrupted_at_task);
  // store.save_snapshot_if -> false: none; store.check_requests.
  static asio::awaitable<BackendResult<std::optional<RequestCheck>>>
  provided_save_if_and_check_requests(const SignalStore& store,
                                      const korvel_core::WorkflowSnapshot& snapshot,
                                      const StillAtTask& condition,
                                      std::optional<std::string> interrupted_at_task);
  // load_snapshot; not Paused: CannotPause(not_paused_text); mark_unpaused; save_snapshot.
  static asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> provided_unpause(
      const SignalStore& store, const std::string& instance_id);
  // consume_event -> none: none; the write through save_snapshot, save_snapshot_if,
  // save_task_result or save_task_result_if; a failed write or an unmet condition sends the payload again with
  // send_event (behind any event that arrived meanwhile) and answers the write's error or none.
  // A caller stopped between the take and the write loses the event.
  static asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> provided_take_event(
      const SignalStore& store, const std::string& instance_id, const std::string& signal_name,
      const EventUse& use);
};

// The definition hashes whose instances a scan for ready tasks considers; absent: every one.
using DefinitionHashFilter = std::optional<std::vector<std::string>>;

// Time-limited claims on tasks, and the scan for tasks that are ready to run.
class TaskClaimStore {
 public:
  virtual ~TaskClaimStore() = default;

  // Claims task `task_id` of `instance_id` for `worker_id`. None while a live claim exists on
  // that (instance id, task id) pair, whoever holds it, the caller included; an expired claim is
  // replaced. With `ttl` the claim lapses `ttl` after now, never earlier; without it, never.
  virtual asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>> claim_task(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      std::optional<korvel_core::SignedDuration> ttl) const = 0;

  // Removes the claim held by `worker_id`, expired or not. No claim: NotFound("instance:task");
  // a claim of another worker: Backend("Claim owned by different worker: <holder>"), and the
  // claim stays.
  virtual asio::awaitable<BackendResult<void>> release_task_claim(
      const std::string& instance_id, const std::string& task_id,
      const std::string& worker_id) const = 0;

  // Moves the claim's expiry `additional` further out, counted from the current expiry (not from
  // now); a claim without expiry keeps none. The refusals of release_task_claim, and
  // Backend(...) when the new expiry cannot be represented; a failure changes nothing.
  virtual asio::awaitable<BackendResult<void>> extend_task_claim(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const = 0;

  // Tasks that are ready to run and unclaimed, for the asking `worker_id`, after the store has
  // moved on instances whose delay is over. Each store documents its rules and ordering.
  //
  // With `definition_hashes` the scan looks only at instances of those definitions (none at all
  // for an empty list): an instance that the asking worker cannot serve must neither be offered
  // to it nor crowd out the ones it can. Among the instances it looks at, a pending cancel or
  // pause request on one that holds no live claim (nothing is running it: between tasks, in a
  // retry wait, parked) is applied by the scan, through the store's one-step check, the cancel
  // first, interrupting the node the instance stands at (korvel_core::current_node_id); an
  // instance with a pending request is never offered.
  virtual asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>>
  find_available_tasks(const std::string& worker_id, std::size_t limit,
                       const DefinitionHashFilter& definition_hashes) const = 0;
};

// All three interfaces in one, for callers that need the whole store (the runtime holds a
// `std::shared_ptr<const Backend>`). The interfaces are virtual bases, so that a store may take
// the operations of each from a base of its own (see forwarding.hpp).
class Backend : public virtual SnapshotStore, public virtual SignalStore,
                public virtual TaskClaimStore {};

}  // namespace korvel_persistence::backend

namespace korvel_persistence {
using backend::Backend;
using backend::BackendError;
using backend::BackendResult;
using backend::DefinitionHashFilter;
using backend::EventUse;
using backend::RequestCheck;
using backend::SignalStore;
using backend::SnapshotStore;
using backend::StillAtTask;
using backend::TaskClaimStore;
}  // namespace korvel_persistence
