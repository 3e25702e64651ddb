#pragma once

// The walk's copy of its instance and its writes where the walk left the instance (internal to the
// runtime). korvel_persistence::WhereLeft says what that condition is and why every write of a
// walk, in the main chain and in fork branches alike, is made under it.
//
// A walk never reads its instance back: its copy is kept equal to what it wrote. Every write is
// applied to the copy as well (a branch's node results included), passing a node whose result is
// stored writes nothing, and a write that fails puts the copy back as the store holds it, which
// whatever follows (finalisation storing the failure) writes from. A refused write means that
// another walk is ahead (overtaken()): this walk writes nothing more, and the run or resume block
// goes on from what is stored. A task whose result is stored is never run again; the task this walk
// ran and could not record may run again, as after a crash (at least once).
//
// Asynchronous operations run on the caller's executor; reference parameters are borrowed until
// the operation completes (await it at once).

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

class WalkClaims;

// The condition of the walk's next write, from its copy as last written or loaded: the node `copy`
// stands at (at a task position, or at any kind of position for the others), whether that node has
// a result, how many results the copy holds, its definition and the start of its run. None when the
// copy stands at no node (not in progress), which no walk writes from.
std::optional<korvel_persistence::WhereLeft> standing(const korvel_core::WorkflowSnapshot& copy);

// The end of a walk that another walk overtook (WorkflowError::SignalConsumed, the walk's internal
// outcome, which never reaches finalisation), and the test for it.
RuntimeError overtaken();
bool is_overtaken(const RuntimeError& error);

// After a conditional take of an event that took nothing (no event buffered, or the condition not
// met), tells the two apart: overtaken() when the stored instance no longer stands where `copy`
// (the walk's copy, unchanged since) left it; nothing when it does, or when `copy` stands nowhere
// (its take had no condition).
asio::awaitable<RuntimeResult<void>> still_where_left(
    const korvel_persistence::SnapshotStore& store, const korvel_core::WorkflowSnapshot& copy);

// What a write made under `at` and refused by the store for its condition means: overtaken() when
// the stored instance, read again, no longer stands there; when it still does, the store left
// unwritten what it should have written (a server that skips the write: a trigger, a row-level
// policy), and going on from what is stored would only repeat the step for ever, so it is a
// storage error naming the instance. A failed read is its error.
asio::awaitable<RuntimeError> not_written(const korvel_persistence::SnapshotStore& store,
                                          const std::string& instance_id,
                                          const korvel_persistence::WhereLeft& at);

// The store refused to record the use of the oldest event of `signal_name` at the wait where `copy`
// (the walk's copy) stands, for a value it can never hold (ends_the_instance): every later take
// would be refused alike, with the event first in its queue and every later one behind it. So the
// instance ends Failed with `text`, and the event is taken with that end as its use, in one step
// as any take, where the walk left the instance. True when taken: `copy` is then the failed
// snapshot as stored. False, nothing written, when no event is left to take or the instance has
// moved on. A failed take (the end refused too, say) is its error, and the event stays buffered.
asio::awaitable<RuntimeResult<bool>> end_with_refused_event(
    const korvel_persistence::SignalStore& store, korvel_core::WorkflowSnapshot& copy,
    const std::string& signal_name, const std::string& text);

// A walk's take of an event of `signal_name`, at the wait where `copy` stands, that failed with
// `failure`: a refusal (ends_the_instance) ends the instance with the event taken
// (end_with_refused_event, whose own failure leaves the event buffered and is dropped); a store
// failure changes nothing. Answers `failure`, the walk's end either way: finalisation finds the
// copy already Failed when the end was stored.
asio::awaitable<RuntimeError> after_failed_take(const korvel_persistence::SignalStore& store,
                                                korvel_core::WorkflowSnapshot& copy,
                                                const std::string& signal_name,
                                                RuntimeError failure);

// The walk's copy while it changes between writes, with where it stood when it was last written or
// loaded: the condition of its next write. A write that lands moves the condition on to the copy as
// written. One that fails puts the copy back as the store holds it, read again (the rare path: no
// copy is kept for it); when the store cannot be read either, the copy stays as it is, and the
// walk ends with the write's failure all the same. One that finds the walk overtaken leaves the
// copy as it is, since the walk goes on from the store. Made before the copy changes; the copy must
// outlive it.
class WalkCopy {
 public:
  explicit WalkCopy(korvel_core::WorkflowSnapshot& copy);

  korvel_core::WorkflowSnapshot& snapshot() const { return copy_; }
  // The condition of the next write; null when the copy stood nowhere (a plain write).
  const korvel_persistence::WhereLeft* where() const { return where_ ? &*where_ : nullptr; }

  // Saves the copy where the walk left the instance. A copy that the store refuses as too large
  // for the task error text it holds (a failure, a retry record) is saved with that text cut to
  // fit (save_cut_to_fit), and keeps the cut text. With `claims`, the save gives up the walk's
  // claim and takes the one of `take` (walk_claims.hpp); a worker's live claim on `take` is
  // claimed_by_worker() once the save has landed.
  asio::awaitable<RuntimeResult<void>> save(const korvel_persistence::SnapshotStore& store,
                                            WalkClaims* claims = nullptr,
                                            std::optional<std::string_view> take = std::nullopt);

  // The same with the check of pending requests that follows (check_guards), sent with the save
  // when the store can. The outer result is the save's (a failed save checks nothing), the inner
  // one the guard's, or claimed_by_worker() when the guard found nothing and a worker's live
  // claim kept the walk from `take`.
  asio::awaitable<RuntimeResult<RuntimeResult<void>>> save_and_check(
      const korvel_persistence::SignalStore& store, std::optional<std::string> interrupted_at_task,
      WalkClaims* claims = nullptr, std::optional<std::string_view> take = std::nullopt);

  // Records `output` as the result of `node_id` in the store, where the walk left the instance,
  // and then in the copy.
  asio::awaitable<RuntimeResult<void>> save_result(const korvel_persistence::SnapshotStore& store,
                                                   const std::string& node_id,
                                                   korvel_core::Bytes output);

 private:
  // A write landed: the condition moves on to the copy as written.
  void landed();
  // A write that did not land (`written`: its failure, or false for a refusal): the copy put back
  // when it failed, left as it is when another walk is ahead (not_written reads the refusal
  // again). Always the error.
  asio::awaitable<RuntimeResult<void>> unwritten(const korvel_persistence::SnapshotStore& store,
                                                 korvel_persistence::BackendResult<bool> written);
  // The copy as the store holds it, while that is still where the walk left it.
  asio::awaitable<void> put_back(const korvel_persistence::SnapshotStore& store);

  korvel_core::WorkflowSnapshot& copy_;
  std::optional<korvel_persistence::WhereLeft> where_;
};

}  // namespace korvel_runtime
