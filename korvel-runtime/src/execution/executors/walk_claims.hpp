#pragma once

// The claims that a durable walk holds (internal to the runtime): the claim of each task, fork or
// join that the walk runs, taken before it starts and given up once its outcome is saved, as
// korvel_persistence::WalkClaim describes. The walk changes them with the writes it makes anyway
// wherever it can (the run's first save, the save after a task, the fork's settle, the final
// save), and with a store call of its own only where no write comes first (a resume's start, a
// task reached past a settled delay or signal wait, a fork's branches), taken there only while the
// instance still stands where the walk's copy says. The claim never runs ahead of the stored
// instance: where the walk passed stored results that nobody moved the instance past, the save
// that moves it on takes the claim (hold_place). While a claim is held, the keeper, when there is
// one, extends it.
//
// One tracker per run or resume call, used by one coroutine at a time; it must outlive the walk.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/claim_keeper.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/lifecycle.hpp"

namespace korvel_runtime {

// The key under which the walk claims `node` when it reaches it: a task's id; a fork's, the id its
// position names (its first branch's first node: WorkflowContinuation::first_task_id). None for a
// delay or a signal wait, which nothing runs under a claim. A view into the definition.
std::optional<std::string_view> claim_key(const korvel_core::WorkflowContinuation* node);
// The same for a fork record.
std::string_view fork_claim_key(const korvel_core::WorkflowContinuation::Fork& fork);

// The end of a walk that found a worker's live claim where it was to go on, and the test for it.
RuntimeError claimed_by_worker();
bool is_claimed_by_worker(const RuntimeError& error);

class WalkClaims {
 public:
  WalkClaims(std::string instance_id, const WalkClaimSettings& settings);
  WalkClaims(const WalkClaims&) = delete;
  WalkClaims& operator=(const WalkClaims&) = delete;

  // The change to send with the walk's next write: the claim held given up and, with `take`, the
  // claim of `take` taken (only when the write lands). Hand it to the write, then call landed().
  // `take` is not copied: it must stay valid for as long as the walk may hold it, as a key of the
  // walk's definition does (claim_key).
  korvel_persistence::WalkClaim* change(std::optional<std::string_view> take);

  // After the write that carried change(): `written`, whether it landed (false also for a failed
  // write, after which nothing changed). Answers false when it landed but a worker's live claim
  // kept the walk from taking what it asked for.
  bool landed(bool written, bool failed = false);

  // Whether the walk holds the claim of `key` now.
  bool holds(std::string_view key) const { return pending_.release && *pending_.release == key; }

  // Holds the claim of `key` before the walk runs what it names: nothing to do when the walk holds
  // it already (test holds() first: a step whose write took it costs no coroutine); otherwise a
  // store call gives up what the walk holds and takes it, only while the stored instance still
  // stands where `copy` (the walk's copy, as last loaded or written) says: so whatever another
  // runner did between the walk's read or write and this claim, the walk never runs what it
  // finished. overtaken() when the instance has moved on (nothing taken: the walk goes on from
  // what is stored); false when a worker's live claim holds `key`. A refusal while the instance,
  // read again, still stands where `copy` says is a storage error naming the instance (not_written:
  // a row whose derived columns disagree with its data refuses every claim, and starting over
  // would try again for ever). `key` is copied: it need not outlive the call.
  // `store` reads the instance again after a refusal.
  asio::awaitable<RuntimeResult<bool>> hold(std::string_view key,
                                            const korvel_core::WorkflowSnapshot& copy,
                                            const korvel_persistence::SnapshotStore& store);

  // Gives up what the walk holds, if anything, ignoring a failure (the claim then lapses).
  asio::awaitable<void> release_quietly();

 private:
  // A copy of `key` that lasts while the walk holds it, in the slot that the claim held does not
  // name, so the claim held stays named until the change that gives it up has landed.
  std::string_view own(std::string_view key);
  // The keeper, when there is one, keeps what the walk holds now.
  void keep_held();

  std::string instance_id_;
  const WalkClaimSettings& settings_;
  // The change sent with every write. Between changes its `release` names the claim the walk holds
  // (none: none), so the next change gives it up as it is and a step copies no key.
  korvel_persistence::WalkClaim pending_;
  std::array<std::string, 2> owned_;  // the keys that hold() copied (own)
  std::chrono::steady_clock::time_point asked_at_;
  ClaimKeeper::Kept kept_;
};

// Holds the claim of `key`, the place of the node that the walk is about to run, before it runs it;
// `here`: whether `copy` (the walk's copy) stands at that node. Nothing to do when the walk holds
// it already. Where the copy stands there, WalkClaims::hold. Where it stands behind, at a place
// whose stored result or branches the walk passed (whoever stored them stopped before moving the
// instance on: a pause applied, a failed save, a killed process), the walk moves the stored
// instance on to the node in a save of its own that takes the claim (WalkCopy::save): the place
// where the stored instance stands stays claimed until a save moves it on, so no worker finds it
// unclaimed and carries it on while the walk runs the next node. Answers as hold() does
// (overtaken() from a refused save). `key` must stay valid while the walk may hold it (a key of
// the definition).
asio::awaitable<RuntimeResult<bool>> hold_place(WalkClaims& claims, std::string_view key, bool here,
                                                korvel_core::WorkflowSnapshot& copy,
                                                const korvel_persistence::SnapshotStore& store);

}  // namespace korvel_runtime
