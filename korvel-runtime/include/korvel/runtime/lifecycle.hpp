#pragma once

// The durable run lifecycle: starting an instance afresh (the run block), continuing a stored one
// (the resume block), and turning the end of a walk into a WorkflowStatus (finalisation).
//
// Both blocks answer with a status, every end of the walk included (a failed task or a storage
// error inside the walk becomes a Failed status; the first is stored when possible as the
// instance's end, the second is not, so the instance stays at its last saved step). They return a
// RuntimeError only for: a failed save while preparing a run; while resuming, a failed load, a
// definition mismatch, a failed read of the workers' claims, any store failure while settling a
// parked position, and a resume input that cannot be found; and in both, a failed save of the
// completed state and an interrupted task attempt (see TaskFailure::interrupted), after which
// nothing more is stored.
//
// Every block works on its own copy of the snapshot and writes it back whole; no lock is held
// across store operations. Any number of blocks may work on one instance at once: each write of a
// block is made only while the stored instance still stands where that block last left it, and a
// block that finds another one ahead of it starts again from what is stored (see "Writes of a
// walk that another walk of the instance may overtake" in the walk's header). So what one block
// stored is never written back over by a slower one, and each buffered event is used at one wait.
// A run's first save alone is plain: it starts the instance anew.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/task_executor.hpp"

namespace korvel_runtime {

class ClaimKeeper;
class WalkClaims;  // the claims one walk holds (internal)

// How a durable walk holds the claims of what it runs (korvel_persistence::WalkClaim): one claim
// rules a task of an instance, whoever runs it. The walk takes the claim of each task, fork or
// join before it runs it and gives it up once the outcome is saved, mostly in the same store
// steps as its writes; a worker's live claim stops the walk, which then answers InProgress. A
// walking process that dies leaves its claim to lapse one lifetime after its last extension, after
// which workers take the task up; another walk (a resume) takes it over at once.
struct WalkClaimSettings {
  // The store that holds the claims: the walk's own store.
  std::shared_ptr<const korvel_persistence::TaskClaimStore> store;
  // The walk's holder id: its own, unique across processes, so that an overtaken walk never gives
  // up the claim of the walk that took it over.
  std::string holder;
  // The claims' lifetime; none: they never lapse.
  std::optional<korvel_core::SignedDuration> ttl;
  // Extends a held claim while the walk holds it; none: nothing extends it.
  std::shared_ptr<const ClaimKeeper> keeper;
};

// The answer of a block: the status and, for a completion that has one, the final output.
struct RunOutcome {
  korvel_core::WorkflowStatus status;
  std::optional<korvel_core::Bytes> output;
};

// What prepare_resume decided.
struct ResumeOutcome {
  // Walk the definition with this snapshot and input.
  struct Execute {
    korvel_core::WorkflowSnapshot snapshot;
    korvel_core::Bytes input;
  };
  // The stored state was Completed, Failed, Cancelled or Paused: its status, nothing applied, and
  // a completed instance's output, from the same read.
  struct Terminal {
    korvel_core::WorkflowStatus status;
    std::optional<korvel_core::Bytes> output = std::nullopt;
  };
  // Settling the parked position ended the resume with this status and, when the settle
  // completed the instance, the final output it stored.
  struct Parked {
    korvel_core::WorkflowStatus status;
    std::optional<korvel_core::Bytes> output = std::nullopt;
  };
  // A worker holds the claim of where the instance stands: nothing applied, nothing saved (status
  // InProgress).
  struct Claimed {};
  using Kind = std::variant<Execute, Terminal, Parked, Claimed>;

  Kind kind;
};

// A fresh InProgress snapshot holding `input` as its initial input, positioned AtTask at
// `first_task_id` (the root's first_task_id), saved without reading the store first: an instance
// stored under the id is replaced whole, while pending requests and buffered events stored under
// the id stay. A failed save is returned as the storage error.
asio::awaitable<RuntimeResult<korvel_core::WorkflowSnapshot>> prepare_run(
    const std::string& instance_id, const std::string& definition_hash,
    const std::string& first_task_id, korvel_core::Bytes input,
    const korvel_persistence::SnapshotStore& store);

// Loads the instance; compares its definition hash with `definition_hash` before anything else
// (DefinitionMismatch, expected = the caller's); reports a Completed, Failed, Cancelled or Paused
// instance as Terminal without applying anything; with `claims`, takes the walk's claim of the
// place where the instance stands (a task, or a join: korvel_core::offered_task_id) and answers
// Claimed when a worker's live claim holds it (a failed claim is the error); settles a parked
// delay, fork or signal wait (ResumeParkedPosition::resolve), which may end the resume as Parked;
// otherwise finds the walk's input (get_resume_input) and answers Execute.
//
// A worker that holds a claim runs the instance's task (or the fork or join it took up) and then
// settles it, applying the pending requests itself. A resume beside it would apply a request
// under the running task, whose result the worker then could not store, or run the task a second
// time: so the claim is taken before anything the resume writes, and a worker's live one leaves
// everything to the worker. A lapsed claim (its worker stopped) is none, and so is another walk's
// (taken over). Only the claim of the place counts: one left on a task the instance has passed
// keeps nothing, as it keeps nothing from a worker's poll. No worker runs an instance parked at a
// delay, signal wait or fork under a claim, so at those places nothing is claimed.
//
// Settling a parked position, by kind:
//  - delay or fork: a pending cancel (recording the node as interrupted), then a pending pause
//    request is applied and its status returned; before the wake time: Waiting, nothing saved;
//    a due fork changes nothing (the walk re-enters it); a due delay moves to its next node and
//    saves, or without one completes the instance with the delay's recorded input and returns
//    Completed with that output (the Parked outcome carries it).
//  - signal wait: the same requests first; then the oldest buffered event becomes the node's
//    result (even past the timeout), or an empty result once the timeout has passed, and the
//    instance moves on or completes as for a delay; otherwise AwaitingSignal, nothing saved. A
//    take whose write the store refuses (a value it can never hold) ends the instance Failed
//    with the refusal's text, recorded as that event's use in the same step (so the event does
//    not stay first in its queue), and answers Failed; a store failure (BackendError::Backend)
//    is returned as the error, the event still buffered.
//  Each of these writes is made only while the instance is still parked there as loaded; when
//  another resume moved it on meanwhile, the error is the internal SignalConsumed outcome
//  (resume_block starts again).
asio::awaitable<RuntimeResult<ResumeOutcome>> prepare_resume(
    const std::string& instance_id, const std::string& definition_hash,
    const korvel_persistence::SignalStore& store, WalkClaims* claims = nullptr);

// The input of a resumed walk, which starts again from the root: the stored initial input; only
// without one, the output of the last completed node. Errors (WorkflowError::ResumeError):
// "workflow not in progress", "no task results available", "no completed tasks and initial input
// not stored".
RuntimeResult<korvel_core::Bytes> get_resume_input(const korvel_core::WorkflowSnapshot& snapshot);

// Turns the walk's end into a status (the stored ends are saved where the walk left the
// instance; another walk found ahead makes it the internal SignalConsumed outcome, nothing saved):
//  - an output: Completed with it, stored (a failed save is returned as the storage error);
//  - Cancelled / Paused: the reason and requester read back from the store (absent when that
//    read fails); nothing saved;
//  - Waiting: the id of the fork or delay at which the snapshot is parked (empty otherwise) and
//    the wake time; AwaitingSignal: its signal id, name and wake time; nothing saved;
//  - a storage error: Failed with its text, not stored (the store failed, not the workflow);
//  - an interruption (RuntimeError::is_interruption): returned as the error; nothing stored;
//  - anything else: Failed with the error's text, stored (a failed save is ignored).
//  - a worker's live claim met where the walk was to go on: InProgress, nothing saved.
// With `claims`, a stored end gives up the walk's claim in its save.
asio::awaitable<RuntimeResult<RunOutcome>> finalize_execution(
    RuntimeResult<korvel_core::Bytes> walk_result, korvel_core::WorkflowSnapshot& snapshot,
    const korvel_persistence::SnapshotStore& store, WalkClaims* claims = nullptr);

// The run block: prepare_run, the walk, finalize_execution. Arguments are owned (the block is
// meant to be spawned on the engine's runtime); `store` and `executor` are shared with the
// caller. A walk that found another walk of the instance ahead of it goes on as resume_block.
// With `claims`, the walk holds the claim of what it runs (WalkClaimSettings), the first task's
// taken in the run's first save; a worker's live claim met on the way ends it InProgress.
asio::awaitable<RuntimeResult<RunOutcome>> run_block(
    std::string instance_id, std::string definition_hash, std::string first_task_id,
    korvel_core::Bytes input, std::shared_ptr<const korvel_core::WorkflowContinuation> root,
    SharedTaskExecutor executor, std::shared_ptr<const korvel_persistence::SignalStore> store,
    std::optional<WalkClaimSettings> claims = std::nullopt);

// The resume block: prepare_resume; a terminal status is returned as it is (a Completed one with
// the final output of the same read); a parked status as it is (one that completed the instance
// with the output the settle stored); an instance that a worker runs as InProgress; otherwise the
// walk from the root and finalize_execution. When settling, walking or finalising finds another
// walk of the instance ahead of it, it starts again from what is stored. With `claims`, the walk
// holds the claim of what it runs (WalkClaimSettings), starting with the place where the instance
// stands; a worker's live claim there, or where the walk goes on, answers InProgress.
asio::awaitable<RuntimeResult<RunOutcome>> resume_block(
    std::string instance_id, std::string definition_hash,
    std::shared_ptr<const korvel_core::WorkflowContinuation> root, SharedTaskExecutor executor,
    std::shared_ptr<const korvel_persistence::SignalStore> store,
    std::optional<WalkClaimSettings> claims = std::nullopt);

}  // namespace korvel_runtime
