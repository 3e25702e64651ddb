#pragma once

// Fixtures for the checkpointing walk and resume tests: definition builders, a scripted task
// executor, a store wrapper that can fail writes, and a harness that runs blocks to completion
// on a private io_context under a manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "execution/executors/checkpoint.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/runtime/lifecycle.hpp"

namespace korvel_runtime::walk_testing {

using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::RetryPolicy;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_core::WorkflowStatus;
using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;
using korvel_persistence::InMemoryBackend;
using korvel_persistence::SignalStore;
using WC = WorkflowContinuation;
using Node = std::unique_ptr<WC>;

// Expected statuses, by kind.
using Status = WorkflowStatus;

inline Status completed() { return Status{Status::Completed{}}; }
inline Status failed(std::string e) { return Status{Status::Failed{std::move(e)}}; }
inline Status cancelled(std::string reason, std::string by) {
  return Status{Status::Cancelled{std::move(reason), std::move(by)}};
}
inline Status paused(std::string reason, std::string by) {
  return Status{Status::Paused{std::move(reason), std::move(by)}};
}
inline Status waiting(std::string id, Instant at) {
  return Status{Status::Waiting{std::move(id), at}};
}
inline Status awaiting(std::string id, std::string name, std::optional<Instant> at) {
  return Status{Status::AwaitingSignal{std::move(id), std::move(name), at}};
}

inline Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }
inline Duration secs(std::uint64_t s) { return Duration{s, 0}; }
inline Duration millis(std::uint64_t ms) { return Duration::from_millis(ms); }
inline RetryPolicy retries(std::uint32_t n) { return RetryPolicy{n, Duration{}, 2.0f, {}}; }

// ---------------------------------------------------------------------------------------------
// Definition builders: each takes the node that follows it.

struct TaskOpts {
  std::optional<Duration> timeout;
  std::optional<RetryPolicy> retry;
};
inline TaskOpts with_timeout(Duration d) { return TaskOpts{d, std::nullopt}; }
inline TaskOpts with_retries(std::uint32_t n) { return TaskOpts{std::nullopt, retries(n)}; }

inline Node task(std::string id, Node next = nullptr, TaskOpts opts = {}) {
  return std::make_unique<WC>(
      WC::Task{std::move(id), opts.timeout, opts.retry, nullptr, std::move(next)});
}
inline Node delay(std::string id, Duration d, Node next = nullptr) {
  return std::make_unique<WC>(WC::Delay{std::move(id), d, std::move(next)});
}
inline Node signal(std::string id, std::string name, std::optional<Duration> timeout,
                   Node next = nullptr) {
  return std::make_unique<WC>(
      WC::AwaitSignal{std::move(id), std::move(name), timeout, std::move(next)});
}
inline Node fork(std::string id, std::vector<Node> branches, Node join = nullptr) {
  WC::Fork f{std::move(id), {}, std::move(join)};
  for (auto& b : branches) f.branches.push_back(std::shared_ptr<const WC>(std::move(b)));
  return std::make_unique<WC>(std::move(f));
}
inline std::vector<Node> nodes(Node a) {
  std::vector<Node> v;
  v.push_back(std::move(a));
  return v;
}
template <class... More>
std::vector<Node> nodes(Node a, More... more) {
  std::vector<Node> v = nodes(std::move(more)...);
  v.insert(v.begin(), std::move(a));
  return v;
}
inline std::shared_ptr<const WC> shared(Node n) { return std::shared_ptr<const WC>(std::move(n)); }

// ---------------------------------------------------------------------------------------------
// Store wrapper: forwards to an in-memory store; can refuse writes after a number of them, fail
// claim operations and polls, and counts what the pooled worker asks of it.

class FaultyStore final : public korvel_persistence::Backend {
 public:
  explicit FaultyStore(std::shared_ptr<InMemoryBackend> inner) : inner_(std::move(inner)) {}

  // Writes (save_snapshot, save_task_result) from now on: the first `n`
  // succeed, every later one fails, as if the process had died there. None: all succeed.
  void allow_writes(std::optional<int> n) { remaining_ = n; }
  // Fails only the write with this 1-based number (counted from now), with `failure`; the others
  // succeed.
  void fail_write_number(int n, BackendError failure = BackendError::backend("injected failure")) {
    fail_only_ = n;
    writes_ = 0;
    write_failure_ = std::move(failure);
  }
  int writes() const { return writes_; }
  // Fails only the load with this 1-based number (counted from now).
  void fail_load_number(int n) {
    fail_load_ = n;
    loads_ = 0;
  }
  const InMemoryBackend& inner() const { return *inner_; }

  // The next `n` polls (find_available_tasks) fail.
  void fail_polls(int n) { failing_polls_ = n; }
  // Every poll from now on waits (an hour of real time) for a server that does not answer, until
  // it is cancelled; abandoned_polls() counts the polls whose wait was cancelled.
  void hang_polls() { hang_polls_ = true; }
  int abandoned_polls() const { return abandoned_polls_; }
  // Every claim release fails from now on.
  void fail_releases() { fail_releases_ = true; }
  // Every claim from now on is written and then answered with a failure, as by a store that
  // cannot read the written claim back.
  void fail_claim_read_backs() { fail_claim_read_backs_ = true; }
  // Runs right before each claim is asked for, as another process could act at that moment.
  std::function<void()> before_claim;
  // Runs right after each plain save (save_snapshot) that succeeded, with what was saved, as
  // another process could act at that moment.
  std::function<void(const WorkflowSnapshot&)> after_save;
  // Every conditional save (save_snapshot, and the compound forms built on it) answers "not
  // written" and writes nothing, whatever is stored: a server that skips the write.
  bool skip_conditional_writes = false;
  int polls() const { return polls_; }
  // The claims asked for on tasks of instance `id` so far, granted or not.
  int claims_of(const std::string& id) const {
    auto it = claims_.find(id);
    return it == claims_.end() ? 0 : it->second;
  }
  int extensions() const { return extensions_.load(); }
  // The next `n` claim extensions throw (a store that fails by an exception), counted all the same.
  void throw_extensions(int n) { throwing_extensions_ = n; }
  // The request checks so far: "cancel@<task>" or "cancel" (no task interrupted), "pause".
  const std::vector<std::string>& checks() const { return checks_; }
  // The definition filter of every poll so far.
  const std::vector<korvel_persistence::DefinitionHashFilter>& poll_filters() const {
    return filters_;
  }

  asio::awaitable<BackendResult<bool>> save_snapshot(
      const WorkflowSnapshot& s, const korvel_persistence::WhereLeft* c = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override {
    if (!write_allowed()) co_return std::unexpected(write_failure_);
    if (c != nullptr) {
      if (skip_conditional_writes) co_return false;
      co_return co_await inner_->save_snapshot(s, c, claim);
    }
    auto saved = co_await inner_->save_snapshot(s, nullptr, claim);
    if (saved && after_save) after_save(s);
    co_return saved;
  }
  // A conditional record is read first and made as a plain one (the provided form).
  asio::awaitable<BackendResult<bool>> save_task_result(
      const std::string& id, const std::string& task_id, Bytes output,
      const korvel_persistence::WhereLeft* c = nullptr) const override {
    if (c != nullptr) {
      co_return co_await provided_save_task_result(*this, id, task_id, std::move(output), *c);
    }
    if (!write_allowed()) co_return std::unexpected(write_failure_);
    co_return co_await inner_->save_task_result(id, task_id, std::move(output));
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
      const std::string& id) const override {
    if (fail_load_ && ++loads_ == *fail_load_) {
      co_return std::unexpected(BackendError::backend("injected failure"));
    }
    co_return co_await inner_->load_snapshot(id);
  }
  asio::awaitable<BackendResult<void>> store_signal(const std::string& id, SignalKind kind,
                                                    SignalRequest request) const override {
    co_return co_await inner_->store_signal(id, kind, std::move(request));
  }
  asio::awaitable<BackendResult<std::optional<SignalRequest>>> get_signal(
      const std::string& id, SignalKind kind) const override {
    co_return co_await inner_->get_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& id,
                                                    SignalKind kind) const override {
    co_return co_await inner_->clear_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> send_event(const std::string& id, const std::string& name,
                                                  Bytes payload) const override {
    co_return co_await inner_->send_event(id, name, std::move(payload));
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> consume_event(
      const std::string& id, const std::string& name) const override {
    co_return co_await inner_->consume_event(id, name);
  }
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& id, std::optional<std::string> at) const override {
    checks_.push_back(at ? "cancel@" + *at : "cancel");
    co_return co_await inner_->check_and_cancel(id, std::move(at));
  }
  asio::awaitable<BackendResult<bool>> check_and_pause(const std::string& id) const override {
    checks_.push_back("pause");
    co_return co_await inner_->check_and_pause(id);
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> unpause(const std::string& id) const override {
    co_return co_await inner_->unpause(id);
  }
  asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>> claim_task(
      const std::string& id, const std::string& task_id, const std::string& worker_id,
      std::optional<korvel_core::SignedDuration> ttl) const override {
    if (before_claim) before_claim();
    ++claims_[id];
    auto claimed = co_await inner_->claim_task(id, task_id, worker_id, ttl);
    if (claimed && fail_claim_read_backs_) {
      co_return std::unexpected(BackendError::backend("injected failure"));
    }
    co_return claimed;
  }
  asio::awaitable<BackendResult<void>> release_task_claim(
      const std::string& id, const std::string& task_id,
      const std::string& worker_id) const override {
    if (fail_releases_) co_return std::unexpected(BackendError::backend("injected failure"));
    co_return co_await inner_->release_task_claim(id, task_id, worker_id);
  }
  asio::awaitable<BackendResult<void>> extend_task_claim(
      const std::string& id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const override {
    ++extensions_;
    if (throwing_extensions_.fetch_sub(1) > 0) throw std::runtime_error("injected throw");
    co_return co_await inner_->extend_task_claim(id, task_id, worker_id, additional);
  }
  asio::awaitable<BackendResult<bool>> change_walk_claim(
      const std::string& id, korvel_persistence::WalkClaim& claim,
      const korvel_persistence::WhereLeft* condition = nullptr) const override {
    co_return co_await inner_->change_walk_claim(id, claim, condition);
  }
  asio::awaitable<BackendResult<void>> leave_instance(
      const korvel_persistence::LeftInstance& left) const override {
    co_return co_await inner_->leave_instance(left);
  }
  asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>> find_available_tasks(
      const std::string& worker_id, std::size_t limit,
      const korvel_persistence::TaskFilter& filter) const override {
    ++polls_;
    filters_.push_back(filter.definition_hashes);
    if (failing_polls_ > 0) {
      --failing_polls_;
      co_return std::unexpected(BackendError::backend("injected failure"));
    }
    if (hang_polls_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) ++abandoned_polls_;
      co_return std::unexpected(BackendError::backend("no answer"));
    }
    co_return co_await inner_->find_available_tasks(worker_id, limit, filter);
  }

 private:
  bool write_allowed() const {
    ++writes_;
    if (fail_only_) return writes_ != *fail_only_;
    if (!remaining_) return true;
    if (*remaining_ <= 0) return false;
    --*remaining_;
    return true;
  }

  std::shared_ptr<InMemoryBackend> inner_;
  mutable std::optional<int> remaining_;
  mutable std::optional<int> fail_only_;
  BackendError write_failure_ = BackendError::backend("injected failure");
  mutable int writes_ = 0;
  std::optional<int> fail_load_;
  mutable int loads_ = 0;
  mutable int failing_polls_ = 0;
  bool hang_polls_ = false;
  mutable int abandoned_polls_ = 0;
  bool fail_releases_ = false;
  bool fail_claim_read_backs_ = false;
  mutable int polls_ = 0;
  mutable std::map<std::string, int> claims_;
  mutable std::atomic<int> extensions_ = 0;  // counted on the claim keeper's thread
  mutable std::atomic<int> throwing_extensions_ = 0;
  mutable std::vector<std::string> checks_;
  mutable std::vector<korvel_persistence::DefinitionHashFilter> filters_;
};

// ---------------------------------------------------------------------------------------------
// Scripted task executor.

struct Script {
  int fail_times = 0;                     // the first n calls fail with "boom <id>"
  bool always_fail = false;               // every call fails with "boom <id>"
  std::optional<std::string> throw_text;  // the operation throws std::runtime_error
  std::optional<Duration> advance_clock;  // the call moves the manual clock on
  bool hang = false;                      // then waits (an hour of real time) until abandoned
  bool yield = false;                     // suspends once before completing
  std::optional<std::string> output;      // fixed output; default "<id>(<input>)"
  std::optional<SignalKind> request;      // stores a cancel or pause request while running
  bool observe = false;                   // records the stored snapshot as the call sees it
  std::function<void()> during;           // runs while the task runs (another process acting)
  std::optional<std::chrono::milliseconds> run_for;  // takes this much real time
  bool executor_gone = false;                        // the executor can run nothing any more
  bool interrupts = false;  // its failures report an interruption (TaskFailure::interrupted)
};

struct Call {
  std::string task_id;
  std::string input;
  std::optional<WorkflowSnapshot> stored;  // with Script::observe
};

struct ExecutorState {
  std::map<std::string, Script> scripts;
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::shared_ptr<korvel_core::ManualClock> clock;
  std::shared_ptr<const SignalStore> store;
  std::string instance_id;
};

inline asio::awaitable<TaskOutcome> run_script(std::shared_ptr<ExecutorState> state,
                                               std::string task_id, Bytes input) {
  Script script;
  if (auto it = state->scripts.find(task_id); it != state->scripts.end()) script = it->second;
  const int n = ++state->counts[task_id];
  state->calls.push_back(Call{task_id, std::string(input.view()), std::nullopt});
  const std::size_t index = state->calls.size() - 1;
  if (script.observe) {
    auto stored = co_await state->store->load_snapshot(state->instance_id);
    if (stored) state->calls[index].stored = std::move(*stored);
  }
  if (script.request) {
    SignalRequest request{"during " + task_id, "tester", korvel_core::now()};
    (void)co_await state->store->store_signal(state->instance_id, *script.request,
                                              std::move(request));
  }
  if (script.advance_clock) state->clock->advance(*script.advance_clock);
  if (script.during) script.during();
  if (script.executor_gone) co_return std::unexpected(TaskFailure::executor_gone("gone"));
  if (script.run_for) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *script.run_for);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (script.hang) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::unexpected(TaskFailure("abandoned"));
  }
  if (script.yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (script.throw_text) throw std::runtime_error(*script.throw_text);
  if (script.always_fail || n <= script.fail_times) {
    std::string text = "boom " + task_id;
    if (script.interrupts) co_return std::unexpected(TaskFailure::interrupted(std::move(text)));
    co_return std::unexpected(TaskFailure(std::move(text)));
  }
  if (script.output) co_return Bytes(*script.output);
  co_return Bytes(task_id + "(" + std::string(input.view()) + ")");
}

inline SharedTaskExecutor make_executor(std::shared_ptr<ExecutorState> state) {
  return std::make_shared<const TaskExecutorFn>(
      [state](std::string task_id, Bytes input) -> TaskFuture {
        return run_script(state, std::move(task_id), std::move(input));
      });
}

// ---------------------------------------------------------------------------------------------
// Harness: a store, a clock standing still at 2026-01-01T00:00:00Z, an executor, and blocks run
// to completion.

template <class T>
T drive(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  return future.get();
}

inline constexpr Instant kStart = Instant::from_unix_seconds(1'767'225'600);
inline constexpr const char* kHash = "hash-1";

struct Harness {
  std::shared_ptr<korvel_core::ManualClock> clock =
      std::make_shared<korvel_core::ManualClock>(kStart);
  korvel_core::ScopedClock scoped{clock};
  std::shared_ptr<InMemoryBackend> memory = InMemoryBackend::create();
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>(memory);
  std::shared_ptr<ExecutorState> state = std::make_shared<ExecutorState>();
  SharedTaskExecutor executor = make_executor(state);
  std::string instance_id = "wf-1";

  Harness() {
    state->clock = clock;
    state->store = store;
    state->instance_id = instance_id;
  }

  Script& script(const std::string& task_id) { return state->scripts[task_id]; }

  // How the blocks hold the claims of what they run, as the durable engine has them (a minute's
  // lifetime, nothing extending them); none runs them without.
  std::optional<WalkClaimSettings> claims =
      WalkClaimSettings{store, "walk-1", korvel_core::SignedDuration{60, 0}, nullptr};

  RuntimeResult<RunOutcome> run(std::shared_ptr<const WC> root, std::string input = "in") {
    std::string first(root->first_task_id());
    return drive(run_block(instance_id, kHash, first, Bytes(std::move(input)), root, executor,
                           store, claims));
  }
  RuntimeResult<RunOutcome> resume(std::shared_ptr<const WC> root, std::string hash = kHash) {
    return drive(resume_block(instance_id, std::move(hash), root, executor, store, claims));
  }

  // Whether a live claim holds task `task_id` of the instance: a worker's claim of it is refused
  // (one granted is given back at once).
  bool claimed(const std::string& task_id) const {
    auto taken = drive(memory->claim_task(instance_id, task_id, "probe", std::nullopt));
    EXPECT_TRUE(taken.has_value());
    if (!taken || !*taken) return true;
    EXPECT_TRUE(drive(memory->release_task_claim(instance_id, task_id, "probe")).has_value());
    return false;
  }

  WorkflowSnapshot stored() const {
    auto loaded = drive(memory->load_snapshot(instance_id));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : WorkflowSnapshot{};
  }
  std::map<std::string, std::string> stored_results() const {
    std::map<std::string, std::string> out;
    const auto s = stored();
    const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&s.state.kind);
    if (in_progress == nullptr) return out;
    for (const auto& [id, result] : in_progress->completed_tasks) {
      out[id] = std::string(result.output.view());
    }
    return out;
  }
  void request(SignalKind kind, std::string reason = "r", std::string by = "ops") {
    auto stored = drive(
        memory->store_signal(instance_id, kind, SignalRequest{reason, by, korvel_core::now()}));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  void send(const std::string& name, std::string payload) {
    auto sent = drive(memory->send_event(instance_id, name, Bytes(std::move(payload))));
    ASSERT_TRUE(sent.has_value());
  }
  std::optional<std::string> take(const std::string& name) {
    auto taken = drive(memory->consume_event(instance_id, name));
    if (!taken || !*taken) return std::nullopt;
    return std::string((*taken)->view());
  }
  bool pending(SignalKind kind) const {
    auto got = drive(memory->get_signal(instance_id, kind));
    return got && got->has_value();
  }
  std::vector<std::string> call_ids() const {
    std::vector<std::string> ids;
    for (const auto& c : state->calls) ids.push_back(c.task_id);
    return ids;
  }
  void forget_calls() {
    state->calls.clear();
    state->counts.clear();
  }
};

// The position of an in-progress or paused snapshot; NotStarted for any other state.
inline const ExecutionPosition& stored_position(const WorkflowSnapshot& s) {
  static const ExecutionPosition none{};
  if (const auto* p = std::get_if<WorkflowSnapshotState::InProgress>(&s.state.kind)) {
    return p->position;
  }
  if (const auto* p = std::get_if<WorkflowSnapshotState::Paused>(&s.state.kind)) return p->position;
  return none;
}

inline std::string output_of(const RuntimeResult<RunOutcome>& r) {
  if (!r || !r->output) return "<none>";
  return std::string(r->output->view());
}

}  // namespace korvel_runtime::walk_testing

namespace korvel_runtime::walk_testing {

// A readable form of a status for failure messages.
inline std::string describe(const WorkflowStatus& status) {
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; };
  auto when = [](const std::optional<Instant>& t) { return t ? t->to_rfc3339() : "none"; };
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, WorkflowStatus::InProgress>) return "InProgress";
        if constexpr (std::is_same_v<S, WorkflowStatus::Completed>) return "Completed";
        if constexpr (std::is_same_v<S, WorkflowStatus::Failed>) return "Failed(" + s.error + ")";
        if constexpr (std::is_same_v<S, WorkflowStatus::Cancelled>) {
          return "Cancelled(" + opt(s.reason) + ", " + opt(s.cancelled_by) + ")";
        }
        if constexpr (std::is_same_v<S, WorkflowStatus::Paused>) {
          return "Paused(" + opt(s.reason) + ", " + opt(s.paused_by) + ")";
        }
        if constexpr (std::is_same_v<S, WorkflowStatus::Waiting>) {
          return "Waiting(" + s.delay_id + ", " + s.wake_at.to_rfc3339() + ")";
        }
        if constexpr (std::is_same_v<S, WorkflowStatus::AwaitingSignal>) {
          return "AwaitingSignal(" + s.signal_id + ", " + s.signal_name + ", " + when(s.wake_at) +
                 ")";
        }
      },
      status.kind);
}

inline std::string describe(const RuntimeResult<RunOutcome>& r) {
  if (!r) return "error: " + r.error().message();
  return describe(r->status) + " output=" + output_of(r);
}

}  // namespace korvel_runtime::walk_testing
