#pragma once

// Several walks of one instance at once, on any store: each store's tests run the same table.
// Only public headers, so that the PostgreSQL tests can include it as well.
//
// Each round parks an instance (a run), buffers events, then resumes it from two walks at once
// whose store operations interleave in an order drawn from the round's seed, each walk resuming
// again while it answers "waiting" (a zero delay it parked at is due at once); a third resume
// follows them. What must hold, whatever the order: every resume answers with the stored end
// ("completed" with the stored output, or the stored failure for a shape whose task fails for
// good: a walk whose failure could not be stored goes on from what is, and finds it failed);
// each payload is used at one wait only (the task after a wait always receives that wait's
// payload, and the stored result of a wait never changes); the events not used stay buffered, in
// order; the stored history never goes backwards (no version lacks a result that an earlier one
// held, or holds another value for it, and nothing is stored after a final state); no walk
// writes anything for a node whose result was stored before the resumes began; and a shape's
// counted nodes are written for exactly as often as it says (a settle made once).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/transitions.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/lifecycle.hpp"

namespace korvel_runtime::concurrent_resumes {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_persistence::BackendResult;
using korvel_persistence::EventUse;
using korvel_persistence::RequestCheck;
using korvel_persistence::SignalStore;
using korvel_persistence::WhereLeft;

// The nodes a write of `snapshot` is for: the node it leaves the instance at, and the task whose
// deadline it stores.
inline std::set<std::string> nodes_written_for(const WorkflowSnapshot& snapshot) {
  std::set<std::string> nodes;
  if (auto at = korvel_core::current_node_id(snapshot)) nodes.insert(std::move(*at));
  if (snapshot.task_deadline) nodes.insert(snapshot.task_deadline->task_id);
  return nodes;
}

// Passes every operation on to `inner` (its one-step forms included). Around each one it calls
// `before()` and `after(instance id)`, which the wrappers below use to interleave walks and to
// record what each write left stored; a write that took effect calls `wrote` with the nodes it
// is for (nodes_written_for; a node result written alone, as a fork branch writes it: that node).
class Wrapped : public SignalStore {
 public:
  explicit Wrapped(std::shared_ptr<const SignalStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
      const std::string& id) const override {
    co_await before();
    auto loaded = co_await inner_->load_snapshot(id);
    co_await after_load();
    co_return loaded;
  }
  asio::awaitable<BackendResult<bool>> save_snapshot(
      const WorkflowSnapshot& s, const WhereLeft* c = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override {
    co_await before();
    auto done = co_await inner_->save_snapshot(s, c, claim);
    if (done && *done) wrote(nodes_written_for(s));
    co_await after(s.instance_id);
    co_return done;
  }
  asio::awaitable<BackendResult<bool>> save_task_result(const std::string& id,
                                                        const std::string& task_id, Bytes output,
                                                        const WhereLeft* c = nullptr) const override {
    co_await before();
    auto done = co_await inner_->save_task_result(id, task_id, std::move(output), c);
    if (done && *done) wrote({task_id});
    co_await after(id);
    co_return done;
  }
  asio::awaitable<BackendResult<void>> store_signal(const std::string& id, SignalKind kind,
                                                    SignalRequest request) const override {
    co_await before();
    co_return co_await inner_->store_signal(id, kind, std::move(request));
  }
  asio::awaitable<BackendResult<std::optional<SignalRequest>>> get_signal(
      const std::string& id, SignalKind kind) const override {
    co_await before();
    co_return co_await inner_->get_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& id,
                                                    SignalKind kind) const override {
    co_await before();
    co_return co_await inner_->clear_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> send_event(const std::string& id, const std::string& name,
                                                  Bytes payload) const override {
    co_await before();
    co_return co_await inner_->send_event(id, name, std::move(payload));
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> consume_event(
      const std::string& id, const std::string& name) const override {
    co_await before();
    co_return co_await inner_->consume_event(id, name);
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> take_event(
      const std::string& id, const std::string& name, const EventUse& use) const override {
    co_await before();
    // The snapshot that a taken event had saved is built inside the store's step: kept here.
    std::optional<WorkflowSnapshot> built;
    EventUse seen = use;
    if (auto* save = std::get_if<EventUse::SaveSnapshot>(&seen.write)) {
      save->build = [&built, build = save->build](const Bytes& payload) {
        built = build(payload);
        return *built;
      };
    }
    auto taken = co_await inner_->take_event(id, name, seen);
    if (taken && *taken) {
      if (const auto* result = std::get_if<EventUse::SaveTaskResult>(&use.write)) {
        wrote({result->task_id});
      } else if (built) {
        wrote(nodes_written_for(*built));
      }
    }
    co_await after(id);
    co_return taken;
  }
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& id, std::optional<std::string> at) const override {
    co_await before();
    co_return co_await inner_->check_and_cancel(id, std::move(at));
  }
  asio::awaitable<BackendResult<bool>> check_and_pause(const std::string& id) const override {
    co_await before();
    co_return co_await inner_->check_and_pause(id);
  }
  asio::awaitable<RequestCheck> check_requests(const std::string& id,
                                               std::optional<std::string> at) const override {
    co_await before();
    co_return co_await inner_->check_requests(id, std::move(at));
  }
  asio::awaitable<BackendResult<std::optional<RequestCheck>>> save_and_check_requests(
      const WorkflowSnapshot& s, std::optional<std::string> at, const WhereLeft* c = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override {
    co_await before();
    auto done = co_await inner_->save_and_check_requests(s, std::move(at), c, claim);
    if (done && *done) wrote(nodes_written_for(s));
    co_await after(s.instance_id);
    co_return done;
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> unpause(const std::string& id) const override {
    co_await before();
    co_return co_await inner_->unpause(id);
  }

 protected:
  virtual asio::awaitable<void> before() const { co_return; }
  virtual asio::awaitable<void> after_load() const { co_return; }
  virtual asio::awaitable<void> after(const std::string& /*id*/) const { co_return; }
  virtual void wrote(const std::set<std::string>& /*nodes*/) const {}
  const SignalStore& inner() const { return *inner_; }

  static asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::shared_ptr<const SignalStore> inner_;
};

// Lets the walks on one runtime interleave: before each operation the runtime runs other work
// from none to three times, as the seed draws it; and each of the first two loads waits until
// both have been made, so both walks start from the same stored state. Counts, per node, the
// writes made through it that took effect and were for that node (see Wrapped).
class Interleaved final : public Wrapped {
 public:
  Interleaved(std::shared_ptr<const SignalStore> inner, std::uint32_t seed)
      : Wrapped(std::move(inner)), random_(seed) {}

  int writes_for(const std::string& node) const {
    auto it = writes_.find(node);
    return it == writes_.end() ? 0 : it->second;
  }

 private:
  void wrote(const std::set<std::string>& nodes) const override {
    for (const auto& node : nodes) ++writes_[node];
  }
  asio::awaitable<void> before() const override {
    for (auto n = random_() % 4; n > 0; --n) co_await yield();
  }
  asio::awaitable<void> after_load() const override {
    if (++loads_ <= 2) {
      while (loads_ < 2) co_await yield();
    }
  }

  mutable std::minstd_rand random_;
  mutable int loads_ = 0;
  mutable std::map<std::string, int> writes_;
};

// Records what each write left stored, for a store whose operations never suspend (the
// in-memory store): the read follows the write with nothing run between them.
class Recorded final : public Wrapped {
 public:
  using Wrapped::Wrapped;

  std::vector<WorkflowSnapshot> history(const std::string& id) const {
    auto it = history_.find(id);
    return it == history_.end() ? std::vector<WorkflowSnapshot>{} : it->second;
  }

 private:
  asio::awaitable<void> after(const std::string& id) const override {
    auto stored = co_await inner().load_snapshot(id);
    if (!stored) co_return;
    auto& versions = history_[id];
    if (versions.empty() || !(versions.back() == *stored)) versions.push_back(std::move(*stored));
  }

  mutable std::map<std::string, std::vector<WorkflowSnapshot>> history_;
};

template <class T>
T run_on(asio::io_context& io, std::future<T>& future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  return run_on(io, future);
}

// ---- the workflows ----------------------------------------------------------------------------

using WC = WorkflowContinuation;
using Node = std::unique_ptr<WC>;

inline Node task(std::string id, Node next = nullptr) {
  return std::make_unique<WC>(
      WC::Task{std::move(id), std::nullopt, std::nullopt, nullptr, std::move(next)});
}
inline Node wait(std::string id, Node next = nullptr) {
  return std::make_unique<WC>(WC::AwaitSignal{std::move(id), "go", std::nullopt, std::move(next)});
}
inline Node zero_delay(std::string id, Node next = nullptr) {
  return std::make_unique<WC>(WC::Delay{std::move(id), korvel_core::Duration{}, std::move(next)});
}
// A task with a timeout that never passes (the clock of the tests stands still) and one retry
// with no wait: each attempt stores a deadline first, and a failed first attempt a retry record.
inline Node timed_task(std::string id, Node next = nullptr) {
  const korvel_core::RetryPolicy once{1, korvel_core::Duration{}, 1.0f, std::nullopt};
  return std::make_unique<WC>(
      WC::Task{std::move(id), korvel_core::Duration{3600, 0}, once, nullptr, std::move(next)});
}
// A wait for a signal that no round sends, whose timeout of zero has passed once it is parked at:
// a resume settles it by the timeout, with an empty payload.
inline Node timed_out_wait(std::string id, Node next = nullptr) {
  return std::make_unique<WC>(
      WC::AwaitSignal{std::move(id), "late", korvel_core::Duration{}, std::move(next)});
}

// How many of a task's first calls fail (kEveryCall: all of them).
inline constexpr int kEveryCall = INT_MAX;

struct Shape {
  const char* name;
  std::function<Node()> build;
  std::vector<std::string> events;  // buffered after the run parked, in this order
  // The payload each wait must have used, and the input each task must always receive.
  std::map<std::string, std::string> payloads;
  std::map<std::string, std::string> inputs;
  std::vector<std::string> leftover;  // the events still buffered at the end, in order
  std::map<std::string, int> failing_calls = {};  // per task, as many first calls fail
  bool fails = false;  // the instance ends Failed, else Completed
  // Exactly how many writes of the resumes are for each of these nodes (Wrapped::wrote).
  std::map<std::string, int> writes = {};
};

inline std::vector<Shape> shapes() {
  return {
      {"TwoWaits", [] { return wait("g1", wait("g2", task("c2"))); }, {"one", "two"},
       {{"g1", "one"}, {"g2", "two"}}, {{"c2", "two"}}, {}},
      {"TaskBetweenWaits", [] { return wait("g1", task("c1", wait("g2", task("c2")))); },
       {"one", "two"}, {{"g1", "one"}, {"g2", "two"}}, {{"c1", "one"}, {"c2", "two"}}, {}},
      {"DelaysAroundWaits",
       [] {
         return zero_delay(
             "d1", task("t0", wait("g1", task("c1", zero_delay("d2", wait("g2", task("c2")))))));
       },
       {"one", "two"}, {{"g1", "one"}, {"g2", "two"}},
       {{"t0", "in"}, {"c1", "one"}, {"c2", "two"}}, {}},
      {"TwoEventsOneWait", [] { return task("t0", zero_delay("d", wait("w1", task("end")))); },
       {"one", "two"}, {{"w1", "one"}}, {{"t0", "in"}, {"end", "one"}}, {"two"}},
      {"ForkWhoseBranchWaits",
       [] {
         WC::Fork fork{"f", {}, task("j")};
         fork.branches.push_back(std::shared_ptr<const WC>(wait("s", task("x"))));
         fork.branches.push_back(std::shared_ptr<const WC>(task("y")));
         return std::make_unique<WC>(std::move(fork));
       },
       {"one", "two"}, {{"s", "one"}}, {{"x", "one"}, {"y", "in"}}, {"two"}},
      // The run stores a and r1 (r1 after a retry) and parks at g; both walks pass them, then
      // race through r2's deadlines and retry record (the first call of r2, by either, fails).
      {"RetriedTasksAroundWait",
       [] { return task("a", timed_task("r1", wait("g", timed_task("r2", task("c"))))); },
       {"one"}, {{"g", "one"}}, {{"a", "in"}, {"r1", "a(in)"}, {"r2", "one"}, {"c", "r2(one)"}},
       {}, {{"r1", 1}, {"r2", 1}}},
      // f fails on every call, its retry included: the instance ends Failed, stored once.
      {"TaskFailsForGood", [] { return wait("g", timed_task("f")); }, {"one"}, {{"g", "one"}},
       {{"f", "one"}}, {}, {{"f", kEveryCall}}, true},
      // Both walks find the wait timed out: the one settle that is stored leaves the instance at
      // c, and the event is used at g.
      {"WaitTimesOut", [] { return timed_out_wait("w", task("c", wait("g", task("x")))); },
       {"one"}, {{"w", ""}, {"g", "one"}}, {{"c", ""}, {"x", "one"}}, {}, {}, false,
       {{"c", 1}}},
  };
}

// ---- one round --------------------------------------------------------------------------------

struct Call {
  std::string task_id;
  std::string input;
};

// Records the call; the first `failing_calls` calls of a task fail, naming the call.
inline TaskFuture record_call(std::shared_ptr<std::vector<Call>> calls, std::string task_id,
                              Bytes input, int failing_calls) {
  std::string in(input.view());
  calls->push_back({task_id, in});
  int n = 0;
  for (const Call& call : *calls) n += call.task_id == task_id ? 1 : 0;
  if (n <= failing_calls) {
    co_return std::unexpected(TaskFailure(task_id + " failed on call " + std::to_string(n)));
  }
  co_return Bytes(task_id + "(" + in + ")");
}

inline std::string describe(const RuntimeResult<RunOutcome>& result) {
  if (!result) return "error: " + result.error().message();
  using korvel_core::WorkflowStatus;
  const auto& kind = result->status.kind;
  if (std::holds_alternative<WorkflowStatus::Completed>(kind)) {
    return "completed " + (result->output ? std::string(result->output->view()) : "<none>");
  }
  if (std::holds_alternative<WorkflowStatus::Waiting>(kind)) return "waiting";
  if (std::holds_alternative<WorkflowStatus::AwaitingSignal>(kind)) return "awaiting signal";
  if (const auto* failed = std::get_if<WorkflowStatus::Failed>(&kind)) {
    return "failed: " + failed->error;
  }
  return "another status";
}

inline const korvel_core::TaskResultMap* results_of(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  return in_progress == nullptr ? nullptr : &in_progress->completed_tasks;
}

// No version lacks a result that an earlier one held or holds another value for it, no version
// follows a final state, and every stored result of a wait is the payload it must have used.
inline void expect_history_goes_forward(const std::vector<WorkflowSnapshot>& history,
                                        const Shape& shape) {
  ASSERT_FALSE(history.empty());
  std::map<std::string, std::string> seen;
  for (std::size_t v = 0; v < history.size(); ++v) {
    const WorkflowSnapshot& version = history[v];
    const std::string_view state = version.state.name();
    if (state == "Completed" || state == "Failed" || state == "Cancelled") {
      EXPECT_EQ(v + 1, history.size()) << "a version follows the final state " << v;
      continue;
    }
    const auto* results = results_of(version);
    if (results == nullptr) continue;  // paused: not written by these walks
    for (const auto& [id, value] : seen) {
      auto now = results->find(id);
      if (now == results->end()) {
        ADD_FAILURE() << "version " << v << " lost the result of " << id;
      } else {
        EXPECT_EQ(std::string(now->second.output.view()), value) << "version " << v << ", " << id;
      }
    }
    for (const auto& [id, result] : *results) {
      seen.emplace(id, std::string(result.output.view()));
      auto payload = shape.payloads.find(id);
      if (payload != shape.payloads.end()) {
        EXPECT_EQ(std::string(result.output.view()), payload->second) << "version " << v;
      }
    }
  }
}

using HistoryFn = std::function<std::vector<WorkflowSnapshot>(const std::string& id)>;

// Resumes the instance, again while it answers waiting (at most ten times).
inline asio::awaitable<RuntimeResult<RunOutcome>> resume_until_settled(
    std::string id, std::shared_ptr<const WC> root, SharedTaskExecutor executor,
    std::shared_ptr<const SignalStore> store) {
  for (int attempt = 0;; ++attempt) {
    auto resumed = co_await resume_block(id, "hash", root, executor, store);
    if (attempt < 10 && resumed &&
        std::holds_alternative<korvel_core::WorkflowStatus::Waiting>(resumed->status.kind)) {
      continue;
    }
    co_return resumed;
  }
}

// One round of `shape` on `store` with the interleaving drawn from `seed`.
inline void run_round(asio::io_context& io, const std::shared_ptr<const SignalStore>& store,
                      const HistoryFn& history, const Shape& shape, const std::string& id,
                      std::uint32_t seed) {
  const std::shared_ptr<const WC> root = shape.build();
  auto calls = std::make_shared<std::vector<Call>>();
  auto executor = std::make_shared<const TaskExecutorFn>(
      [calls, failing = shape.failing_calls](std::string task_id, Bytes input) {
        auto it = failing.find(task_id);
        return record_call(calls, task_id, input, it == failing.end() ? 0 : it->second);
      });

  auto parked = run_on(io, run_block(id, "hash", std::string(root->first_task_id()), Bytes("in"),
                                     root, executor, store));
  ASSERT_TRUE(parked) << parked.error().message();
  ASSERT_NE(describe(parked).rfind("completed", 0), 0u) << "the run must park";
  for (const auto& payload : shape.events) {
    ASSERT_TRUE(run_on(io, store->send_event(id, "go", Bytes(payload))));
  }

  auto parked_at = run_on(io, store->load_snapshot(id));
  ASSERT_TRUE(parked_at) << parked_at.error().message();
  std::vector<std::string> stored_before;
  if (const auto* results = results_of(*parked_at)) {
    for (const auto& [node, result] : *results) stored_before.push_back(node);
  }

  // Two walks at once, each resuming again while it parks at a due delay; then a third resume.
  const auto interleaved = std::make_shared<const Interleaved>(store, seed);
  std::vector<std::future<RuntimeResult<RunOutcome>>> walks;
  for (int i = 0; i < 2; ++i) {
    walks.push_back(asio::co_spawn(io, resume_until_settled(id, root, executor, interleaved),
                                   asio::use_future));
  }
  std::vector<std::string> answers;
  for (auto& walk : walks) answers.push_back(describe(run_on(io, walk)));
  answers.push_back(describe(run_on(io, resume_block(id, "hash", root, executor, interleaved))));

  auto stored = run_on(io, store->load_snapshot(id));
  ASSERT_TRUE(stored) << stored.error().message();
  std::string expected;
  if (shape.fails) {
    const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&stored->state.kind);
    ASSERT_NE(failed, nullptr) << "the instance ends " << stored->state.name();
    expected = "failed: " + failed->error;
  } else {
    const auto* done = std::get_if<WorkflowSnapshotState::Completed>(&stored->state.kind);
    ASSERT_NE(done, nullptr) << "the instance ends " << stored->state.name();
    expected = "completed " + std::string(done->final_output.view());
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, expected);

  // Passing a node whose result is stored writes nothing for it.
  for (const auto& node : stored_before) {
    EXPECT_EQ(interleaved->writes_for(node), 0) << "written for " << node << ", stored before";
  }
  for (const auto& [node, count] : shape.writes) {
    EXPECT_EQ(interleaved->writes_for(node), count) << "writes for " << node;
  }

  for (const auto& call : *calls) {
    auto input = shape.inputs.find(call.task_id);
    if (input != shape.inputs.end()) {
      EXPECT_EQ(call.input, input->second) << call.task_id;
    }
  }
  std::vector<std::string> left;
  for (;;) {
    auto event = run_on(io, store->consume_event(id, "go"));
    ASSERT_TRUE(event);
    if (!*event) break;
    left.emplace_back((*event)->view());
  }
  EXPECT_EQ(left, shape.leftover);
  expect_history_goes_forward(history(id), shape);
}

// Every shape, `rounds` rounds each, on `store` (instance ids "<shape>-<round>").
inline void expect_concurrent_resumes_hold(asio::io_context& io,
                                           const std::shared_ptr<const SignalStore>& store,
                                           const HistoryFn& history, int rounds = 20) {
  for (const Shape& shape : shapes()) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round));
      run_round(io, store, history, shape, std::string(shape.name) + "-" + std::to_string(round),
                static_cast<std::uint32_t>(round * 7919 + 1));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace korvel_runtime::concurrent_resumes
