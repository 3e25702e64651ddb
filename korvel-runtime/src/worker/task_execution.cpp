// One offered task, from its claim to the release of the claim.

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stack>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/executors/checkpoint.hpp"
#include "execution/executors/checkpoint_internal.hpp"
#include "execution/executors/steps.hpp"
#include "execution/fork/fork_branches.hpp"
#include "korvel/core/catch_all.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/runtime/helpers/interval.hpp"
#include "korvel/runtime/helpers/race.hpp"
#include "korvel/runtime/claim_keeper.hpp"
#include "worker/fork_store.hpp"
#include "worker/worker_internal.hpp"

namespace korvel_runtime::worker_detail {

using korvel_core::AvailableTask;
using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::SignalKind;
using korvel_core::SignedDuration;
using korvel_core::TaskDeadline;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowStatus;
using korvel_persistence::Backend;
using korvel_persistence::BackendError;
using korvel_persistence::WhereLeft;

bool executor_gone(const RuntimeError& error) {
  const auto* task = error.get<RuntimeError::Task>();
  return task != nullptr && task->error.executor_gone();
}

std::optional<SignedDuration> claim_lifetime(const PooledWorker& worker) {
  const auto& ttl = worker.settings().claim_ttl;
  if (!ttl) return std::nullopt;
  return SignedDuration::from_duration(*ttl);
}

Duration half(Duration d) {
  const std::uint64_t odd_second_nanos = (d.secs % 2) * 1'000'000'000ULL;
  return Duration{d.secs / 2, static_cast<std::uint32_t>((odd_second_nanos + d.nanos) / 2)};
}

namespace {

WorkflowStatus in_progress() { return WorkflowStatus{WorkflowStatus::InProgress{}}; }

// True when a task, delay or signal wait with the id `id` lies anywhere in the branches of `fork`
// (their chains, nested forks and those forks' joins).
bool branches_hold(const WorkflowContinuation::Fork& fork, std::string_view id) {
  std::stack<const WorkflowContinuation*> pending;
  for (const auto& branch : fork.branches) {
    if (branch) pending.push(branch.get());
  }
  while (!pending.empty()) {
    const WorkflowContinuation* current = pending.top();
    pending.pop();
    if (const auto* nested = std::get_if<WorkflowContinuation::Fork>(&current->node)) {
      for (const auto& branch : nested->branches) {
        if (branch) pending.push(branch.get());
      }
    } else if (current->id() == id) {
      return true;
    }
    if (const WorkflowContinuation* next = current->next()) pending.push(next);
  }
  return false;
}

// Whether `root` has a node of the id `id` on its main chain (the chain from the root through each
// fork's join) or in the branches of a fork on it. An offered id that it lacks fails the instance
// once a claim shows it standing there: it could never go on, and would be offered at every poll.
bool defines(const WorkflowContinuation& root, std::string_view id) {
  for (const WorkflowContinuation* node = &root; node != nullptr; node = node->next()) {
    if (const auto* fork = std::get_if<WorkflowContinuation::Fork>(&node->node)) {
      if (branches_hold(*fork, id)) return true;
    } else if (node->id() == id) {
      return true;
    }
  }
  return false;
}

// Whether a cancel or pause request waits for the instance. Only reads: nothing is applied.
asio::awaitable<RuntimeResult<bool>> request_waiting(const Backend& store,
                                                     const std::string& instance_id) {
  for (const SignalKind kind : korvel_core::kRequestOrder) {
    auto request = co_await store.get_signal(instance_id, kind);
    if (!request) co_return std::unexpected(RuntimeError(request.error()));
    if (*request) co_return true;
  }
  co_return false;
}

// One attempt as a worker counts it. An attempt stopped by what stops a program (in Python,
// KeyboardInterrupt or SystemExit) is a plain failure here: a worker thread has no caller to hand
// the stop to, so the task's retry policy decides, inside a fork's branches as at top level.
TaskFuture attempt_on_worker(SharedTaskExecutor inner, std::string task_id, Bytes input) {
  TaskOutcome outcome = co_await (*inner)(std::move(task_id), std::move(input));
  if (!outcome && outcome.error().interrupted()) {
    co_return std::unexpected(TaskFailure(outcome.error().message()));
  }
  co_return outcome;
}

SharedTaskExecutor on_worker(SharedTaskExecutor inner) {
  return std::make_shared<const TaskExecutorFn>(
      [inner = std::move(inner)](std::string task_id, Bytes input) {
        return attempt_on_worker(inner, std::move(task_id), std::move(input));
      });
}

// A claim this worker holds. Dropping it without a release leaves the stored claim to lapse.
struct ActiveTaskClaim {
  const Backend& store;
  std::string instance_id;
  std::string task_id;
  std::string worker_id;
  std::chrono::steady_clock::time_point asked_at;  // just before the store was asked for it

  asio::awaitable<RuntimeResult<void>> release() const {
    auto released = co_await store.release_task_claim(instance_id, task_id, worker_id);
    if (!released) co_return std::unexpected(RuntimeError(released.error()));
    co_return RuntimeResult<void>{};
  }
  asio::awaitable<void> release_quietly() const { (void)co_await release(); }
};

// Runs `op` to its end while the claim keeper keeps the claim. With a deadline and a check period,
// the deadline is looked at once a period on this runtime (whenever the operation suspends), and
// the operation is abandoned once it has passed: the race returns RaceStopped. The operation must
// own everything it uses: with a deadline it runs as a coroutine of its own.
//
// Either way the worker goes on only after the handlers queued on this runtime meanwhile have
// started: a handle request made while a task ran (a pause, a cancel, a signal) reaches the store
// before the worker settles the task and moves the instance on, not after its next steps. (A
// race passes through the runtime's queue when the operation ends; a plain await does not.)
template <class T>
asio::awaitable<helpers::RaceOutcome<T>> under_claim(asio::awaitable<T> op,
                                                     const ClaimKeeper& keeper,
                                                     const ActiveTaskClaim& claim,
                                                     std::optional<Duration> check_period,
                                                     std::optional<TaskDeadline> deadline) {
  const ClaimKeeper::Kept kept = keeper.keep(claim.instance_id, claim.task_id, claim.asked_at);
  if (!deadline || !check_period) {
    std::optional<helpers::RaceOutcome<T>> outcome;
    try {
      outcome.emplace(std::in_place_index<0>, co_await std::move(op));
    } catch (...) {
      outcome.emplace(helpers::RacePanicked{korvel_core::caught_exception()});
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::move(*outcome);
  }
  const auto period = helpers::to_timer_duration(*check_period);
  auto check = [&deadline] {
    return deadline_reached(*deadline) ? helpers::TickAction::Stop : helpers::TickAction::Continue;
  };
  co_return co_await helpers::race_with_ticks(std::move(op), period, check);
}

// The runtime's fork step for `fork`, on `copy` (the worker's copy of the instance, which it keeps
// equal to what the step stores) through `store`, while the claim keeper keeps the fork's claim.
// It owns what it uses: `definition` keeps the tree that holds `fork` alive.
asio::awaitable<RuntimeResult<JoinResolution>> run_fork(
    [[maybe_unused]] std::shared_ptr<const WorkflowContinuation> definition,
    const WorkflowContinuation::Fork* fork, Bytes input, std::shared_ptr<WorkflowSnapshot> copy,
    std::shared_ptr<const ForkStore> store, SharedTaskExecutor executor) {
  auto resolved = co_await execute_fork_step(*fork, std::move(input), *copy, *store, executor);
  co_return resolved;
}

// Where the instance rests once the worker has taken it as far as it goes without running a
// further task.
struct Rest {
  WorkflowStatus status;            // InProgress (at a task), Waiting, AwaitingSignal
  std::optional<Bytes> end_output;  // the definition ended here: complete with this output
};
// The instance is stored moved past a signal wait, saved together with the take of the wait's
// event: at the wait's next node (InProgress), or Completed. Nothing more is saved by this run;
// whoever takes up the next node goes on from the stored state.
struct Settled {
  WorkflowStatus status;
};
// A request that a guard inside a fork applied to the stored instance: nothing is saved.
struct Stopped {
  WorkflowStatus status;
};
// The instance fails with this error (a task inside a fork failed for good, a delay that cannot
// be parked).
struct Failed {
  RuntimeError error;
};
using Advance = std::variant<Rest, Settled, Stopped, Failed>;

// The retry record's text of a failed attempt: a panic's bare message, else the error's text.
std::string retry_text(const RuntimeError& error) {
  if (const WorkflowError* model = error.workflow_error()) {
    if (const auto* panicked = model->get<WorkflowError::TaskPanicked>()) return panicked->message;
  }
  return error.message();
}

// One offered task under a granted claim, working on the fresh copy of its instance. Where the run
// starts decides how the claimed node is taken up (execute_external_task, find_offered_place): a
// node whose result is stored is settled from it, the node the instance stands at runs once with
// the input replayed from the stored results, and an instance whose place is unclear is left.
class TaskRun {
 public:
  // `held`: where the claim found the instance (see held()).
  TaskRun(const PooledWorker& worker, const ClaimKeeper& keeper, const ExternalWorkflow& workflow,
          const SharedTaskExecutor& executor, const ActiveTaskClaim& claim,
          WorkflowSnapshot snapshot, WhereLeft held)
      : worker_(worker),
        keeper_(keeper),
        workflow_(workflow),
        executor_(executor),
        claim_(claim),
        store_(*worker.backend()),
        held_(std::move(held)),
        snapshot_(std::move(snapshot)) {}

  // The definition has no node of the claimed id: the instance cannot go on, and fails.
  asio::awaitable<RuntimeResult<WorkflowStatus>> fail_missing() {
    RuntimeError missing(WorkflowError{WorkflowError::TaskNotFound{claim_.task_id}});
    co_return co_await fail_instance(std::move(missing));
  }

  // The claimed node's result is stored: it ran before, and whoever ran it stopped before moving
  // the instance past it. The instance moves on to `next` (reached with `input`, replayed from the
  // stored results), as after a success, and nothing runs again.
  asio::awaitable<RuntimeResult<WorkflowStatus>> settle_stored(const WorkflowContinuation* next,
                                                               Bytes input) {
    snapshot_.clear_retry_state(claim_.task_id);
    if (snapshot_.task_deadline && snapshot_.task_deadline->task_id == claim_.task_id) {
      snapshot_.task_deadline.reset();
    }
    co_return co_await settle_reached(next, std::move(input));
  }

  // Where the worker cannot tell which node the instance stands at: nothing is written, and the
  // claim is released for a durable resume to take the instance on.
  asio::awaitable<RuntimeResult<WorkflowStatus>> leave() { co_return co_await dropped(); }

  // A task runs; any other node is reached with `input`.
  asio::awaitable<RuntimeResult<WorkflowStatus>> run(const WorkflowContinuation& node,
                                                     Bytes input) {
    claimed_ = &node;
    if (const auto* task = std::get_if<WorkflowContinuation::Task>(&node.node)) {
      co_return co_await run_task(*task, std::move(input));
    }
    co_return co_await settle_reached(&node, std::move(input));
  }

 private:
  // The condition of every settling save: the instance still stands, unfinished, at the node
  // whose claim this run holds, in the run it belonged to when claimed (a newer run of the id
  // started meanwhile is left alone); after a fork run under the claim, where the fork step left
  // it. (A named member: g++ 12 mishandles temporaries that are bound to an awaited coroutine's
  // parameters.)
  const WhereLeft* held() const { return &held_; }

  // How often a task's deadline is looked at while it runs: at half the claim lifetime; never
  // without a claim lifetime.
  std::optional<Duration> deadline_check_period() const {
    if (!claim_lifetime(worker_)) return std::nullopt;
    return half(*worker_.settings().claim_ttl);
  }

  asio::awaitable<RuntimeResult<WorkflowStatus>> run_task(const WorkflowContinuation::Task& task,
                                                          Bytes input) {
    std::optional<TaskDeadline> deadline;
    if (task.timeout) {
      snapshot_.set_task_deadline(task.id, *task.timeout);
      auto saved = co_await store_.save_snapshot(snapshot_, held());
      // A failed deadline save leaves the task to run under the deadline kept here.
      if (saved && !*saved) co_return co_await dropped();
      snapshot_.refresh_task_deadline();
      deadline = snapshot_.task_deadline;
    }

    TaskFuture future = (*executor_)(task.id, std::move(input));
    auto raced =
        co_await under_claim(std::move(future), keeper_, claim_, deadline_check_period(), deadline);
    snapshot_.task_deadline.reset();

    RuntimeResult<Bytes> outcome;
    if (auto* done = std::get_if<TaskOutcome>(&raced)) {
      outcome = walk_detail::attempt_result(std::move(*done));
    } else if (auto* thrown = std::get_if<helpers::RacePanicked>(&raced)) {
      outcome = std::unexpected(walk_detail::task_panicked(thrown->payload));
    } else if (deadline && deadline_reached(*deadline)) {
      outcome = std::unexpected(RuntimeError(task_timed_out(*deadline)));
    } else {
      // The worker itself was cancelled while the task ran: nothing is settled.
      co_return std::unexpected(RuntimeError::join(JoinError::cancelled(0)));
    }

    if (outcome) co_return co_await settle_success(task, std::move(*outcome));
    // An executor that can run nothing any more ran nothing: the task is left for another worker
    // at once.
    if (executor_gone(outcome.error())) co_return co_await unfinished(std::move(outcome.error()));
    co_return co_await settle_failure(task, std::move(outcome.error()));
  }

  asio::awaitable<RuntimeResult<WorkflowStatus>> settle_success(
      const WorkflowContinuation::Task& task, Bytes output) {
    snapshot_.clear_retry_state(task.id);
    snapshot_.mark_task_completed(task.id, output);
    co_return co_await settle_reached(task.next.get(), std::move(output));
  }

  // Takes the instance from `node` (reached with `input`) to where it rests, saves that, releases
  // the claim, applies pending requests, and completes the instance when the definition ended.
  //
  // Where the definition ends, the completion is the settling save itself unless a request waits:
  // one write that lands whole or not at all, so a failure leaves the instance where the claim
  // found it, to run again once the claim lapses. A waiting request is applied to the stored
  // result first, and the completion follows only when none applied. That second write can fail
  // too; the instance then stands at a finished task, which the next poll offers again and a
  // worker carries on from the stored result (settle_stored).
  asio::awaitable<RuntimeResult<WorkflowStatus>> settle_reached(const WorkflowContinuation* node,
                                                                Bytes input) {
    auto advanced = co_await advance(node, std::move(input));
    if (!advanced) co_return std::unexpected(std::move(advanced.error()));
    if (auto* stopped = std::get_if<Stopped>(&*advanced)) {
      co_await claim_.release_quietly();
      co_return std::move(stopped->status);
    }
    if (auto* failed = std::get_if<Failed>(&*advanced)) {
      co_return co_await fail_instance(std::move(failed->error));
    }
    if (auto* settled = std::get_if<Settled>(&*advanced)) {
      auto released = co_await claim_.release();
      if (!released) co_return std::unexpected(std::move(released.error()));
      if (std::holds_alternative<WorkflowStatus::Completed>(settled->status.kind)) {
        co_return std::move(settled->status);
      }
      auto applied = co_await apply_pending_requests(store_, claim_.instance_id, std::nullopt,
                                                     DetailsLoad::Optional);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      if (*applied) co_return std::move(**applied);
      co_return std::move(settled->status);
    }
    Rest rest = std::move(std::get<Rest>(*advanced));

    bool one_write = false;
    if (rest.end_output) {
      auto waiting = co_await request_waiting(store_, claim_.instance_id);
      if (!waiting) co_return std::unexpected(std::move(waiting.error()));  // the claim lapses
      if (!*waiting) {
        snapshot_.mark_completed(std::move(*rest.end_output));
        one_write = true;
      }
    }

    auto saved = co_await store_.save_snapshot(snapshot_, held());
    if (!saved) co_return co_await unsaved(std::move(saved.error()), held_);
    if (!*saved) co_return co_await dropped();
    auto released = co_await claim_.release();
    if (!released) co_return std::unexpected(std::move(released.error()));
    if (one_write) co_return WorkflowStatus{WorkflowStatus::Completed{}};

    auto applied = co_await apply_pending_requests(store_, claim_.instance_id, std::nullopt,
                                                   DetailsLoad::Optional);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied) co_return std::move(**applied);
    if (!rest.end_output) co_return std::move(rest.status);

    // The result stays stored under the task; only the state changes now.
    snapshot_.mark_completed(std::move(*rest.end_output));
    const WhereLeft finished{held_.definition_hash, held_.start, claim_.task_id, false};
    auto completed = co_await store_.save_snapshot(snapshot_, &finished);
    if (!completed) co_return co_await unsaved(std::move(completed.error()), finished);
    if (!*completed) co_return in_progress();
    co_return WorkflowStatus{WorkflowStatus::Completed{}};
  }

  // Takes the in-memory copy from `node` with `input` to the next place it rests: a task to be
  // offered, a parked delay or signal wait, a parked fork, or the end. Signal waits take a buffered
  // event; forks run their branches.
  asio::awaitable<RuntimeResult<Advance>> advance(const WorkflowContinuation* node, Bytes input) {
    for (;;) {
      if (node == nullptr) {
        // Completed in the settling save, or, when a request waits, after it has been looked at;
        // until then it stands at the claimed node.
        snapshot_.update_position(ExecutionPosition{ExecutionPosition::AtTask{claim_.task_id}});
        co_return Advance{Rest{in_progress(), std::move(input)}};
      }
      if (const auto* task = std::get_if<WorkflowContinuation::Task>(&node->node)) {
        snapshot_.update_position(ExecutionPosition{ExecutionPosition::AtTask{task->id}});
        co_return Advance{Rest{in_progress(), std::nullopt}};
      }
      if (const auto* delay = std::get_if<WorkflowContinuation::Delay>(&node->node)) {
        auto wake_at = mark_parked_at_delay(*delay, std::move(input), snapshot_);
        if (!wake_at) co_return Advance{Failed{std::move(wake_at.error())}};
        co_return Advance{Rest{WorkflowStatus{WorkflowStatus::Waiting{delay->id, *wake_at}}, {}}};
      }
      if (const auto* signal = std::get_if<WorkflowContinuation::AwaitSignal>(&node->node)) {
        auto settled = co_await take_at_signal(*signal);
        if (!settled && ends_the_instance(settled.error())) {
          co_return Advance{Failed{std::move(settled.error())}};  // refused (see unsaved)
        }
        if (!settled) co_return std::unexpected(std::move(settled.error()));
        if (*settled) co_return Advance{std::move(**settled)};
        const auto wake_at = mark_parked_at_signal(*signal, snapshot_);
        co_return Advance{Rest{WorkflowStatus{WorkflowStatus::AwaitingSignal{
                                   signal->id, signal->signal_name, wake_at}},
                               {}}};
      }
      const auto& fork = std::get<WorkflowContinuation::Fork>(node->node);
      if (node != claimed_) {
        // A fork reached from the claimed node is stored there first, and taken up under a claim
        // of its own (its position names its first branch's first node, as the walk's does): so
        // the node before it is stored before any branch runs, and never runs again.
        snapshot_.update_position(
            ExecutionPosition{ExecutionPosition::AtTask{std::string(node->first_task_id())}});
        co_return Advance{Rest{in_progress(), std::nullopt}};
      }
      auto ran = co_await run_fork_here(fork, std::move(input));
      if (!ran) co_return std::unexpected(std::move(ran.error()));
      if (auto* resolution = std::get_if<JoinResolution>(&*ran)) {
        // The fork keeps what a durable walk keeps, its branches' results: whoever takes up the
        // next node replays its input from them (find_offered_place).
        node = resolution->next;
        input = std::move(resolution->input);
        continue;
      }
      co_return std::move(std::get<Advance>(*ran));
    }
  }

  // At a signal wait: takes its oldest event and, in the same step, saves the instance settled
  // past the wait (at its next node, or completed), while the stored instance still stands where
  // the claim found it. So an event is never gone without its use stored, whenever the worker
  // stops. None when no event is buffered or the instance has moved on meanwhile (nothing taken,
  // nothing saved: parking at the wait is refused by the same condition).
  asio::awaitable<RuntimeResult<std::optional<Settled>>> take_at_signal(
      const WorkflowContinuation::AwaitSignal& signal) {
    WorkflowSnapshot past = snapshot_;
    const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
        [&signal, &past](const Bytes& payload) {
          mark_parked_at_signal(signal, past);
          korvel_core::settle_signal_wait(past, signal.id, payload);
          return past;
        },
        held_}};
    auto taken = co_await store_.take_event(claim_.instance_id, signal.signal_name, use);
    if (!taken) co_return std::unexpected(RuntimeError(taken.error()));
    if (!*taken) co_return std::optional<Settled>();
    snapshot_ = std::move(past);
    const bool completed =
        std::holds_alternative<korvel_core::WorkflowSnapshotState::Completed>(snapshot_.state.kind);
    co_return Settled{completed ? WorkflowStatus{WorkflowStatus::Completed{}} : in_progress()};
  }

  // The fork's branches, under the claim kept, each result stored as it finishes (ForkStore).
  // Answers the join's resolution, or how the advance ends (a parked fork, a request applied, a
  // branch failed), or a storage error. The settling writes that follow are made where the fork
  // step left the instance.
  asio::awaitable<RuntimeResult<std::variant<JoinResolution, Advance>>> run_fork_here(
      const WorkflowContinuation::Fork& fork, Bytes input) {
    using Outcome = std::variant<JoinResolution, Advance>;
    auto store = std::make_shared<const ForkStore>(worker_.backend(), claim_.instance_id);
    auto copy = std::make_shared<WorkflowSnapshot>(snapshot_);
    auto op = run_fork(workflow_.definition, &fork, std::move(input), copy, store,
                       on_worker(executor_));
    auto raced = co_await under_claim(std::move(op), keeper_, claim_, std::nullopt, std::nullopt);
    snapshot_ = std::move(*copy);
    if (auto left = standing(snapshot_)) held_ = std::move(*left);

    if (auto* thrown = std::get_if<helpers::RacePanicked>(&raced)) {
      co_return Outcome{Advance{Failed{walk_detail::task_panicked(thrown->payload)}}};
    }
    if (std::holds_alternative<helpers::RaceStopped>(raced)) {
      co_return std::unexpected(RuntimeError::join(JoinError::cancelled(0)));
    }
    auto& resolution = std::get<RuntimeResult<JoinResolution>>(raced);
    if (resolution) co_return Outcome{std::move(*resolution)};

    RuntimeError& error = resolution.error();
    const WorkflowError* model = error.workflow_error();
    if (model != nullptr && model->is<WorkflowError::Cancelled>()) {
      WorkflowStatus status = co_await load_cancelled_status(store_, claim_.instance_id);
      co_return Outcome{Advance{Stopped{std::move(status)}}};
    }
    if (model != nullptr && model->is<WorkflowError::Paused>()) {
      WorkflowStatus status = co_await load_paused_status(store_, claim_.instance_id);
      co_return Outcome{Advance{Stopped{std::move(status)}}};
    }
    if (const auto* waiting = model ? model->get<WorkflowError::Waiting>() : nullptr) {
      // The fork step parked the instance at the fork; a durable resume takes it on.
      co_return Outcome{
          Advance{Rest{WorkflowStatus{WorkflowStatus::Waiting{fork.id, waiting->wake_at}}, {}}}};
    }
    if (const auto* awaiting = model ? model->get<WorkflowError::AwaitingSignal>() : nullptr) {
      // A branch waits for a signal: parked at the fork, due at once, so that a durable resume
      // runs the fork again once the event is there.
      snapshot_.update_position(
          ExecutionPosition{ExecutionPosition::AtFork{fork.id, {}, korvel_core::now()}});
      co_return Outcome{
          Advance{Rest{WorkflowStatus{WorkflowStatus::AwaitingSignal{
                           awaiting->signal_id, awaiting->signal_name, awaiting->wake_at}},
                       {}}}};
    }
    if (executor_gone(error)) {
      // What the branches finished is stored; the rest is left for another worker at once.
      co_await claim_.release_quietly();
      co_return std::unexpected(std::move(error));
    }
    // A store failure leaves the claim to lapse. A branch's value that the store refuses (too
    // large to store) would be refused again at every try: the instance ends Failed with the
    // refusal, as after a refused settle of a task.
    if (error.is<RuntimeError::Join>() ||
        (error.is<RuntimeError::Backend>() && !ends_the_instance(error))) {
      co_return std::unexpected(std::move(error));
    }
    // Another walk (a durable resume) moved the instance on under the fork: its state stands.
    if (is_overtaken(error)) co_return Outcome{Advance{Stopped{in_progress()}}};
    co_return Outcome{Advance{Failed{std::move(error)}}};
  }

  asio::awaitable<RuntimeResult<WorkflowStatus>> settle_failure(
      const WorkflowContinuation::Task& task, RuntimeError error) {
    const korvel_core::RetryPolicy* policy = task.retry_policy ? &*task.retry_policy : nullptr;
    if (!retry_allowed(snapshot_, task.id, policy))
      co_return co_await fail_instance(std::move(error));

    record_failed_attempt(snapshot_, task.id, *policy, retry_text(error), worker_.worker_id());
    auto saved = co_await save_cut_to_fit(store_, snapshot_, held());
    if (saved && !*saved) co_return co_await dropped();
    if (!saved && ends_the_instance(saved.error())) {
      RuntimeError refusal(std::move(saved.error()));
      co_return co_await fail_instance(std::move(refusal));
    }
    co_await claim_.release_quietly();  // a failed retry save is ignored: the task is offered again
    co_return in_progress();
  }

  // A settling write, made under `at`, that the store did not make. A refusal of what it was given
  // (a snapshot too large to store) would come again at every try, rerunning the task each time the
  // claim lapses: the instance fails with it instead, as a durable walk's does. A store failure
  // leaves the claim to lapse, and the task runs again.
  asio::awaitable<RuntimeResult<WorkflowStatus>> unsaved(BackendError error,
                                                         const WhereLeft& at) {
    RuntimeError failure(std::move(error));
    if (!ends_the_instance(failure)) co_return std::unexpected(std::move(failure));
    co_return co_await fail_instance(std::move(failure), at);
  }

  // The instance fails with the error's text where the claim found it (`at`), and the error is
  // returned. The failed snapshot keeps no results, so it fits where a result did not.
  asio::awaitable<RuntimeResult<WorkflowStatus>> fail_instance(RuntimeError error) {
    co_return co_await fail_instance(std::move(error), held_);
  }
  asio::awaitable<RuntimeResult<WorkflowStatus>> fail_instance(RuntimeError error,
                                                               const WhereLeft& at) {
    snapshot_.mark_failed(error.message());
    auto saved = co_await save_cut_to_fit(store_, snapshot_, &at);
    if (saved && !*saved) co_return co_await dropped();
    co_await claim_.release_quietly();
    co_return std::unexpected(std::move(error));
  }

  // The worker stops (its executor can run nothing any more) with the claimed work unfinished:
  // what it finished is stored, and the claim is released, so that another worker takes the rest
  // up at its next poll instead of after the claim's lifetime.
  asio::awaitable<RuntimeResult<WorkflowStatus>> unfinished(RuntimeError error) {
    co_await claim_.release_quietly();
    co_return std::unexpected(std::move(error));
  }

  // The instance no longer stands where the claim found it: the outcome is dropped.
  asio::awaitable<RuntimeResult<WorkflowStatus>> dropped() {
    co_await claim_.release_quietly();
    co_return in_progress();
  }

  const PooledWorker& worker_;
  const ClaimKeeper& keeper_;
  const ExternalWorkflow& workflow_;
  const SharedTaskExecutor& executor_;
  const ActiveTaskClaim& claim_;
  const Backend& store_;
  // Where the claim found the instance, or where a fork run under the claim left it.
  WhereLeft held_;
  WorkflowSnapshot snapshot_;
  // The node the claim was taken up at (a fork reached from it is left for a claim of its own).
  const WorkflowContinuation* claimed_ = nullptr;
};

}  // namespace

OfferedPlace find_offered_place(const WorkflowContinuation& root,
                                const WorkflowSnapshot& snapshot, std::string_view offered_id) {
  using Kind = OfferedPlace::Kind;
  // The input as the walk passes each node: the initial input, then each passed node's stored
  // result (a delay lets its input through; a fork hands on its join input, or its last branch's
  // output without a join). Pointers into `snapshot`, so that passing a node copies nothing.
  const Bytes* input = snapshot.initial_input ? &*snapshot.initial_input : nullptr;
  Bytes handed_on;  // what the last fork passed handed on
  bool passed = false;
  const WorkflowContinuation* node = &root;
  while (node != nullptr) {
    if (const auto* fork = std::get_if<WorkflowContinuation::Fork>(&node->node)) {
      auto finished = collect_cached_branches(fork->branches, snapshot);
      if (!finished) break;
      auto resolution = resolve_join(fork->join.get(), to_branch_results(*finished));
      if (!resolution) break;
      passed = passed || branches_hold(*fork, offered_id);
      handed_on = std::move(resolution->input);
      input = &handed_on;
      node = resolution->next;
      continue;
    }
    const korvel_core::TaskResult* stored = snapshot.get_task_result(node->id());
    if (stored == nullptr) break;
    passed = passed || node->id() == offered_id;
    if (!std::holds_alternative<WorkflowContinuation::Delay>(node->node)) input = &stored->output;
    node = node->next();
  }

  OfferedPlace place;
  place.node = node;
  if (input != nullptr) place.input = *input;
  const auto* fork = node ? std::get_if<WorkflowContinuation::Fork>(&node->node) : nullptr;
  bool at = false;
  if (node != nullptr) at = fork ? branches_hold(*fork, offered_id) : node->id() == offered_id;
  if (input != nullptr && at) {
    place.kind = Kind::At;
  } else if (input != nullptr && passed) {
    place.kind = Kind::Past;
  } else if (!defines(root, offered_id)) {
    place.kind = Kind::Missing;
  }
  return place;
}

asio::awaitable<RuntimeResult<WorkflowStatus>> execute_external_task(
    const PooledWorker& worker, const ClaimKeeper& keeper, const ExternalWorkflow& workflow,
    const SharedTaskExecutor& executor, const AvailableTask& task) {
  const Backend& store = *worker.backend();
  const auto asked_at = std::chrono::steady_clock::now();
  auto granted = co_await store.claim_task(task.instance_id, task.task_id, worker.worker_id(),
                                           claim_lifetime(worker));
  const ActiveTaskClaim claim{store, task.instance_id, task.task_id, worker.worker_id(),
                              asked_at};
  if (!granted) {
    // The claim may have been written and only its reading back have failed: a claim that this
    // worker cannot use is given up at once rather than left to keep the instance for a lifetime.
    co_await claim.release_quietly();
    co_return std::unexpected(RuntimeError(granted.error()));
  }
  if (!*granted) co_return in_progress();  // a live claim, whoever holds it

  // The offer was made from an earlier read: go on only while the instance still stands there.
  auto fresh = co_await store.load_snapshot(task.instance_id);
  if (!fresh) co_return std::unexpected(RuntimeError(fresh.error()));  // the claim lapses
  auto offered = korvel_core::build_available_task(*fresh, task.task_id);
  if (!offered || fresh->definition_hash != task.definition_hash ||
      korvel_core::offered_task_id(*fresh) != task.task_id) {
    co_await claim.release_quietly();
    co_return in_progress();
  }
  const bool finished = fresh->get_task_result(task.task_id) != nullptr;
  // In progress, at that task or at the join of that id (offered_task_id).
  const auto& at = std::get<korvel_core::WorkflowSnapshotState::InProgress>(fresh->state.kind);
  const bool at_join = std::holds_alternative<ExecutionPosition::AtJoin>(at.position.kind);

  // A request applied but not read back still stops the task: its status then lacks the reason
  // and requester. Only a failed check leaves the claim to lapse.
  auto applied = co_await apply_pending_requests(store, task.instance_id, task.task_id,
                                                 DetailsLoad::Optional);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (*applied) {
    co_await claim.release_quietly();
    co_return std::move(**applied);
  }

  OfferedPlace place = find_offered_place(*workflow.definition, *fresh, task.task_id);
  // Left as it stands, the instance would be offered again at every poll of every worker, ahead of
  // those a worker can serve: the store passes it over until it shows something else. A mark that
  // fails to land only lets it be offered and left once more.
  if (place.kind == OfferedPlace::Kind::Unclear) {
    if (auto mark = korvel_persistence::left_mark(*fresh)) {
      (void)co_await store.leave_instance(*mark);
    }
  }
  WhereLeft held{fresh->definition_hash, fresh->start, task.task_id, !finished, at_join};
  TaskRun run(worker, keeper, workflow, executor, claim, std::move(*fresh), std::move(held));
  switch (place.kind) {
    case OfferedPlace::Kind::Missing:
      co_return co_await run.fail_missing();
    case OfferedPlace::Kind::At:
      co_return co_await run.run(*place.node, std::move(place.input));
    case OfferedPlace::Kind::Past:
      co_return co_await run.settle_stored(place.node, std::move(place.input));
    case OfferedPlace::Kind::Unclear:
      break;
  }
  co_return co_await run.leave();
}

}  // namespace korvel_runtime::worker_detail
