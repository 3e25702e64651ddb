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
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    Serialization,  // "Serialization error: {}": a codec's error text, or a store's refusal of
                    // a value it can never hold (too large, an id its columns cannot hold)
    Backend,        // "Backend error: {}": any other failure (locks, claims, time, database)
    CannotCancel,   // "Cannot cancel workflow in state: {}": the refusing state's name
    CannotPause,    // "Cannot pause workflow in state: {}": a state's name or unpause's refusal
  };

  Kind kind = Kind::Backend;
  std::string text;
  // For a value refused as too large to store (Serialization): by how many bytes it exceeds what
  // fits, when the store measured it; 0 otherwise. Lets a caller cut what it may cut (a task's
  // error text) to fit.
  std::size_t excess = 0;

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

// Where the walk left the instance: the condition of a conditional write.
//
// Nothing serialises two walks of one instance (two resumes at once, a run beside a resume, a
// worker beside either). So that a slower walk never writes an older state over what a faster one
// stored (a result lost, a completed instance made in progress again, one event taken at two
// waits), every write of a walk is made only while the stored instance still stands where that
// walk last left it, and the store tests this in the same step that writes (SnapshotStore's writes
// with a condition). A walk whose write is refused has been overtaken: it writes nothing more and
// goes on from what is stored. Every other header that speaks of "where the walk left the
// instance" means this.
//
// The stored instance meets the condition when it is of `definition_hash`, in progress, in the run
// that started at `start` (WorkflowSnapshot::start; none leaves the run untested), and stands at
// `node_id`: at a task position, or with `any_position` at any kind of position naming it (a
// parked delay, signal wait or fork; the join of that id). `unfinished`: the node has no stored
// result. `results`: the instance holds exactly that many node results. Results only accumulate on
// an instance in progress, so an equal count also says that no node gained a result since, the
// node stood at included: a store may test `unfinished` through the count alone when `results` is
// given (the PostgreSQL store does so from its derived columns, in the statement that writes). A
// new run of the id starts the instance again at its first node with no results, which may be
// exactly where an older walk stands: `start` tells the two runs apart.
struct WhereLeft {
  std::string definition_hash;
  std::optional<korvel_core::Instant> start = std::nullopt;
  std::string node_id;
  bool unfinished = true;
  bool any_position = false;
  std::optional<std::size_t> results = std::nullopt;
};

// The count of node results that an instance in progress holds; 0 in any other state.
std::size_t result_count(const korvel_core::WorkflowSnapshot& snapshot);

// Whether `stored` meets `condition` (see WhereLeft).
bool meets(const korvel_core::WorkflowSnapshot& stored, const WhereLeft& condition);

// The write that records the use of a buffered event, made in the same step as taking the event
// (SignalStore::take_event).
struct EventUse {
  // The snapshot that `build(payload)` returns, saved as save_snapshot saves it (under
  // `condition` when given). `build` runs at most once, inside the store's step (under its locks,
  // in its transaction): it must not call the store. The snapshot it returns must be of the
  // instance whose event is taken.
  struct SaveSnapshot {
    std::function<korvel_core::WorkflowSnapshot(const korvel_core::Bytes& payload)> build;
    std::optional<WhereLeft> condition;
  };
  // The payload recorded as the result of `task_id`, as save_task_result records it (under
  // `condition` when given).
  struct SaveTaskResult {
    std::string task_id;
    std::optional<WhereLeft> condition = std::nullopt;
  };
  std::variant<SaveSnapshot, SaveTaskResult> write;

  // The write's condition, or null.
  const WhereLeft* condition() const;
};

// A change of the claims that a durable walk holds, made in the same store step as one of the
// walk's writes (or alone, TaskClaimStore::change_walk_claim).
//
// A walk holds the claim of each task, fork or join that it runs, as a worker does, under a holder
// id of its own (unique to the walk, across processes), so that no worker's poll offers or claims
// what the walk runs, and a worker's live claim keeps the walk off. Walks do not exclude each
// other through claims: a walk takes over the claim of another walk, live or lapsed (the
// conditional writes serialise them), and a lapsed claim of a worker; only a live claim of a
// worker refuses it. A worker's claim_task is refused by any live claim, a walk's included.
//
// `release`, when given, is removed while `holder` holds it, whatever the write did (a claim that
// another walk took over is left to it). `take`, when given, is claimed for `holder` with `ttl`
// (none: no expiry) only when the write landed (its condition met; always for a write without
// one); `taken` answers whether it was granted. A write that failed changes no claim. The task ids
// are views: they need to stay valid only for the call that carries the change (a store copies
// what it keeps), so a walk names them without copying them at every step.
struct WalkClaim {
  std::string holder;
  std::optional<korvel_core::SignedDuration> ttl;
  std::optional<std::string_view> release = std::nullopt;
  std::optional<std::string_view> take = std::nullopt;
  bool taken = false;  // set by the store
};

// Durable home of workflow snapshots.
//
// The writes take an optional condition (WhereLeft, null for none). Without one they always write
// and answer true. With one they write only while the stored instance meets it, tested in the same
// step that writes: true when written; false, with nothing written, when it is no longer met; a
// missing instance is NotFound(instance id). Every override repeats the default null condition.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  // Stores a copy of `snapshot` under its `instance_id`, replacing whatever was stored for that
  // id (saving an id that was never stored creates it). With `claim`, a store that holds claims
  // (TaskClaimStore) changes the walk's claims in the same step (see WalkClaim).
  virtual asio::awaitable<BackendResult<bool>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot, const WhereLeft* condition = nullptr,
      WalkClaim* claim = nullptr) const = 0;

  // Records one finished node's output in the stored snapshot exactly as
  // WorkflowSnapshot::mark_task_completed does on a loaded copy: only an InProgress state
  // changes, any other is left as it is (no error). A missing instance is NotFound(instance id).
  virtual asio::awaitable<BackendResult<bool>> save_task_result(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const WhereLeft* condition = nullptr) const = 0;

  // A copy of the stored snapshot; a missing instance is NotFound(instance id).
  virtual asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const = 0;

  // The first save of a new run of `snapshot.instance_id`: stores it as save_snapshot does
  // without a condition, and marks the start of the run (WorkflowSnapshot::start; the snapshot's
  // own is not looked at) by the store's clock, later than any start stored for the id before, in
  // the same step. Answers that start, which the run's conditional writes then name. The provided
  // form marks the process clock (WorkflowSnapshot::start_run), which orders the runs that one
  // process starts; a store shared between processes replaces it. `claim` as for save_snapshot.
  virtual asio::awaitable<BackendResult<korvel_core::Instant>> save_run_start(
      const korvel_core::WorkflowSnapshot& snapshot, WalkClaim* claim = nullptr) const;

  // The conditional writes of a store that cannot test and write in one step: load_snapshot;
  // condition not met: false; the write without condition; true. Nothing is held between the
  // read and the write.
  static asio::awaitable<BackendResult<bool>> provided_save_snapshot(
      const SnapshotStore& store, const korvel_core::WorkflowSnapshot& snapshot,
      const WhereLeft& condition);
  static asio::awaitable<BackendResult<bool>> provided_save_task_result(
      const SnapshotStore& store, const std::string& instance_id, const std::string& task_id,
      korvel_core::Bytes output, const WhereLeft& condition);
};

// The outcome of a check of an instance's pending requests: the kind of the request applied, or
// none.
using RequestCheck = BackendResult<std::optional<korvel_core::SignalKind>>;

// What the first save of a run with the check of requests that follows it answers: the run's
// start (SnapshotStore::save_run_start) and the check's outcome.
struct RunStarted {
  korvel_core::Instant start;
  RequestCheck check;
};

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
  // request on a Paused one succeed; whether they are recorded is the store's choice (a recorded
  // pause request on a Paused instance goes with its unpause, as every pending pause request does).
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

  // save_snapshot(snapshot, condition), then check_requests for its instance with
  // `interrupted_at_task`. The outer result is the save's: its failure, with nothing checked; none
  // when the condition is no longer met, with nothing written and nothing checked. The inner one is
  // the check's. A store that can send the check (and the condition) with the save replaces it.
  // `claim` changes the walk's claims with the save (save_snapshot).
  virtual asio::awaitable<BackendResult<std::optional<RequestCheck>>> save_and_check_requests(
      const korvel_core::WorkflowSnapshot& snapshot,
      std::optional<std::string> interrupted_at_task, const WhereLeft* condition = nullptr,
      WalkClaim* claim = nullptr) const;

  // save_run_start(snapshot), then check_requests for its instance with `interrupted_at_task`, as
  // save_and_check_requests does for a save: the outer result is the save's (its failure, with
  // nothing checked), the inner one the start and the check's outcome. A store that can send the
  // check with the save replaces it. `claim` changes the walk's claims with the save.
  virtual asio::awaitable<BackendResult<RunStarted>> save_run_start_and_check_requests(
      const korvel_core::WorkflowSnapshot& snapshot, std::optional<std::string> interrupted_at_task,
      WalkClaim* claim = nullptr) const;

  // Lifts a pause and withdraws any pending pause request of the instance, in one step, and
  // returns the snapshot as stored afterwards: no pause asked for before the unpause lands after
  // it (korvel_core::withdraws_pause_request). A pending cancel request stays: one stored while
  // paused is applied at the next check. An instance in progress with a pending pause request
  // (not yet applied: a task of it runs) has that request withdrawn, and is returned as it
  // stands. Any other state, or an instance in progress without a pending pause request, is
  // CannotPause(not_paused_text(state)), and nothing changes.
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
  // store.save_snapshot -> not written: none; store.check_requests.
  static asio::awaitable<BackendResult<std::optional<RequestCheck>>>
  provided_save_and_check_requests(const SignalStore& store,
                                   const korvel_core::WorkflowSnapshot& snapshot,
                                   std::optional<std::string> interrupted_at_task,
                                   const WhereLeft* condition, WalkClaim* claim = nullptr);
  // load_snapshot; get_signal(Pause); neither Paused nor in progress with the request pending:
  // CannotPause(not_paused_text). A pending request: clear_signal(Pause), before the save that
  // puts the instance in progress (which a check could otherwise pause again with it); of an
  // instance in progress, load_snapshot again, and should a check have applied the request
  // meanwhile (Paused now), lift that pause. Paused: mark_unpaused; save_snapshot.
  static asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> provided_unpause(
      const SignalStore& store, const std::string& instance_id);
  // consume_event -> none: none; the write through save_snapshot or save_task_result; a failed
  // write or an unmet condition sends the payload again with send_event (behind any event that
  // arrived meanwhile) and answers the write's error or none.
  // A caller stopped between the take and the write loses the event.
  static asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> provided_take_event(
      const SignalStore& store, const std::string& instance_id, const std::string& signal_name,
      const EventUse& use);
};

// The definition hashes whose instances a scan for ready tasks considers; absent: every one.
using DefinitionHashFilter = std::optional<std::vector<std::string>>;

// An instance that a worker took up and left as it stood, writing nothing, because it could not
// tell which node the instance stands at (its stored position names a node ahead of its stored
// results, or the input of the node it reached cannot be replayed), remembered by what its stored
// snapshot showed then. While the stored snapshot still shows the same, nothing has changed that
// could let a worker place it: offering it again would only have it claimed and left again, ahead
// of every instance that a worker can serve. Once it shows anything else (a durable resume moved
// it on, a request applied to it, a new run started) it is offered as any other.
struct LeftInstance {
  std::string instance_id;
  std::string definition_hash;
  std::string offered_id;        // the id it was offered under (korvel_core::offered_task_id)
  std::uint64_t updated_at = 0;  // the snapshot's own stamp (Unix seconds)
  std::size_t results = 0;       // result_count
  friend bool operator==(const LeftInstance&, const LeftInstance&) = default;
};

// What `snapshot` shows as it stands, to be remembered when a worker leaves it; none when it offers
// no id (not in progress at a task or a join).
std::optional<LeftInstance> left_mark(const korvel_core::WorkflowSnapshot& snapshot);

// What a scan for ready tasks looks at: the instances of the served definitions. It converts from
// a bare definition filter.
struct TaskFilter {
  TaskFilter(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  TaskFilter(DefinitionHashFilter hashes)  // NOLINT(google-explicit-constructor)
      : definition_hashes(std::move(hashes)) {}
  TaskFilter(std::vector<std::string> hashes)  // NOLINT(google-explicit-constructor)
      : definition_hashes(std::move(hashes)) {}

  DefinitionHashFilter definition_hashes;
};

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

  // Changes the claims of a durable walk on `instance_id` in one step, without a write (see
  // WalkClaim): `claim.release` removed while `claim.holder` holds it, then `claim.take` claimed
  // by the walk's rule, `claim.taken` set. With `condition` (where the walk's copy stands), the
  // claim is tried only while the stored instance meets it, tested in the same step as the claim
  // (the statement that takes it, or under the lock that guards the instance): a walk that read
  // or wrote the instance and then claims what to run next never runs what another runner
  // finished in between. Answers false, nothing taken (the release made all the same), when the
  // condition is not met or the instance is missing; true otherwise, `claim.taken` telling
  // whether a worker's live claim kept the walk off.
  virtual asio::awaitable<BackendResult<bool>> change_walk_claim(
      const std::string& instance_id, WalkClaim& claim,
      const WhereLeft* condition = nullptr) const = 0;

  // Marks the stored instance of `left` passed over while it still shows what `left` remembers
  // (left_mark of the stored snapshot equals it): from then on no scan of any worker offers it,
  // until the next write of the instance (a save, a recorded result, an applied request, an
  // unpause) clears the mark and it is offered as any other. The mark is kept beside the stored
  // snapshot, never in it, and is no write of the instance. Nothing happens when the stored
  // instance shows anything else, or is missing. A worker calls it, under its claim, for an
  // instance whose place it cannot tell: offered again unchanged, it would only be claimed and
  // left again, ahead of every instance a worker can serve.
  virtual asio::awaitable<BackendResult<void>> leave_instance(const LeftInstance& left) const = 0;

  // Tasks that are ready to run and unclaimed, for the asking `worker_id`, after the store has
  // moved on instances whose delay is over. Each store documents its rules and ordering. What
  // cannot yield a task now (a delay, a retry time or a wait's timeout ahead, a signal wait
  // without an event of its signal, an instance left as it stood) costs a scan nothing: the
  // stores keep it out by an index, never by reading it.
  //
  // With `filter.definition_hashes` the scan looks only at instances of those definitions (none
  // at all for an empty list): an instance that the asking worker cannot serve must neither be
  // offered to it nor crowd out the ones it can. A pending request on an instance left as it
  // stood is applied all the same. Among the instances it
  // looks at, a pending cancel or pause request on one that holds no live claim (nothing is
  // running it: between tasks, in a retry wait, parked) is applied by the scan, through the
  // store's one-step check, the cancel first, interrupting the node the instance stands at
  // (korvel_core::current_node_id); an instance with a pending request is never offered.
  virtual asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>>
  find_available_tasks(const std::string& worker_id, std::size_t limit,
                       const TaskFilter& filter) const = 0;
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
using backend::left_mark;
using backend::LeftInstance;
using backend::RequestCheck;
using backend::RunStarted;
using backend::SignalStore;
using backend::SnapshotStore;
using backend::TaskClaimStore;
using backend::TaskFilter;
using backend::WalkClaim;
using backend::WhereLeft;
}  // namespace korvel_persistence
