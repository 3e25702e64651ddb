#pragma once

// The window between a walk's read or write of its instance and the claim of what it runs next, on
// any store: each store's tests run the same table. Only public headers, so that the PostgreSQL
// tests can include it as well.
//
// A walk that claims where to go on after a read (a resume's start) or after a write that took no
// claim (a settled delay or signal wait, a node whose result is stored, a fork's branches) must
// take the claim only while the stored instance still stands where its copy says. Here another
// runner acts right before that claim, every time the case asks: it claims, runs and stores what
// the walk was about to run, and lets its claim go. The walk under test then must run nothing that
// the other ran; it goes on from what is stored and answers what the other stored.
//
// And the claim never runs ahead of the stored instance: while the walk runs a node, the place
// where the stored instance stands is claimed, so a worker's poll at that moment is offered none of
// it (it would carry the instance on under the walk, which then ran its node a second time).

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "concurrent_resumes.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/forwarding.hpp"

namespace korvel_runtime::claim_windows {

using concurrent_resumes::Call;
using concurrent_resumes::describe;
using concurrent_resumes::Node;
using concurrent_resumes::record_call;
using concurrent_resumes::run_on;
using concurrent_resumes::task;
using concurrent_resumes::wait;
using concurrent_resumes::WC;
using concurrent_resumes::zero_delay;
using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::Backend;
using korvel_persistence::BackendResult;

// Passes everything on to its target; before the claim changes of a walk that take a claim (from
// the `from`-th on, once or, with `every`, each time) it lets `other` act.
class BeforeWalkClaim final : public korvel_persistence::ForwardingBackend {
 public:
  BeforeWalkClaim(std::shared_ptr<const Backend> inner, int from, bool every,
                  std::function<asio::awaitable<void>()> other)
      : inner_(std::move(inner)), from_(from), every_(every), other_(std::move(other)) {}

  asio::awaitable<BackendResult<bool>> change_walk_claim(
      const std::string& instance_id, korvel_persistence::WalkClaim& claim,
      const korvel_persistence::WhereLeft* condition = nullptr) const override {
    if (claim.take) co_await took();
    co_return co_await inner_->change_walk_claim(instance_id, claim, condition);
  }
  // A walk that moves the stored instance on to the node it claims (past stored results that
  // nobody moved it past) takes the claim in that save.
  asio::awaitable<BackendResult<bool>> save_snapshot(
      const WorkflowSnapshot& snapshot, const korvel_persistence::WhereLeft* condition = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override {
    if (claim != nullptr && claim->take) co_await took();
    co_return co_await inner_->save_snapshot(snapshot, condition, claim);
  }

 private:
  const Backend& target() const override { return *inner_; }

  // Counts a take of the walk's and lets `other` act when the case asks it to at this one.
  asio::awaitable<void> took() const {
    ++takes_;
    if (takes_ == from_ || (every_ && takes_ > from_)) co_await other_();
  }

  std::shared_ptr<const Backend> inner_;
  int from_;
  bool every_;
  std::function<asio::awaitable<void>()> other_;
  mutable int takes_ = 0;
};

inline SharedTaskExecutor recording(std::shared_ptr<std::vector<Call>> calls) {
  return std::make_shared<const TaskExecutorFn>([calls](std::string task_id, Bytes input) {
    return record_call(calls, std::move(task_id), std::move(input), 0);
  });
}

// A run that stops short of the join `join_id` (its task interrupted, as by Ctrl-C): the instance
// stays stored at the join.
inline TaskFuture stop_at(std::shared_ptr<std::vector<Call>> calls, std::string join_id,
                          std::string task_id, Bytes input) {
  if (task_id == join_id) co_return std::unexpected(TaskFailure::interrupted("stopped"));
  co_return co_await record_call(std::move(calls), std::move(task_id), std::move(input), 0);
}

// The other runner as a worker does one task: the claim of the task the stored instance stands
// at, its result stored and the instance moved on to the next task of the chain `t0`..`t<n-1>`
// (completed after the last), the claim given up.
inline asio::awaitable<void> worker_runs_one_task(std::shared_ptr<const Backend> store,
                                                  std::string id, int n,
                                                  std::shared_ptr<std::vector<Call>> calls) {
  auto stored = co_await store->load_snapshot(id);
  if (!stored) co_return;
  const auto place = korvel_core::offered_task_id(*stored);
  if (!place) co_return;
  auto claimed = co_await store->claim_task(id, *place, "worker-1", std::nullopt);
  if (!claimed || !*claimed) co_return;
  calls->push_back({*place, ""});
  WorkflowSnapshot next = *stored;
  next.mark_task_completed(*place, Bytes("w(" + *place + ")"));
  const int index = std::stoi(place->substr(1)) + 1;
  if (index < n) {
    next.update_position(ExecutionPosition{ExecutionPosition::AtTask{"t" + std::to_string(index)}});
  } else {
    next.mark_completed(Bytes("w(" + *place + ")"));
  }
  (void)co_await store->save_snapshot(next);
  (void)co_await store->release_task_claim(id, *place, "worker-1");
}

// The other runner as another walk (a resume in another process): it carries the instance to its
// end.
inline asio::awaitable<void> another_walk_carries_it_on(std::shared_ptr<const Backend> store,
                                                        std::string id,
                                                        std::shared_ptr<const WC> root,
                                                        std::shared_ptr<std::vector<Call>> calls) {
  WalkClaimSettings settings{store, "walk-other", korvel_core::SignedDuration{60, 0}, nullptr};
  (void)co_await resume_block(std::move(id), "hash", std::move(root), recording(calls), store,
                              std::move(settings));
}

// The instance `id` is stored completed, and `resumed` answers that, with its stored output.
inline void expect_completed_as_answered(asio::io_context& io,
                                         const std::shared_ptr<const Backend>& store,
                                         const std::string& id,
                                         const RuntimeResult<RunOutcome>& resumed) {
  auto stored = run_on(io, store->load_snapshot(id));
  ASSERT_TRUE(stored) << stored.error().message();
  const auto* done =
      std::get_if<korvel_core::WorkflowSnapshotState::Completed>(&stored->state.kind);
  ASSERT_NE(done, nullptr) << "the instance ends " << stored->state.name();
  EXPECT_EQ(describe(resumed), "completed " + std::string(done->final_output.view()));
}

// The instance `id` in progress at its first node `first`, with the input "in" and `results`
// (node id, output) stored, as whoever stored them left it.
inline WorkflowSnapshot at_first_node(
    const std::string& id, const std::string& first,
    const std::vector<std::pair<std::string, std::string>>& results) {
  auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", Bytes("in"));
  snapshot.update_position(ExecutionPosition{ExecutionPosition::AtTask{first}});
  for (const auto& [node, output] : results) snapshot.mark_task_completed(node, Bytes(output));
  return snapshot;
}

// One case: the workflow, how its instance is stored before the resume under test, and when the
// other runner acts.
struct Case {
  const char* name;
  std::function<Node()> build;
  // Stores the instance as the resume under test finds it: a run that parks, or a snapshot.
  enum class Start { RunParks, StoppedAtJoin, ResultStoredAtFirstTask, AtFirstTask } start;
  int from = 1;        // the walk's claim (that takes one) before which the other acts first
  bool every = false;  // and before each later one: a worker carrying the chain on task by task
};

inline std::vector<Case> cases() {
  return {
      // The resume settles the delay (a save that takes no claim), then claims "a".
      {"PastASettledDelay", [] { return zero_delay("d", task("a", task("b"))); },
       Case::Start::RunParks},
      // The resume takes the event and settles the wait, then claims "a".
      {"PastASettledSignalWait", [] { return wait("g", task("a", task("b"))); },
       Case::Start::RunParks},
      // The resume claims "a", whose result is stored, passes it, then claims "b" in the save that
      // moves the instance on to it.
      {"PastAStoredResult", [] { return task("a", task("b", task("c"))); },
       Case::Start::ResultStoredAtFirstTask, 2},
      // The resume settles the delay, then claims the fork's first branch before the branches.
      {"BeforeAForksBranches",
       [] {
         WC::Fork fork{"f", {}, task("j")};
         fork.branches.push_back(std::shared_ptr<const WC>(task("x")));
         fork.branches.push_back(std::shared_ptr<const WC>(task("y")));
         return zero_delay("d", std::make_unique<WC>(std::move(fork)));
       },
       Case::Start::RunParks},
      // The resume's start at a join (a position that is not a task's).
      {"AtAJoin",
       [] {
         WC::Fork fork{"f", {}, task("j")};
         fork.branches.push_back(std::shared_ptr<const WC>(task("x")));
         fork.branches.push_back(std::shared_ptr<const WC>(task("y")));
         return std::make_unique<WC>(std::move(fork));
       },
       Case::Start::StoppedAtJoin},
      // The resume's start, again and again: each claim it tries, a worker ran that task first.
      {"AtTheStartWhileWorkersCarryItOn",
       [] {
         Node chain;
         for (int i = 11; i >= 0; --i) chain = task("t" + std::to_string(i), std::move(chain));
         return chain;
       },
       Case::Start::AtFirstTask, 1, true},
  };
}

inline constexpr int kChainLength = 12;  // of AtTheStartWhileWorkersCarryItOn

// Every case on `store` (instance ids "<case>-<prefix>"): the walk under test runs nothing that
// the other runner ran, and answers what the other stored.
inline void expect_no_walk_runs_what_another_finished(asio::io_context& io,
                                                      const std::shared_ptr<const Backend>& store,
                                                      const std::string& prefix = "window") {
  const korvel_core::SignedDuration ttl{60, 0};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(c.name) + "-" + prefix;
    const std::shared_ptr<const WC> root = c.build();
    const std::string first(root->first_task_id());
    auto before = std::make_shared<std::vector<Call>>();
    switch (c.start) {
      case Case::Start::RunParks: {
        auto parked = run_on(io, run_block(id, "hash", first, Bytes("in"), root,
                                           recording(before), store));
        ASSERT_TRUE(parked) << parked.error().message();
        ASSERT_TRUE(run_on(io, store->send_event(id, "go", Bytes("ev"))));
        break;
      }
      case Case::Start::StoppedAtJoin: {
        auto executor = std::make_shared<const TaskExecutorFn>(
            [before](std::string task_id, Bytes input) {
              return stop_at(before, "j", std::move(task_id), std::move(input));
            });
        (void)run_on(io, run_block(id, "hash", first, Bytes("in"), root, executor, store));
        auto stored = run_on(io, store->load_snapshot(id));
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_EQ(korvel_core::offered_task_id(*stored), "j") << "the run must stop at the join";
        break;
      }
      case Case::Start::ResultStoredAtFirstTask:
      case Case::Start::AtFirstTask: {
        std::vector<std::pair<std::string, std::string>> results;
        if (c.start == Case::Start::ResultStoredAtFirstTask) {
          results.push_back({first, first + "(in)"});
        }
        ASSERT_TRUE(run_on(io, store->save_snapshot(at_first_node(id, first, results))));
        break;
      }
    }

    auto others = std::make_shared<std::vector<Call>>();
    std::function<asio::awaitable<void>()> other;
    if (c.every) {
      other = [store, id, others]() {
        return worker_runs_one_task(store, id, kChainLength, others);
      };
    } else {
      other = [store, id, root, others]() {
        return another_walk_carries_it_on(store, id, root, others);
      };
    }
    auto hooked = std::make_shared<const BeforeWalkClaim>(store, c.from, c.every, other);
    auto calls = std::make_shared<std::vector<Call>>();
    const auto resumed =
        run_on(io, resume_block(id, "hash", root, recording(calls), hooked,
                                WalkClaimSettings{hooked, "walk-under-test", ttl, nullptr}));

    EXPECT_FALSE(others->empty()) << "the other runner never acted";
    for (const Call& mine : *calls) {
      for (const Call& theirs : *others) {
        EXPECT_NE(mine.task_id, theirs.task_id) << "both runners ran " << mine.task_id;
      }
    }
    expect_completed_as_answered(io, store, id, resumed);
  }
}

// ---- a worker's poll while the walk runs ------------------------------------------------------

// Before each task that the walk under test runs, a worker polls: whatever of the instance `id`
// it is offered is recorded in `offered` (and its claim let go), then the task runs as recorded.
inline TaskFuture poll_then_run(std::shared_ptr<const Backend> store, std::string id,
                                std::shared_ptr<std::vector<std::string>> offered,
                                std::shared_ptr<std::vector<Call>> calls, std::string task_id,
                                Bytes input) {
  // (Named locals: g++ 12 mishandles temporaries in a co_await's arguments.)
  const std::string worker = "worker-1";
  const korvel_persistence::TaskFilter filter(std::vector<std::string>{"hash"});
  auto polled = co_await store->find_available_tasks(worker, 16, filter);
  if (!polled) {
    offered->push_back("a failed poll: " + polled.error().message());
  } else {
    for (const korvel_core::AvailableTask& t : *polled) {
      if (t.instance_id != id) continue;
      offered->push_back(t.task_id + " while the walk ran " + task_id);
      (void)co_await store->release_task_claim(id, t.task_id, worker);
    }
  }
  co_return co_await record_call(std::move(calls), std::move(task_id), std::move(input), 0);
}

// A fork of the one-task branches "x" and "y", then the join "j" and "k".
inline Node fork_xy_then_j_k() {
  WC::Fork fork{"f", {}, task("j", task("k"))};
  fork.branches.push_back(std::shared_ptr<const WC>(task("x")));
  fork.branches.push_back(std::shared_ptr<const WC>(task("y")));
  return std::make_unique<WC>(std::move(fork));
}

struct PollCase {
  const char* name;
  std::function<Node()> build;
  // The stored instance as the resume finds it: a run that parks, else a snapshot standing at the
  // first node with the results of `stored` (as whoever ran them left it: a pause applied, a failed
  // settling save or a killed process before it moved the instance on).
  bool run_parks;
  std::vector<std::string> stored;
  std::vector<std::string> runs;  // what the resume runs, once each
};

inline std::vector<PollCase> poll_cases() {
  return {
      // "a" ran and the instance still stands at it: the resume moves it on to "b" in the save
      // that claims "b", before running it.
      {"PastAStoredChainResult", [] { return task("a", task("b", task("c"))); }, false, {"a"},
       {"b", "c"}},
      // Both branches stored, the fork never settled: the resume settles it, claiming the join.
      {"AJoinAfterStoredBranches", fork_xy_then_j_k, false, {"x", "y"}, {"j", "k"}},
      // A branch parked at a zero delay: the fork parks, due at once; the resume runs that branch
      // under the fork's claim, then the join under its own.
      {"AParkedForkThatBecomesDue",
       [] {
         WC::Fork fork{"f", {}, task("j")};
         fork.branches.push_back(std::shared_ptr<const WC>(zero_delay("dx", task("x"))));
         fork.branches.push_back(std::shared_ptr<const WC>(task("y")));
         return std::make_unique<WC>(std::move(fork));
       },
       true, {}, {"x", "j"}},
  };
}

// Every case on `store` (instance ids "<case>-<prefix>"): no poll made while the resume runs a task
// is offered anything of the instance, each task runs once, and the resume completes it.
inline void expect_no_poll_takes_the_instance_from_under_a_walk(
    asio::io_context& io, const std::shared_ptr<const Backend>& store,
    const std::string& prefix = "poll") {
  const korvel_core::SignedDuration ttl{60, 0};
  for (const PollCase& c : poll_cases()) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(c.name) + "-" + prefix;
    const std::shared_ptr<const WC> root = c.build();
    const std::string first(root->first_task_id());
    auto before = std::make_shared<std::vector<Call>>();
    if (c.run_parks) {
      auto parked =
          run_on(io, run_block(id, "hash", first, Bytes("in"), root, recording(before), store));
      ASSERT_TRUE(parked) << parked.error().message();
      ASSERT_EQ(describe(parked).rfind("waiting", 0), 0u) << describe(parked);
    } else {
      std::vector<std::pair<std::string, std::string>> results;
      for (const std::string& node : c.stored) results.push_back({node, node});
      ASSERT_TRUE(run_on(io, store->save_snapshot(at_first_node(id, first, results))));
    }

    auto offered = std::make_shared<std::vector<std::string>>();
    auto calls = std::make_shared<std::vector<Call>>();
    auto executor = std::make_shared<const TaskExecutorFn>(
        [store, id, offered, calls](std::string task_id, Bytes input) {
          return poll_then_run(store, id, offered, calls, std::move(task_id), std::move(input));
        });
    const auto resumed = run_on(
        io, resume_block(id, "hash", root, executor, store,
                         WalkClaimSettings{store, "walk-under-test", ttl, nullptr}));

    EXPECT_EQ(*offered, std::vector<std::string>{}) << "a worker's poll took the instance";
    std::vector<std::string> ran;
    for (const Call& call : *calls) ran.push_back(call.task_id);
    EXPECT_EQ(ran, c.runs);
    expect_completed_as_answered(io, store, id, resumed);
  }
}

}  // namespace korvel_runtime::claim_windows
