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
    if (claim.take) {
      ++takes_;
      if (takes_ == from_ || (every_ && takes_ > from_)) co_await other_();
    }
    co_return co_await inner_->change_walk_claim(instance_id, claim, condition);
  }

 private:
  const Backend& target() const override { return *inner_; }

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
      // The resume claims "a", whose result is stored, passes it, then claims "b".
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
        auto at_first = WorkflowSnapshot::with_initial_input(id, "hash", Bytes("in"));
        at_first.update_position(ExecutionPosition{ExecutionPosition::AtTask{first}});
        if (c.start == Case::Start::ResultStoredAtFirstTask) {
          at_first.mark_task_completed(first, Bytes(first + "(in)"));
        }
        ASSERT_TRUE(run_on(io, store->save_snapshot(at_first)));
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
    auto stored = run_on(io, store->load_snapshot(id));
    ASSERT_TRUE(stored) << stored.error().message();
    const auto* done =
        std::get_if<korvel_core::WorkflowSnapshotState::Completed>(&stored->state.kind);
    ASSERT_NE(done, nullptr) << "the instance ends " << stored->state.name();
    EXPECT_EQ(describe(resumed), "completed " + std::string(done->final_output.view()));
  }
}

}  // namespace korvel_runtime::claim_windows
