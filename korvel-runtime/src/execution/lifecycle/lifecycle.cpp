// Run preparation, resume (with the settling of parked positions) and finalisation.

#include "korvel/runtime/lifecycle.hpp"

#include <utility>

#include "execution/executors/checkpoint.hpp"
#include "execution/executors/walk_claims.hpp"
#include "korvel/core/transitions.hpp"

namespace korvel_runtime {

using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_core::WorkflowStatus;
using korvel_persistence::SignalStore;
using korvel_persistence::SnapshotStore;

namespace {

using MaybeStatus = std::optional<WorkflowStatus>;

RuntimeError resume_error(std::string detail) {
  return WorkflowError{WorkflowError::ResumeError{std::move(detail)}};
}

// The final output of a completed snapshot; none in any other state.
std::optional<Bytes> completed_output(const WorkflowSnapshot& snapshot) {
  const auto* completed = std::get_if<WorkflowSnapshotState::Completed>(&snapshot.state.kind);
  if (completed == nullptr) return std::nullopt;
  return completed->final_output;
}

// The outcome of a snapshot just moved past its parked node and saved: when it moved on to its
// next node the walk follows (nothing returned); when nothing followed, it completed.
MaybeStatus moved_on_status(const WorkflowSnapshot& snapshot) {
  if (!std::holds_alternative<WorkflowSnapshotState::Completed>(snapshot.state.kind)) {
    return MaybeStatus{};
  }
  return MaybeStatus{WorkflowStatus{WorkflowStatus::Completed{}}};
}

// Stores the walk's copy marked Failed with `text`, where the walk left the instance, and answers
// the text as stored (cut to fit when the store could not hold it whole). The failed status
// stands even when it cannot be stored; the one error is overtaken(): another walk is ahead, and
// what it stored counts instead.
asio::awaitable<RuntimeResult<std::string>> store_failure(const SnapshotStore& store,
                                                          WalkCopy& copy, std::string text,
                                                          WalkClaims* claims = nullptr) {
  copy.snapshot().mark_failed(text);
  auto saved = co_await copy.save(store, claims);
  if (!saved && is_overtaken(saved.error())) co_return std::unexpected(std::move(saved.error()));
  // Saved, the copy is the failure as stored.
  if (saved) text = std::get<WorkflowSnapshotState::Failed>(copy.snapshot().state.kind).error;
  co_return text;
}

// Saves the walk's copy just moved past its parked node, where the resume found it parked; its
// outcome as moved_on_status. A save that the store refuses would be refused at every resume:
// the instance ends Failed with the refusal's text instead (as in finalisation).
asio::awaitable<RuntimeResult<MaybeStatus>> save_moved_on(WalkCopy& copy,
                                                          const SnapshotStore& store) {
  auto saved = co_await copy.save(store);
  if (saved) co_return moved_on_status(copy.snapshot());
  if (!ends_the_instance(saved.error())) co_return std::unexpected(std::move(saved.error()));
  auto stored = co_await store_failure(store, copy, saved.error().message());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return MaybeStatus{WorkflowStatus{WorkflowStatus::Failed{std::move(*stored)}}};
}

// What a parked delay and a parked fork share: a pending cancel, then a pending pause request ends
// the resume with its status, and a wake time still to come with Waiting (nothing saved). Absent
// when the node is due.
asio::awaitable<RuntimeResult<MaybeStatus>> parked_node_outcome(const std::string& node_id,
                                                                korvel_core::Instant wake_at,
                                                                const std::string& instance_id,
                                                                const SignalStore& store) {
  auto check = co_await check_parked_position(store, instance_id, node_id, wake_at);
  if (!check) co_return std::unexpected(std::move(check.error()));
  if (auto* cancelled = std::get_if<ParkedCheckResult::Cancelled>(&check->kind)) {
    co_return MaybeStatus{std::move(cancelled->status)};
  }
  if (auto* paused = std::get_if<ParkedCheckResult::Paused>(&check->kind)) {
    co_return MaybeStatus{std::move(paused->status)};
  }
  if (std::holds_alternative<ParkedCheckResult::NotReady>(check->kind)) {
    co_return MaybeStatus{WorkflowStatus{WorkflowStatus::Waiting{node_id, wake_at}}};
  }
  co_return MaybeStatus{};
}

asio::awaitable<RuntimeResult<MaybeStatus>> resolve_delay(ResumeParkedPosition::Delay delay,
                                                          WorkflowSnapshot& snapshot,
                                                          const std::string& instance_id,
                                                          const SignalStore& store) {
  auto outcome = co_await parked_node_outcome(delay.delay_id, delay.wake_at, instance_id, store);
  if (!outcome || *outcome) co_return outcome;
  WalkCopy copy(snapshot);
  korvel_core::move_past_parked_node(snapshot, delay.delay_id);
  co_return co_await save_moved_on(copy, store);
}

// A due fork changes nothing: the walk re-enters it and runs the branches that have not finished.
asio::awaitable<RuntimeResult<MaybeStatus>> resolve_fork(ResumeParkedPosition::Fork fork,
                                                         const std::string& instance_id,
                                                         const SignalStore& store) {
  co_return co_await parked_node_outcome(fork.fork_id, fork.wake_at, instance_id, store);
}

// The store refused to record the oldest event of `signal_name` at the wait where `snapshot` is
// parked: the instance ends Failed with `text`, the event taken with that end as its use
// (end_with_refused_event). When no event is there any more the end is stored alone; when the
// end cannot be stored either, the event stays buffered and the failed status stands, as in
// finalisation.
asio::awaitable<RuntimeResult<MaybeStatus>> end_at_refused_event(const std::string& signal_name,
                                                                 std::string text,
                                                                 WorkflowSnapshot& snapshot,
                                                                 const SignalStore& store) {
  WalkCopy copy(snapshot);
  auto taken = co_await end_with_refused_event(store, snapshot, signal_name, text);
  if (taken && !*taken) {
    auto stored = co_await store_failure(store, copy, text);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    text = std::move(*stored);
  }
  co_return MaybeStatus{WorkflowStatus{WorkflowStatus::Failed{std::move(text)}}};
}

// Takes the oldest event of `signal_name` for the wait `signal_id` at which `parked` (the caller's
// copy, as last loaded or written) stands, and in the same step saves the wait settled with it
// (moved on to its next node, or completed), only while the stored instance still stands where
// `parked` left it: a process that stops at any point leaves the event either recorded or still
// buffered, and two walks never take two events for one wait. Answers the settled snapshot; none
// when nothing was taken (no event buffered, or the instance moved on meanwhile).
asio::awaitable<RuntimeResult<std::optional<WorkflowSnapshot>>> take_settling_wait(
    const std::string& signal_id, const std::string& signal_name, const WorkflowSnapshot& parked,
    const SignalStore& store) {
  WorkflowSnapshot settled = parked;
  const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
      [&signal_id, &settled](const Bytes& payload) {
        korvel_core::settle_signal_wait(settled, signal_id, payload);
        return settled;
      },
      standing(parked)}};
  auto taken = co_await store.take_event(parked.instance_id, signal_name, use);
  if (!taken) co_return std::unexpected(RuntimeError(taken.error()));
  if (!*taken) co_return std::optional<WorkflowSnapshot>();
  co_return std::optional<WorkflowSnapshot>(std::move(settled));
}

asio::awaitable<RuntimeResult<MaybeStatus>> resolve_signal(ResumeParkedPosition::Signal signal,
                                                           WorkflowSnapshot& snapshot,
                                                           const std::string& instance_id,
                                                           const SignalStore& store) {
  auto applied = co_await apply_pending_requests(store, instance_id, signal.signal_id);
  if (!applied || *applied) co_return applied;

  // The event is taken before the timeout is looked at: one that is buffered wins over a timeout
  // that has passed meanwhile; the wait is settled by its timeout too only while the instance is
  // still parked here as loaded.
  WalkCopy copy(snapshot);
  auto settled =
      co_await take_settling_wait(signal.signal_id, signal.signal_name, snapshot, store);
  if (!settled) {
    if (!ends_the_instance(settled.error())) co_return std::unexpected(std::move(settled.error()));
    co_return co_await end_at_refused_event(signal.signal_name, settled.error().message(),
                                            snapshot, store);
  }
  if (*settled) {
    snapshot = std::move(**settled);
    co_return moved_on_status(snapshot);
  }
  const auto due = korvel_core::parked_due(snapshot, korvel_core::now(), false);
  if (due == korvel_core::ParkedDue::TimedOut) {
    korvel_core::settle_signal_wait(snapshot, signal.signal_id, Bytes{});
    co_return co_await save_moved_on(copy, store);
  }
  // Nothing was taken: no event is buffered, or another resume went past the wait meanwhile.
  auto here = co_await still_where_left(store, snapshot);
  if (!here) co_return std::unexpected(std::move(here.error()));
  co_return MaybeStatus{WorkflowStatus{WorkflowStatus::AwaitingSignal{
      std::move(signal.signal_id), std::move(signal.signal_name), signal.wake_at}}};
}

// The id of the delay or fork at which the walk left the snapshot parked; empty otherwise.
std::string parked_node_id(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return {};
  if (const auto* fork = std::get_if<ExecutionPosition::AtFork>(&in_progress->position.kind)) {
    return fork->fork_id;
  }
  if (const auto* delay = std::get_if<ExecutionPosition::AtDelay>(&in_progress->position.kind)) {
    return delay->delay_id;
  }
  return {};
}

// The snapshot that a run starts from (prepare_run).
WorkflowSnapshot initial_snapshot(const std::string& instance_id,
                                  const std::string& definition_hash,
                                  const std::string& first_task_id, Bytes input) {
  WorkflowSnapshot snapshot =
      WorkflowSnapshot::with_initial_input(instance_id, definition_hash, std::move(input));
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{first_task_id}});
  return snapshot;
}

// The first save of a run: the store marks the start of the run (WorkflowSnapshot::start), which
// `snapshot`, the walk's copy, takes on, so that every later write of the walk names its run.
// With `claims`, the claim of `take` (the first node's) is taken in the same step; a worker's live
// claim on it is the walk's end (claimed_by_worker), the instance saved.
asio::awaitable<RuntimeResult<RuntimeResult<void>>> save_run_start(
    WorkflowSnapshot& snapshot, const SnapshotStore& store, WalkClaims* claims = nullptr,
    std::optional<std::string_view> take = std::nullopt) {
  korvel_persistence::WalkClaim* change = claims ? claims->change(take) : nullptr;
  auto start = co_await store.save_run_start(snapshot, change);
  const bool kept_off =
      claims != nullptr && !claims->landed(start.has_value(), !start.has_value());
  if (!start) co_return std::unexpected(RuntimeError(start.error()));
  snapshot.start = *start;
  if (kept_off) co_return RuntimeResult<RuntimeResult<void>>(std::unexpected(claimed_by_worker()));
  co_return RuntimeResult<RuntimeResult<void>>{};
}

// The same with the guard before the first node, `node_id`, in one store call (the store may send
// the check with the save). The outer result is the save's (a failed save checks nothing), the
// inner one the guard's, or the walk's end at a worker's live claim when the guard found nothing.
asio::awaitable<RuntimeResult<RuntimeResult<void>>> save_run_start_and_guard(
    WorkflowSnapshot& snapshot, const SignalStore& store, std::string node_id,
    WalkClaims* claims = nullptr, std::optional<std::string_view> take = std::nullopt) {
  korvel_persistence::WalkClaim* change = claims ? claims->change(take) : nullptr;
  auto started =
      co_await store.save_run_start_and_check_requests(snapshot, std::move(node_id), change);
  const bool kept_off =
      claims != nullptr && !claims->landed(started.has_value(), !started.has_value());
  if (!started) co_return std::unexpected(RuntimeError(started.error()));
  snapshot.start = started->start;
  RuntimeResult<void> guard = guard_outcome(std::move(started->check));
  if (guard && kept_off) guard = std::unexpected(claimed_by_worker());
  co_return RuntimeResult<RuntimeResult<void>>(std::move(guard));
}

// The first save of a run whose first node is a delay or a signal wait, together with the guard
// before that node: the snapshot already parked there. No store ever holds the new instance at a
// task position naming the node, which a worker's poll would offer and carry past the node while
// this run's walk, whose registry may hold none of the later tasks, went on behind it. Parked, the
// instance belongs to whoever settles it (a resume, a worker's poll), as after a walk that parked
// it; one stopped right after this save is carried on the same way. None when the first node is
// of another kind, or is a delay that cannot be parked (the walk then fails it as usual).
struct ParkedStart {
  WorkflowSnapshot snapshot;  // the parked first snapshot, saved
  RuntimeResult<void> guard;  // what the guard before the first node gave
  WorkflowStatus parked;      // the status of the run that stops at its first node
};

asio::awaitable<RuntimeResult<std::optional<ParkedStart>>> save_parked_start(
    const WorkflowContinuation& root, const WorkflowSnapshot& start, const Bytes& input,
    const SignalStore& store) {
  WorkflowSnapshot snapshot = start;
  std::optional<WorkflowStatus> parked;
  if (const auto* delay = std::get_if<WorkflowContinuation::Delay>(&root.node)) {
    auto wake_at = mark_parked_at_delay(*delay, input, snapshot);
    if (!wake_at) co_return std::optional<ParkedStart>();
    parked = WorkflowStatus{WorkflowStatus::Waiting{delay->id, *wake_at}};
  } else if (const auto* signal = std::get_if<WorkflowContinuation::AwaitSignal>(&root.node)) {
    const std::optional<korvel_core::Instant> wake_at = mark_parked_at_signal(*signal, snapshot);
    parked = WorkflowStatus{
        WorkflowStatus::AwaitingSignal{signal->id, signal->signal_name, wake_at}};
  } else {
    co_return std::optional<ParkedStart>();
  }
  auto saved = co_await save_run_start_and_guard(snapshot, store, std::string(root.id()));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return ParkedStart{std::move(snapshot), std::move(*saved), std::move(*parked)};
}

}  // namespace

asio::awaitable<RuntimeResult<std::optional<WorkflowStatus>>> ResumeParkedPosition::resolve(
    ResumeParkedPosition position, WorkflowSnapshot& snapshot, const std::string& instance_id,
    const SignalStore& store) {
  if (auto* delay = std::get_if<Delay>(&position.kind)) {
    co_return co_await resolve_delay(std::move(*delay), snapshot, instance_id, store);
  }
  if (auto* fork = std::get_if<Fork>(&position.kind)) {
    co_return co_await resolve_fork(std::move(*fork), instance_id, store);
  }
  co_return co_await resolve_signal(std::move(std::get<Signal>(position.kind)), snapshot,
                                    instance_id, store);
}

asio::awaitable<RuntimeResult<WorkflowSnapshot>> prepare_run(const std::string& instance_id,
                                                             const std::string& definition_hash,
                                                             const std::string& first_task_id,
                                                             Bytes input,
                                                             const SnapshotStore& store) {
  WorkflowSnapshot snapshot =
      initial_snapshot(instance_id, definition_hash, first_task_id, std::move(input));
  auto saved = co_await save_run_start(snapshot, store);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return snapshot;
}

asio::awaitable<RuntimeResult<ResumeOutcome>> prepare_resume(
    const std::string& instance_id, const std::string& definition_hash, const SignalStore& store,
    WalkClaims* claims) {
  auto loaded = co_await store.load_snapshot(instance_id);
  if (!loaded) co_return std::unexpected(RuntimeError(loaded.error()));
  WorkflowSnapshot snapshot = std::move(*loaded);
  if (snapshot.definition_hash != definition_hash) {
    co_return std::unexpected(RuntimeError(WorkflowError{
        WorkflowError::DefinitionMismatch{definition_hash, snapshot.definition_hash}}));
  }
  if (auto terminal = snapshot.state.as_terminal_status()) {
    // The output comes from this read: a read of its own could find a newer run of the id.
    co_return ResumeOutcome{
        ResumeOutcome::Terminal{std::move(*terminal), completed_output(snapshot)}};
  }
  if (claims != nullptr) {
    // The claim of the place, taken only while the instance still stands as read: whoever ran the
    // place meanwhile and let its claim go has moved it on, and the resume then starts over from
    // what is stored (overtaken) instead of running the place again from this copy.
    if (std::optional<std::string> place = korvel_core::offered_task_id(snapshot)) {
      auto held = co_await claims->hold(*place, snapshot, store);
      if (!held) co_return std::unexpected(std::move(held.error()));
      if (!*held) co_return ResumeOutcome{ResumeOutcome::Claimed{}};
    }
  }
  if (auto parked = ResumeParkedPosition::extract(snapshot)) {
    auto settled =
        co_await ResumeParkedPosition::resolve(std::move(*parked), snapshot, instance_id, store);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // A settle that completed the instance answers the output it stored, as every completed
    // answer does.
    if (*settled) {
      co_return ResumeOutcome{
          ResumeOutcome::Parked{std::move(**settled), completed_output(snapshot)}};
    }
  }
  auto input = get_resume_input(snapshot);
  if (!input) co_return std::unexpected(std::move(input.error()));
  co_return ResumeOutcome{ResumeOutcome::Execute{std::move(snapshot), std::move(*input)}};
}

RuntimeResult<Bytes> get_resume_input(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return std::unexpected(resume_error("workflow not in progress"));
  // The walk starts again from the root, so the root's own input is the right one: every stored
  // node replays its stored result, and a branch of a fork at the root that has not run yet must
  // receive the fork's input, not the output of whichever node finished last.
  if (snapshot.initial_input) return *snapshot.initial_input;
  if (in_progress->completed_tasks.empty()) {
    return std::unexpected(resume_error("no completed tasks and initial input not stored"));
  }
  if (auto last = snapshot.get_last_task_output()) return std::move(*last);
  return std::unexpected(resume_error("no task results available"));
}

asio::awaitable<RuntimeResult<RunOutcome>> finalize_execution(RuntimeResult<Bytes> walk_result,
                                                              WorkflowSnapshot& snapshot,
                                                              const SnapshotStore& store,
                                                              WalkClaims* claims) {
  // The ends that are stored are saved where the walk left the instance: another walk that moved
  // it on meanwhile (or ended it) keeps what it stored, and this one goes on from that. They give
  // up the walk's claim in the same step.
  WalkCopy copy(snapshot);
  if (walk_result) {
    snapshot.mark_completed(*walk_result);
    auto saved = co_await copy.save(store, claims);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return RunOutcome{WorkflowStatus{WorkflowStatus::Completed{}}, std::move(*walk_result)};
  }

  // The walk already stored its end (a take of an event that the store refused ends the instance
  // with that take): the status answers what is stored.
  if (const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&snapshot.state.kind)) {
    co_return RunOutcome{WorkflowStatus{WorkflowStatus::Failed{failed->error}}, {}};
  }

  // An interruption stopped the program, not the workflow: nothing more is stored, so the
  // instance stays at its last completed step for a later resume.
  if (walk_result.error().is_interruption()) {
    co_return std::unexpected(std::move(walk_result.error()));
  }
  // A worker holds where the walk was to go on: it runs the instance from there.
  if (is_claimed_by_worker(walk_result.error())) {
    co_return RunOutcome{WorkflowStatus{WorkflowStatus::InProgress{}}, std::nullopt};
  }

  const RuntimeError& error = walk_result.error();
  if (const WorkflowError* outcome = error.workflow_error()) {
    // (co_await is kept out of initialisers: g++ 12 mishandles temporaries around it.)
    if (outcome->is<WorkflowError::Cancelled>()) {
      WorkflowStatus status = co_await load_cancelled_status(store, snapshot.instance_id);
      co_return RunOutcome{std::move(status), std::nullopt};
    }
    if (outcome->is<WorkflowError::Paused>()) {
      WorkflowStatus status = co_await load_paused_status(store, snapshot.instance_id);
      co_return RunOutcome{std::move(status), std::nullopt};
    }
    if (const auto* waiting = outcome->get<WorkflowError::Waiting>()) {
      co_return RunOutcome{
          WorkflowStatus{WorkflowStatus::Waiting{parked_node_id(snapshot), waiting->wake_at}}, {}};
    }
    if (const auto* awaiting = outcome->get<WorkflowError::AwaitingSignal>()) {
      co_return RunOutcome{WorkflowStatus{WorkflowStatus::AwaitingSignal{
                               awaiting->signal_id, awaiting->signal_name, awaiting->wake_at}},
                           {}};
    }
  }

  std::string text = error.message();
  if (ends_the_instance(error)) {
    auto stored = co_await store_failure(store, copy, std::move(text), claims);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    text = std::move(*stored);  // what the instance holds, which the status answers
  }
  co_return RunOutcome{WorkflowStatus{WorkflowStatus::Failed{std::move(text)}}, {}};
}

namespace {

// The rounds of a resume: each starts from what is stored; another round follows only when another
// walk of the instance moved it on past where this one left it.
asio::awaitable<RuntimeResult<RunOutcome>> resume_rounds(
    const std::string& instance_id, const std::string& definition_hash,
    const WorkflowContinuation& root, const SharedTaskExecutor& executor,
    const SignalStore& store, WalkClaims* claims) {
  for (;;) {
    auto prepared = co_await prepare_resume(instance_id, definition_hash, store, claims);
    if (!prepared && is_overtaken(prepared.error())) continue;
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    if (auto* terminal = std::get_if<ResumeOutcome::Terminal>(&prepared->kind)) {
      co_return RunOutcome{std::move(terminal->status), std::move(terminal->output)};
    }
    if (auto* parked = std::get_if<ResumeOutcome::Parked>(&prepared->kind)) {
      co_return RunOutcome{std::move(parked->status), std::move(parked->output)};
    }
    if (std::holds_alternative<ResumeOutcome::Claimed>(prepared->kind)) {
      co_return RunOutcome{WorkflowStatus{WorkflowStatus::InProgress{}}, std::nullopt};
    }
    auto& execute = std::get<ResumeOutcome::Execute>(prepared->kind);
    auto walked = co_await execute_continuation_with_checkpointing(
        root, execute.input, execute.snapshot, store, executor, false, claims);
    if (!walked && is_overtaken(walked.error())) continue;
    auto finalized =
        co_await finalize_execution(std::move(walked), execute.snapshot, store, claims);
    if (!finalized && is_overtaken(finalized.error())) continue;
    co_return finalized;
  }
}

// The run's walk, from its first save to its end (see run_block).
asio::awaitable<RuntimeResult<RunOutcome>> run_walk(
    const std::string& instance_id, const std::string& definition_hash,
    const std::string& first_task_id, const Bytes& input, const WorkflowContinuation& root,
    const SharedTaskExecutor& executor, const SignalStore& store, WalkClaims* claims) {
  // The first save marks the start of the run and goes to the store together with the guard
  // before the first node, which the walk then does not repeat (a fork guards itself: the run
  // saves as prepare_run does), and with the claim of the first node. A failed save is the call's
  // error, as prepare_run's; what the guard gives is the walk's.
  WorkflowSnapshot snapshot = initial_snapshot(instance_id, definition_hash, first_task_id, input);
  RuntimeResult<Bytes> walked;
  auto parked_start = co_await save_parked_start(root, snapshot, input, store);
  if (!parked_start) co_return std::unexpected(std::move(parked_start.error()));
  if (*parked_start) {
    ParkedStart& start = **parked_start;
    snapshot = std::move(start.snapshot);
    const auto* signal = std::get_if<WorkflowContinuation::AwaitSignal>(&root.node);
    if (!start.guard) {
      walked = std::unexpected(std::move(start.guard.error()));
    } else if (signal == nullptr) {
      co_return RunOutcome{std::move(start.parked), std::nullopt};
    } else {
      // An event buffered before the run (events may be sent before the instance exists) is
      // taken as the walk takes one; when none is, or a worker or a resume settled the wait
      // first, the run answers its parked status whatever they did.
      auto settled = co_await take_settling_wait(signal->id, signal->signal_name, snapshot, store);
      if (!settled) {
        RuntimeError failed = co_await after_failed_take(store, snapshot, signal->signal_name,
                                                         std::move(settled.error()));
        walked = std::unexpected(std::move(failed));
      } else if (!*settled) {
        co_return RunOutcome{std::move(start.parked), std::nullopt};
      } else {
        snapshot = std::move(**settled);
        // A wait that is the whole definition completed the instance in the settling save.
        if (const auto* completed =
                std::get_if<WorkflowSnapshotState::Completed>(&snapshot.state.kind)) {
          co_return RunOutcome{WorkflowStatus{WorkflowStatus::Completed{}},
                               completed->final_output};
        }
        // The wait holds its payload now: the walk passes it and goes on from there.
        walked = co_await execute_continuation_with_checkpointing(root, input, snapshot, store,
                                                                  executor, true, claims);
      }
    }
  } else if (std::optional<std::string> root_guard = guard_before_node(root)) {
    auto saved = co_await save_run_start_and_guard(snapshot, store, std::move(*root_guard), claims,
                                                   claim_key(&root));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (*saved) {
      walked = co_await execute_continuation_with_checkpointing(root, input, snapshot, store,
                                                                executor, true, claims);
    } else {
      walked = std::unexpected(std::move(saved->error()));
    }
  } else {
    auto saved = co_await save_run_start(snapshot, store, claims, claim_key(&root));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (*saved) {
      walked = co_await execute_continuation_with_checkpointing(root, input, snapshot, store,
                                                                executor, false, claims);
    } else {
      walked = std::unexpected(std::move(saved->error()));
    }
  }
  if (walked || !is_overtaken(walked.error())) {
    auto finalized = co_await finalize_execution(std::move(walked), snapshot, store, claims);
    if (finalized || !is_overtaken(finalized.error())) co_return finalized;
  }
  // Another walk of the instance is ahead of this one: go on from what it stored.
  co_return co_await resume_rounds(instance_id, definition_hash, root, executor, store, claims);
}

}  // namespace

asio::awaitable<RuntimeResult<RunOutcome>> run_block(
    std::string instance_id, std::string definition_hash, std::string first_task_id, Bytes input,
    std::shared_ptr<const WorkflowContinuation> root, SharedTaskExecutor executor,
    std::shared_ptr<const SignalStore> store, std::optional<WalkClaimSettings> claims) {
  std::optional<WalkClaims> held;
  if (claims) held.emplace(instance_id, *claims);
  auto outcome = co_await run_walk(instance_id, definition_hash, first_task_id, input, *root,
                                   executor, *store, held ? &*held : nullptr);
  // Whatever ended the walk (a pause, a store failure, an interruption), what it still holds is
  // given up, so that a worker takes the instance up at once.
  if (held) co_await held->release_quietly();
  co_return outcome;
}

asio::awaitable<RuntimeResult<RunOutcome>> resume_block(
    std::string instance_id, std::string definition_hash,
    std::shared_ptr<const WorkflowContinuation> root, SharedTaskExecutor executor,
    std::shared_ptr<const SignalStore> store, std::optional<WalkClaimSettings> claims) {
  std::optional<WalkClaims> held;
  if (claims) held.emplace(instance_id, *claims);
  auto outcome = co_await resume_rounds(instance_id, definition_hash, *root, executor, *store,
                                        held ? &*held : nullptr);
  if (held) co_await held->release_quietly();
  co_return outcome;
}

}  // namespace korvel_runtime
