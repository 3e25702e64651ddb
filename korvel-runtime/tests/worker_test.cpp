// The pooled worker against the in-memory store, with a scripted task executor and a clock that
// stands still unless a task moves it: one offered task from its claim to its settlement (a table
// of cases), then the loop that polls, runs and stops.

#include "korvel/runtime/worker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <cstdio>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/core/branch_results.hpp"
#include "korvel/core/waiting.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/persistence/forwarding.hpp"
#include "test_support.hpp"
#include "walk_support.hpp"
#include "korvel/runtime/claim_keeper.hpp"
#include "worker/worker_internal.hpp"

namespace korvel_runtime::walk_testing {
namespace {

using korvel_core::AvailableTask;
using korvel_core::TaskRetryState;

constexpr const char* kWorker = "w1";

std::string text(const RuntimeResult<WorkflowStatus>& r) {
  return r ? describe(*r) : "error: " + r.error().message();
}

// One offer, with a claim keeper of its own, as the loop makes one.
asio::awaitable<RuntimeResult<WorkflowStatus>> offer_owned(PooledWorker worker,
                                                           ExternalWorkflow workflow,
                                                           SharedTaskExecutor executor,
                                                           AvailableTask task) {
  const worker_detail::ClaimKeeper keeper(worker);
  auto done =
      co_await worker_detail::execute_external_task(worker, keeper, workflow, executor, task);
  co_return done;
}

struct WorkerHarness : Harness {
  std::shared_ptr<const WC> definition;
  std::optional<Duration> claim_ttl = secs(300);

  // Stores a fresh instance of `def` at its first node, as a durable run prepares one.
  void start(std::shared_ptr<const WC> def) {
    definition = std::move(def);
    auto prepared = drive(prepare_run(instance_id, kHash, std::string(definition->first_task_id()),
                                      Bytes("in"), *memory));
    ASSERT_TRUE(prepared.has_value());
  }
  PooledWorker worker() const {
    return *PooledWorker::create(kWorker, store, WorkerSettings{claim_ttl, millis(1), 1},
                                 share_claim_store(store));
  }
  // Offers `task_id`, or the node at which the stored instance stands, as a poll would.
  RuntimeResult<WorkflowStatus> offer(std::optional<std::string> task_id = std::nullopt) {
    const WorkflowSnapshot s = stored();
    const std::string id = task_id ? *task_id : korvel_core::current_node_id(s).value_or("?");
    AvailableTask task = korvel_core::build_available_task(s, id).value_or(
        AvailableTask{instance_id, id, kHash, Bytes("in")});
    return drive(offer_owned(worker(), ExternalWorkflow{definition}, executor, std::move(task)));
  }
  // Whether some worker holds a live claim on `task_id` (probed by claiming it).
  bool claimed(const std::string& task_id) const {
    auto probe = drive(memory->claim_task(instance_id, task_id, "probe", std::nullopt));
    if (!probe || !*probe) return true;
    (void)drive(memory->release_task_claim(instance_id, task_id, "probe"));
    return false;
  }
  // Replaces the stored instance, as another process could.
  void change_stored(const std::function<void(WorkflowSnapshot&)>& change) {
    WorkflowSnapshot s = stored();
    change(s);
    ASSERT_TRUE(drive(memory->save_snapshot(s)).has_value());
  }
  const WorkflowSnapshotState::InProgress& in_progress() {
    held = stored();
    return std::get<WorkflowSnapshotState::InProgress>(held.state.kind);
  }
  std::string state_name() const { return std::string(stored().state.name()); }
  std::string final_output() const {
    const auto s = stored();
    const auto* done = std::get_if<WorkflowSnapshotState::Completed>(&s.state.kind);
    return done ? std::string(done->final_output.view()) : "<not completed>";
  }
  std::string failure() const {
    const auto s = stored();
    const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&s.state.kind);
    return failed ? failed->error : "<not failed>";
  }

  WorkflowSnapshot held;
};

ExecutionPosition at_task(std::string id) {
  return ExecutionPosition{ExecutionPosition::AtTask{std::move(id)}};
}

struct OfferCase {
  std::string name;
  std::function<Node()> definition;
  std::function<void(WorkerHarness&)> setup;
  std::optional<std::string> offered;  // default: where the instance stands
  std::string outcome;                 // the status, or "error: <text>"
  std::vector<std::string> calls;
  std::function<void(WorkerHarness&)> check;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class OfferTable : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferTable, SettlesAsExpected) {
  const OfferCase& c = GetParam();
  WorkerHarness h;
  h.start(shared(c.definition()));
  if (c.setup) c.setup(h);
  EXPECT_EQ(text(h.offer(c.offered)), c.outcome);
  EXPECT_EQ(h.call_ids(), c.calls);
  if (c.check) c.check(h);
}

const Instant kHourLater = kStart.plus(secs(3600));

// The offer of task "a", which a fork follows: "a" is stored with the instance standing at the
// fork (named by its first branch's first task, "x"), before any branch runs; the fork is offered
// on its own next.
void run_the_task_before_the_fork(WorkerHarness& h) {
  ASSERT_EQ(text(h.offer()), "InProgress");
  EXPECT_EQ(h.in_progress().position, at_task("x"));
  EXPECT_EQ(h.stored_results().at("a"), "a(in)");
  EXPECT_FALSE(h.claimed("a"));
}

// The check of an offer of `id` that the worker leaves to a durable resume: nothing written, the
// stored instance as the setup held it (`held`), and no claim left on `id`.
std::function<void(WorkerHarness&)> left_untouched(std::string id) {
  return [id = std::move(id)](WorkerHarness& h) {
    EXPECT_EQ(h.store->writes(), 0);
    EXPECT_EQ(h.stored(), h.held);
    EXPECT_FALSE(h.claimed(id));
  };
}

// Another process cancels, pauses or moves the instance on while its task runs.
void cancel_stored(WorkerHarness& h) {
  h.change_stored([](WorkflowSnapshot& s) { s.mark_cancelled("elsewhere", "ops", std::nullopt); });
}

INSTANTIATE_TEST_SUITE_P(
    Worker, OfferTable,
    ::testing::Values(
        // ---- the task and its claim
        OfferCase{"ChainMovesToTheNextTask",
                  [] { return task("a", task("b")); },
                  nullptr,
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("b"));
                    EXPECT_EQ(h.stored_results().at("a"), "a(in)");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"LastTaskCompletesWithItsOutput",
                  [] { return task("a"); },
                  nullptr,
                  {},
                  "Completed",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.final_output(), "a(in)"); }},
        // An offered id that the definition lacks fails the instance, but only once the claim
        // shows the instance standing there: it could never go on, and would be offered at
        // every poll.
        OfferCase{"UnknownTaskWhereTheInstanceDoesNotStandChangesNothing",
                  [] { return task("a"); },
                  nullptr,
                  "x",
                  "InProgress",
                  {},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("a"));
                    EXPECT_EQ(h.store->writes(), 0);
                    EXPECT_FALSE(h.claimed("x"));
                  }},
        OfferCase{"UnknownTaskWhereTheInstanceStandsFailsIt",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) { s.update_position(at_task("x")); });
                  },
                  {},
                  "error: Task 'x' not found in registry",
                  {},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.failure(), "Task 'x' not found in registry");
                    EXPECT_FALSE(h.claimed("x"));
                  }},
        // ---- an instance left at a task whose result is stored (its runner stopped, or was
        // paused, before moving it on): carried on from that result, nothing run again
        OfferCase{"StoredResultMovesTheInstanceOnWithoutRunning",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) { s.mark_task_completed("a", Bytes("old")); });
                  },
                  {},
                  "InProgress",
                  {},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("b"));
                    EXPECT_EQ(h.stored_results().at("a"), "old");
                    EXPECT_FALSE(h.claimed("a"));
                    EXPECT_EQ(text(h.offer()), "Completed");
                    EXPECT_EQ(h.final_output(), "b(old)");
                  }},
        OfferCase{"StoredResultOfTheLastTaskCompletes",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) { s.mark_task_completed("a", Bytes("old")); });
                  },
                  {},
                  "Completed",
                  {},
                  [](WorkerHarness& h) { EXPECT_EQ(h.final_output(), "old"); }},
        // A newer run of the id starts while the task runs, standing where the claim found the
        // older run (that task, no results): the outcome of the older run is dropped, not written
        // over the newer one.
        OfferCase{"ANewerRunStartedWhileTheTaskRunsIsLeftAlone",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) {
                    h.script("a").during = [&h] {
                      ASSERT_TRUE(drive(prepare_run(h.instance_id, kHash, "a", Bytes("new"),
                                                    *h.memory)));
                    };
                  },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("a"));
                    EXPECT_TRUE(h.stored_results().empty());
                    EXPECT_EQ(std::string(h.stored().initial_input->view()), "new");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        // A pause that comes while the last task runs keeps the result; once lifted, the
        // instance stands at a finished task, and the next worker completes it.
        OfferCase{"PausedAfterTheLastTaskCompletesOnceUnpaused",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.script("a").request = SignalKind::Pause; },
                  {},
                  "Paused('during a', 'tester')",
                  {"a"},
                  [](WorkerHarness& h) {
                    ASSERT_TRUE(drive(h.memory->unpause(h.instance_id)).has_value());
                    EXPECT_EQ(h.stored_results().at("a"), "a(in)");
                    EXPECT_EQ(text(h.offer()), "Completed");
                    EXPECT_EQ(h.call_ids(), std::vector<std::string>{"a"});
                    EXPECT_EQ(h.final_output(), "a(in)");
                  }},
        // A durable walk stopped inside a fork: the fork's position names its first branch's
        // first task, which has its result. The branches run on from the fork's own input (the
        // last output is a branch's), and what they stored is not run again.
        OfferCase{"ForkStoppedMidwayRunsOnlyWhatItsBranchesLack",
                  [] { return task("a", fork("f", nodes(task("x"), task("y")), task("j"))); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) {
                      s.mark_task_completed("a", Bytes("a(in)"));
                      s.mark_task_completed("x", Bytes("x(a(in))"));
                      s.update_position(at_task("x"));
                    });
                  },
                  {},
                  "InProgress",
                  {"y"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.state->calls.at(0).input, "a(in)");
                    EXPECT_EQ(h.in_progress().position, at_task("j"));
                  }},
        // The fork's input cannot be replayed (the task before it has no stored result): any
        // other input would run the branches wrongly, so the offer is dropped.
        OfferCase{"ForkWhoseInputCannotBeReplayedRunsNothing",
                  [] { return task("a", fork("f", nodes(task("x"), task("y")), task("j"))); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) {
                      s.mark_task_completed("x", Bytes("x(a(in))"));
                      s.update_position(at_task("x"));
                    });
                    h.held = h.stored();
                  },
                  {},
                  "InProgress",
                  {},
                  left_untouched("x")},
        // A durable walk stopped while its join ran (an interrupted attempt stores nothing)
        // leaves the instance at the join. A worker runs the join on the branch results, joined
        // in the definition's order, and carries the instance on.
        OfferCase{"JoinLeftByAWalkRunsOnTheJoinedBranchResults",
                  [] { return task("a", fork("f", nodes(task("y"), task("x")), task("j"))); },
                  [](WorkerHarness& h) {
                    h.script("j").fail_times = 1;
                    h.script("j").interrupts = true;
                    ASSERT_TRUE(h.run(h.definition).error().is_interruption());
                    const auto* join =
                        std::get_if<ExecutionPosition::AtJoin>(&h.in_progress().position.kind);
                    ASSERT_TRUE(join != nullptr && join->join_id == "j");
                    h.script("j") = Script{};
                    h.forget_calls();
                  },
                  {},
                  "Completed",
                  {"j"},
                  [](WorkerHarness& h) {
                    const std::string join_input = korvel_core::encode_join_input(
                        {{"y", Bytes("y(a(in))")}, {"x", Bytes("x(a(in))")}});
                    EXPECT_EQ(h.state->calls.at(0).input, join_input);
                    EXPECT_EQ(h.final_output(), "j(" + join_input + ")");
                    EXPECT_FALSE(h.claimed("j"));
                  }},
        OfferCase{"LiveClaimRunsNothing",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    ASSERT_TRUE(*drive(h.memory->claim_task(h.instance_id, "a", "w2", {})));
                  },
                  {},
                  "InProgress",
                  {},
                  [](WorkerHarness& h) { EXPECT_TRUE(h.claimed("a")); }},
        OfferCase{
            "PendingCancelWinsOverPauseAndTheTaskDoesNotRun",
            [] { return task("a"); },
            [](WorkerHarness& h) {
              h.request(SignalKind::Pause, "hold");
              h.request(SignalKind::Cancel, "stop");
            },
            {},
            "Cancelled('stop', 'ops')",
            {},
            [](WorkerHarness& h) {
              const auto s = h.stored();
              EXPECT_EQ(
                  std::get<WorkflowSnapshotState::Cancelled>(s.state.kind).interrupted_at_task,
                  "a");
              EXPECT_TRUE(h.pending(SignalKind::Pause));
              EXPECT_FALSE(h.claimed("a"));
            }},
        // The load that reads back an applied request's details fails: the status comes all
        // the same, without them, and the claim is released.
        OfferCase{"AppliedCancelNotReadBackStillStopsTheTask",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.request(SignalKind::Cancel, "stop");
                    h.store->fail_load_number(2);  // the first is the read after the claim
                  },
                  {},
                  "Cancelled(none, none)",
                  {},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.state_name(), "Cancelled");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"AppliedPauseNotReadBackAfterTheTaskIsStillAStatus",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) {
                    h.script("a").request = SignalKind::Pause;
                    h.store->fail_load_number(2);
                  },
                  {},
                  "Paused(none, none)",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.state_name(), "Paused");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"PendingPauseStopsBeforeTheTask",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.request(SignalKind::Pause, "hold"); },
                  {},
                  "Paused('hold', 'ops')",
                  {},
                  nullptr},
        OfferCase{"CancelRequestedWhileRunningIsAppliedAfterTheSave",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) { h.script("a").request = SignalKind::Cancel; },
                  {},
                  "Cancelled('during a', 'tester')",
                  {"a"},
                  [](WorkerHarness& h) {
                    const auto s = h.stored();
                    EXPECT_EQ(std::get<WorkflowSnapshotState::Cancelled>(s.state.kind)
                                  .completed_tasks.count("a"),
                              1u);
                  }},

        // ---- failures, retries, timeouts
        OfferCase{"FailureWithRetriesLeftSchedulesARetry",
                  [] { return task("a", nullptr, with_retries(2)); },
                  [](WorkerHarness& h) { h.script("a").always_fail = true; },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    const auto s = h.stored();
                    const TaskRetryState& retry = s.task_retries.at("a");
                    EXPECT_EQ(retry.attempts, 1u);
                    EXPECT_EQ(retry.last_error, "boom a");
                    EXPECT_EQ(retry.last_failed_worker, kWorker);
                    EXPECT_FALSE(s.task_deadline.has_value());
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"RetryBoundComesFromTheStoredRecordsPolicy",
                  [] { return task("a", nullptr, with_retries(5)); },
                  [](WorkerHarness& h) {
                    h.script("a").always_fail = true;
                    h.change_stored([](auto& s) {
                      s.task_retries["a"] = TaskRetryState{1, retries(1), "x", "w2", kStart};
                    });
                  },
                  {},
                  "error: boom a",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.failure(), "boom a"); }},
        OfferCase{"FailureWithoutAPolicyFailsTheInstance",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.script("a").always_fail = true; },
                  {},
                  "error: boom a",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.failure(), "boom a");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"PanicRecordsItsBareMessageForARetry",
                  [] { return task("a", nullptr, with_retries(1)); },
                  [](WorkerHarness& h) { h.script("a").throw_text = "kaput"; },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.stored().task_retries.at("a").last_error, "kaput");
                  }},
        OfferCase{"PanicWithoutRetryFailsWithThePanicText",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.script("a").throw_text = "kaput"; },
                  {},
                  "error: Task panicked: kaput",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.failure(), "Task panicked: kaput"); }},
        OfferCase{"DeadlineCheckEndsATaskPastItsDeadline",
                  [] { return task("a", nullptr, with_timeout(secs(1))); },
                  [](WorkerHarness& h) {
                    h.claim_ttl = millis(20);
                    h.script("a").advance_clock = secs(2);
                    h.script("a").hang = true;
                  },
                  {},
                  "error: Task 'a' timed out after 1s",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.failure(), "Task 'a' timed out after 1s"); }},
        OfferCase{"KeeperExtendsTheClaimWhileTheTaskSuspends",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.claim_ttl = millis(20);
                    h.script("a").run_for = std::chrono::milliseconds(100);
                  },
                  {},
                  "Completed",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_GT(h.store->extensions(), 0); }},
        OfferCase{"DeadlineSaveFailureStillRunsTheTask",
                  [] { return task("a", nullptr, with_timeout(secs(60))); },
                  [](WorkerHarness& h) { h.store->fail_write_number(1); },
                  {},
                  "Completed",
                  {"a"},
                  nullptr},
        // The worker stops: the task it could not run is left for another worker at once.
        OfferCase{"ExecutorGoneReleasesTheTaskUnsettled",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.script("a").executor_gone = true; },
                  {},
                  "error: gone",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("a"));
                    EXPECT_TRUE(h.stored_results().empty());
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        // A claim written but not read back is given up at once, not left to keep the
        // instance from every worker for a lifetime.
        OfferCase{"ClaimNotReadBackIsReleased",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.store->fail_claim_read_backs(); },
                  {},
                  "error: Backend error: injected failure",
                  {},
                  [](WorkerHarness& h) { EXPECT_FALSE(h.claimed("a")); }},
        OfferCase{"SuccessSaveFailureLeavesTheClaimToLapse",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.store->fail_write_number(1); },
                  {},
                  "error: Backend error: injected failure",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_TRUE(h.stored_results().empty());
                    EXPECT_TRUE(h.claimed("a"));
                  }},
        OfferCase{"ReleaseFailureAfterTheSaveSkipsTheRequestChecks",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) { h.store->fail_releases(); },
                  {},
                  "error: Backend error: injected failure",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("b"));
                    EXPECT_EQ(h.store->checks(), (std::vector<std::string>{"cancel@a", "pause"}));
                  }},
        // Without a waiting request the result and the completion are one write: there is no
        // moment at which the instance stands finished but not completed.
        OfferCase{"LastTaskCompletesInOneWrite",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.store->fail_write_number(2); },
                  {},
                  "Completed",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.store->writes(), 1);
                    EXPECT_EQ(h.final_output(), "a(in)");
                    EXPECT_FALSE(h.claimed("a"));
                  }},

        // ---- an instance that changes under the worker is never overwritten
        OfferCase{"InstanceCancelledBeforeTheClaimIsNotRun",
                  [] { return task("a"); },
                  [](WorkerHarness& h) { h.store->before_claim = [&h] { cancel_stored(h); }; },
                  {},
                  "InProgress",
                  {},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.state_name(), "Cancelled");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"InstanceStartedAgainFromAnotherDefinitionIsNotRun",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.store->before_claim = [&h] {
                      h.change_stored([](auto& s) { s.definition_hash = "other"; });
                    };
                  },
                  {},
                  "InProgress",
                  {},
                  nullptr},
        OfferCase{"LateSuccessDoesNotOverwriteACancel",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) { h.script("a").during = [&h] { cancel_stored(h); }; },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.state_name(), "Cancelled");
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"LateSuccessDoesNotOverwriteAWorkerThatMovedOn",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) {
                    h.script("a").during = [&h] {
                      h.change_stored([](auto& s) {
                        s.mark_task_completed("a", Bytes("theirs"));
                        s.update_position(at_task("b"));
                      });
                    };
                  },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.stored_results().at("a"), "theirs"); }},
        OfferCase{"LateFailureDoesNotOverwriteAPause",
                  [] { return task("a"); },
                  [](WorkerHarness& h) {
                    h.script("a").always_fail = true;
                    h.script("a").during = [&h] {
                      h.change_stored([](auto& s) { s.mark_paused({"elsewhere", "ops", kStart}); });
                    };
                  },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.state_name(), "Paused"); }},

        // ---- delays and signal waits reached by a worker
        OfferCase{"DelayAfterATaskParksWithItsInput",
                  [] { return task("a", delay("d", secs(3600), task("b"))); },
                  nullptr,
                  {},
                  "Waiting(d, 2026-01-01T01:00:00Z)",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position,
                              (ExecutionPosition{
                                  ExecutionPosition::AtDelay{"d", kStart, kHourLater, "b"}}));
                    EXPECT_EQ(h.stored_results().at("d"), "a(in)");
                  }},
        OfferCase{"OfferedDelayParks",
                  [] { return delay("d", secs(3600), task("b")); },
                  nullptr,
                  {},
                  "Waiting(d, 2026-01-01T01:00:00Z)",
                  {},
                  [](WorkerHarness& h) { EXPECT_EQ(h.stored_results().at("d"), "in"); }},
        OfferCase{"SignalWaitTakesABufferedEvent",
                  [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                  [](WorkerHarness& h) { h.send("go", "yes"); },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("b"));
                    EXPECT_EQ(h.stored_results().at("s"), "yes");
                    EXPECT_EQ(h.take("go"), std::nullopt);
                  }},
        // The event is taken in the same store step that saves the instance past the wait, so
        // the worker stops there: whoever takes up the next node goes on from what is stored.
        OfferCase{"EventTakenStoresTheInstancePastTheWaitAndStops",
                  [] {
                    return task("a",
                                signal("s", "go", std::nullopt, delay("d", secs(3600), task("b"))));
                  },
                  [](WorkerHarness& h) { h.send("go", "yes"); },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position, at_task("d"));
                    EXPECT_EQ(h.stored_results().at("s"), "yes");
                    EXPECT_EQ(h.take("go"), std::nullopt);
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"EventTakenAtTheLastNodeCompletes",
                  [] { return task("a", signal("s", "go", std::nullopt)); },
                  [](WorkerHarness& h) { h.send("go", "yes"); },
                  {},
                  "Completed",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.final_output(), "yes");
                    EXPECT_EQ(h.take("go"), std::nullopt);
                    EXPECT_FALSE(h.claimed("a"));
                  }},
        OfferCase{"SignalWaitWithoutEventParks",
                  [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                  nullptr,
                  {},
                  "AwaitingSignal(s, go, none)",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.in_progress().position,
                              (ExecutionPosition{
                                  ExecutionPosition::AtSignal{"s", "go", std::nullopt, "b"}}));
                  }},
        OfferCase{"EventTakenButNotStoredIsBufferedAgain",
                  [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                  [](WorkerHarness& h) {
                    h.send("go", "yes");
                    h.store->fail_write_number(1);
                  },
                  {},
                  "error: Backend error: injected failure",
                  {"a"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.take("go"), "yes"); }},

        // ---- forks reached by a worker
        OfferCase{
            "ForkRunsItsBranchesAndItsJoinTakesTheirResults",
            [] { return task("a", fork("f", nodes(task("x"), task("y", task("y2"))), task("j"))); },
            run_the_task_before_the_fork,
            {},
            "InProgress",
            {"a", "x", "y", "y2"},
            [](WorkerHarness& h) {
              EXPECT_EQ(h.in_progress().position, at_task("j"));
              EXPECT_EQ(text(h.offer()), "Completed");
              const std::string join_input = korvel_core::encode_join_input(
                  {{"x", Bytes("x(a(in))")}, {"y", Bytes("y2(y(a(in)))")}});
              EXPECT_EQ(h.state->calls.back().input, join_input);
              EXPECT_EQ(h.final_output(), "j(" + join_input + ")");
            }},
        OfferCase{"ForkIsOfferedByItsFirstBranchsFirstTask",
                  [] { return fork("f", nodes(task("x"), task("y")), task("j")); },
                  nullptr,
                  "x",
                  "InProgress",
                  {"x", "y"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.in_progress().position, at_task("j")); }},
        OfferCase{"ForkWithoutJoinCompletesWithItsLastBranch",
                  [] { return task("a", fork("f", nodes(task("x"), task("y")))); },
                  run_the_task_before_the_fork,
                  {},
                  "Completed",
                  {"a", "x", "y"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.final_output(), "y(a(in))"); }},
        // Results are kept by id: a worker takes an instance up where a durable walk would stand
        // (the first node without a stored result), whichever node of a repeated id its position
        // names. The branch "c" counts as finished with the first "c"'s result, as in a walk.
        OfferCase{"ATaskIdBeforeAForkAndInABranchRunsTheForkOnce",
                  [] { return task("c", fork("f", nodes(task("c"), task("y")), task("j"))); },
                  nullptr,
                  {},
                  "InProgress",
                  {"c"},
                  [](WorkerHarness& h) {
                    ASSERT_EQ(h.in_progress().position, at_task("c"));
                    EXPECT_EQ(text(h.offer()), "InProgress");
                    EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"c", "y"}));
                    ASSERT_EQ(h.in_progress().position, at_task("j"));
                    EXPECT_EQ(text(h.offer()), "Completed");
                    const std::string join_input = korvel_core::encode_join_input(
                        {{"c", Bytes("c(in)")}, {"y", Bytes("y(c(in))")}});
                    EXPECT_EQ(h.final_output(), "j(" + join_input + ")");
                  }},
        // A fork keeps its branches' results only, as a walk's does; the join's input is replayed
        // from them. The "x" after the join is passed with the branch's stored result.
        OfferCase{"ATaskIdInABranchAndAfterTheJoinEndsWithTheStoredResult",
                  [] { return fork("f", nodes(task("x"), task("y")), task("j", task("x"))); },
                  nullptr,
                  "x",
                  "InProgress",
                  {"x", "y"},
                  [](WorkerHarness& h) {
                    ASSERT_EQ(h.in_progress().position, at_task("j"));
                    EXPECT_EQ(h.stored_results().count("f"), 0u);
                    EXPECT_EQ(text(h.offer()), "InProgress");
                    ASSERT_EQ(h.in_progress().position, at_task("x"));
                    EXPECT_EQ(text(h.offer()), "Completed");
                    EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"x", "y", "j"}));
                    EXPECT_EQ(h.final_output(), "x(in)");
                  }},
        // A position that names neither the node a walk would stand at nor one it passes: the
        // worker cannot tell where the instance stands, and leaves it to a durable resume.
        OfferCase{"APositionAheadOfTheStoredResultsIsLeftUntouched",
                  [] { return task("a", task("b")); },
                  [](WorkerHarness& h) {
                    h.change_stored([](auto& s) { s.update_position(at_task("b")); });
                    h.held = h.stored();
                  },
                  {},
                  "InProgress",
                  {},
                  left_untouched("b")},
        OfferCase{"ForkWithAWaitingBranchParksAtTheFork",
                  [] {
                    return task("a",
                                fork("f", nodes(task("x"), delay("d", secs(3600))), task("j")));
                  },
                  run_the_task_before_the_fork,
                  {},
                  "Waiting(f, 2026-01-01T01:00:00Z)",
                  {"a", "x"},
                  [](WorkerHarness& h) {
                    EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtFork>(
                        h.in_progress().position.kind));
                    EXPECT_EQ(h.stored_results().at("x"), "x(a(in))");
                  }},
        // A worker's branch takes no event (its use would be a node result, and the fork is a
        // worker's): the fork parks with the event still buffered, for a durable resume to take in
        // one step with its use.
        OfferCase{"ForkWhoseBranchSignalIsBufferedParksAndKeepsTheEvent",
                  [] {
                    return task(
                        "a", fork("f", nodes(task("x"), signal("s", "go", std::nullopt, task("y"))),
                                  task("j")));
                  },
                  [](WorkerHarness& h) {
                    h.send("go", "yes");
                    run_the_task_before_the_fork(h);
                  },
                  {},
                  "AwaitingSignal(s, go, none)",
                  {"a", "x"},
                  [](WorkerHarness& h) {
                    EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtFork>(
                        h.in_progress().position.kind));
                    EXPECT_EQ(h.take("go"), "yes");
                  }},
        // An attempt stopped by what stops a program is a task failure on a worker, in a branch
        // as at top level: the task's policy retries it.
        OfferCase{"InterruptedAttemptIsRetried",
                  [] { return task("a", nullptr, with_retries(1)); },
                  [](WorkerHarness& h) {
                    h.script("a").fail_times = 1;
                    h.script("a").interrupts = true;
                  },
                  {},
                  "InProgress",
                  {"a"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.stored().task_retries.at("a").last_error, "boom a");
                  }},
        OfferCase{"InterruptedBranchAttemptIsRetried",
                  [] { return task("a", fork("f", nodes(task("x", nullptr, with_retries(1))))); },
                  [](WorkerHarness& h) {
                    h.script("x").fail_times = 1;
                    h.script("x").interrupts = true;
                    run_the_task_before_the_fork(h);
                  },
                  {},
                  "Completed",
                  {"a", "x", "x"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.final_output(), "x(a(in))"); }},
        OfferCase{"FailedBranchFailsTheInstance",
                  [] { return task("a", fork("f", nodes(task("x"), task("y")), task("j"))); },
                  [](WorkerHarness& h) {
                    h.script("y").always_fail = true;
                    run_the_task_before_the_fork(h);
                  },
                  {},
                  "error: boom y",
                  {"a", "x", "y"},
                  [](WorkerHarness& h) { EXPECT_EQ(h.failure(), "boom y"); }},
        // Each branch's result is stored as it finishes: a fork whose later write fails keeps what
        // its branches finished, and whoever takes the fork up next runs only the rest.
        OfferCase{"ForkKeepsWhatItsBranchesStored",
                  [] { return task("a", fork("f", nodes(task("x"), task("y")), task("j"))); },
                  [](WorkerHarness& h) {
                    run_the_task_before_the_fork(h);
                    h.store->fail_write_number(2);  // writes: x's result, y's result
                  },
                  {},
                  "error: Backend error: injected failure",
                  {"a", "x", "y"},
                  [](WorkerHarness& h) {
                    EXPECT_EQ(h.stored_results().at("x"), "x(a(in))");
                    EXPECT_EQ(h.stored_results().count("y"), 0u);
                    EXPECT_EQ(h.in_progress().position, at_task("x"));
                    h.forget_calls();
                    h.store->allow_writes(std::nullopt);
                    ASSERT_TRUE(drive(h.memory->release_task_claim(h.instance_id, "x", kWorker)));
                    EXPECT_EQ(text(h.offer()), "InProgress");
                    EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"y"}));
                    EXPECT_EQ(h.in_progress().position, at_task("j"));
                  }}));

// Another walk of the instance (a durable resume) overtakes a worker's fork: right after the
// worker's branch recorded the delay's input, that walk parks the fork as the worker is about to.
// The worker's own parking write is refused, the instance having moved on under it, while its copy
// now stands where the other walk left the instance, so a failure written from there would land.
// The worker stops with what the other walk stored instead, and releases its claim.
TEST(WorkerFork, OvertakenByAnotherWalkStopsWithWhatThatWalkStored) {
  class AfterDelayRecorded final : public korvel_persistence::ForwardingBackend {
   public:
    AfterDelayRecorded(std::shared_ptr<const korvel_persistence::Backend> held,
                       std::function<void()> then)
        : held_(std::move(held)), then_(std::move(then)) {}
    asio::awaitable<BackendResult<bool>> save_task_result(
        const std::string& id, const std::string& task_id, Bytes output,
        const korvel_persistence::WhereLeft* c = nullptr) const override {
      auto written =
          co_await ForwardingBackend::save_task_result(id, task_id, std::move(output), c);
      if (written && *written && task_id == "d" && then_) std::exchange(then_, nullptr)();
      co_return written;
    }

   private:
    const korvel_persistence::Backend& target() const override { return *held_; }
    std::shared_ptr<const korvel_persistence::Backend> held_;
    mutable std::function<void()> then_;
  };

  WorkerHarness h;
  h.start(shared(task("a", fork("f", nodes(task("x"), delay("d", secs(3600))), task("j")))));
  run_the_task_before_the_fork(h);
  auto store = std::make_shared<const AfterDelayRecorded>(h.store, [&h] {
    h.change_stored([](WorkflowSnapshot& s) {
      s.update_position(ExecutionPosition{ExecutionPosition::AtFork{"f", {}, kHourLater}});
    });
  });
  auto worker = *PooledWorker::create(kWorker, store, WorkerSettings{h.claim_ttl, millis(1), 1},
                                      share_claim_store(store));
  AvailableTask offered = korvel_core::build_available_task(h.stored(), "x").value();

  auto outcome = drive(offer_owned(worker, ExternalWorkflow{h.definition}, h.executor, offered));
  EXPECT_EQ(text(outcome), "InProgress");
  ASSERT_EQ(h.state_name(), "InProgress") << "the worker failed the instance: " << h.failure();
  EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtFork>(h.in_progress().position.kind));
  EXPECT_EQ(h.stored_results().at("d"), "a(in)");
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"a", "x"}));
  EXPECT_FALSE(h.claimed("x"));
}

// ---------------------------------------------------------------------------------------------
// A task that blocks the worker's runtime thread and never suspends (a Python task holds it for
// its whole call) for several claim lifetimes: the claim keeper, on a thread of its own, extends
// the claim meanwhile, so a second worker cannot claim the task at the expiry it was granted with.
// Each extension moves the expiry to one lifetime past now, at the store's precision (not a
// lifetime past the previous expiry, rounded up to a second, which would run ahead by about as
// long as the task has run): one lifetime past now it has lapsed. Extensions that fail (here by
// throwing) for longer than the claim's remaining life, as in an outage of the store, are tried
// again until one succeeds, and that one brings the expiry to a lifetime past now as well.
TEST(WorkerClaim, IsKeptWhileATaskBlocksTheWorkersThread) {
  using std::chrono::steady_clock;
  const struct {
    const char* name;
    Duration lifetime;
    int throwing;  // extensions that fail first
  } cases[] = {
      {"short", millis(100), 0},
      {"short, failing past the claim's life", millis(100), 6},
      {"long, not whole seconds", millis(1100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    // The harness's clock stands at kStart, where the claim is granted, while the keeper counts
    // on the steady clock: as the store sees it, now is kStart plus the time since the offer.
    h.claim_ttl = c.lifetime;
    h.store->throw_extensions(c.throwing);
    h.start(shared(task("a")));
    const Instant granted_expiry = kStart.plus(c.lifetime);
    int extended = 0;
    std::optional<bool> live_at_granted_expiry;
    std::optional<bool> live_a_lifetime_past_now;
    steady_clock::time_point offered;
    h.script("a").during = [&] {
      // Only turns a hang into a failure.
      const auto limit = steady_clock::now() + std::chrono::seconds(20);
      while (h.store->extensions() < 3 + c.throwing && steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      extended = h.store->extensions();
      // No extension applies past this point: the probes below see a standing expiry.
      h.store->throw_extensions(1'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto since_offer = std::chrono::duration_cast<std::chrono::nanoseconds>(
          steady_clock::now() - offered);
      const auto claim_at = [&](Instant at) {
        h.clock->set(at);
        auto taken = drive(h.memory->claim_task(h.instance_id, "a", "w2", std::nullopt));
        return taken && taken->has_value();
      };
      live_at_granted_expiry = !claim_at(granted_expiry);
      live_a_lifetime_past_now = !claim_at(
          granted_expiry.plus(Duration{0, 1}).plus(Duration{
              static_cast<std::uint64_t>(since_offer.count() / 1'000'000'000),
              static_cast<std::uint32_t>(since_offer.count() % 1'000'000'000)}));
      // The probe took the lapsed claim: it goes back to this worker for the settle's release.
      (void)drive(h.memory->release_task_claim(h.instance_id, "a", "w2"));
      (void)drive(h.memory->claim_task(h.instance_id, "a", kWorker, std::nullopt));
    };
    offered = steady_clock::now();
    EXPECT_EQ(text(h.offer()), "Completed");
    EXPECT_GE(extended, 3 + c.throwing) << "the keeper stopped extending the claim";
    EXPECT_EQ(live_at_granted_expiry, std::optional<bool>(true)) << "the claim was not extended";
    EXPECT_EQ(live_a_lifetime_past_now, std::optional<bool>(false))
        << "the expiry ran ahead of a lifetime past now";
    EXPECT_FALSE(h.claimed("a"));  // released once settled
  }
}

// The loop

asio::awaitable<void> join_into(WorkerHandle handle, std::optional<RuntimeResult<void>>* out) {
  auto joined = co_await handle.join();
  *out = std::move(joined);
}

// A worker spawned on a private context, with `workflows` served.
struct LoopRun {
  LoopRun(WorkerHarness& h, ExternalWorkflows workflows)
      : handle(*spawn_with_executor(io.get_executor(), h.worker(), h.executor,
                                    std::move(workflows))) {}

  // Runs the worker until `done` holds (false when it does not within `limit`).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    return testing::run_until(io, done, limit);
  }
  // Runs until the loop has ended and returns the first join's result.
  RuntimeResult<void> joined() {
    asio::co_spawn(io, join_into(handle, &result), [](std::exception_ptr) {});
    EXPECT_TRUE(run_until([this] { return result.has_value(); }));
    return result.value_or(RuntimeResult<void>{});
  }

  asio::io_context io;
  WorkerHandle handle;
  std::optional<RuntimeResult<void>> result;
};

ExternalWorkflows serving(const WorkerHarness& h) { return {{kHash, {h.definition}}}; }

// A definition with every kind of node a worker meets completes through the loop alone.
TEST(WorkerLoop, RunsAnInstanceToItsEnd) {
  WorkerHarness h;
  h.start(shared(task("a", delay("d", Duration{},
                                 fork("f", nodes(task("x"), task("y")),
                                      task("j", signal("s", "go", std::nullopt, task("z"))))))));
  h.send("go", "yes");
  h.store->fail_polls(2);  // a storage error of a poll ends no worker
  LoopRun loop(h, serving(h));
  ASSERT_TRUE(loop.run_until([&] { return h.state_name() == "Completed"; }));
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"a", "x", "y", "j", "z"}));
  EXPECT_EQ(h.final_output(), "z(yes)");
  for (const auto& filter : h.store->poll_filters()) {
    EXPECT_EQ(filter, std::vector<std::string>{kHash});  // only served definitions are asked for
  }
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
}

// An instance left standing at a task whose result is stored (by a worker or a walk that stopped
// between its two writes, or by an older version) is offered by the in-memory store's poll and
// carried on from that result.
TEST(WorkerLoop, CarriesOnAnInstanceLeftAtAFinishedTask) {
  WorkerHarness h;
  h.start(shared(task("a", task("b"))));
  h.change_stored([](WorkflowSnapshot& s) { s.mark_task_completed("a", Bytes("stored")); });
  LoopRun loop(h, serving(h));
  ASSERT_TRUE(loop.run_until([&] { return h.state_name() == "Completed"; }));
  EXPECT_EQ(h.call_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(h.final_output(), "b(stored)");
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
}

// Work posted to the worker's runtime while a task runs (a handle request from another thread)
// starts once the task returns, before the worker writes anything to settle it: a pause or a
// cancel made meanwhile reaches the store before the instance moves on.
TEST(WorkerLoop, WorkPostedWhileATaskRunsStartsBeforeTheTaskIsSettled) {
  WorkerHarness h;
  h.start(shared(task("a", task("b"))));
  LoopRun loop(h, serving(h));
  int writes_at_task_end = -1;
  std::optional<int> writes_at_start;
  h.script("a").during = [&] {
    asio::post(loop.io, [&] { writes_at_start = h.store->writes(); });
    writes_at_task_end = h.store->writes();
  };
  ASSERT_TRUE(loop.run_until([&] { return h.state_name() == "Completed"; }));
  ASSERT_TRUE(writes_at_start.has_value());
  EXPECT_EQ(*writes_at_start, writes_at_task_end)
      << "the worker settled the task before the work posted while it ran had started";
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
}

// More instances that the worker cannot place (each stands at a task ahead of its stored results)
// than any bound one worker could keep in memory, all ahead of the ready ones in the scan's order
// (filed at the same time, their ids first). Each is taken up once and left as it stands, marked in
// the store, and no poll offers it again while it stands so: a worker that asks for one task at a
// time serves the ready ones. Moved where the worker can place it, a left instance is served.
TEST(WorkerLoop, PassesOverInstancesItLeftUntilTheyChange) {
  WorkerHarness h;
  h.start(shared(task("a", task("b"))));
  auto state_of = [&](const std::string& id) {
    auto loaded = drive(h.memory->load_snapshot(id));
    return loaded ? std::string(loaded->state.name()) : loaded.error().message();
  };
  auto move_to = [&](const std::string& id, const char* task_id) {
    auto stored = drive(h.memory->load_snapshot(id));
    ASSERT_TRUE(stored.has_value());
    stored->update_position(at_task(task_id));
    ASSERT_TRUE(drive(h.memory->save_snapshot(*stored)).has_value());
  };
  constexpr int kLeft = 300;
  std::vector<std::string> left;
  for (int i = 0; i < kLeft; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "left-%03d", i);
    left.push_back(id);
    ASSERT_TRUE(drive(prepare_run(id, kHash, "a", Bytes("in"), *h.memory)).has_value());
    move_to(id, "b");
  }
  const std::vector<std::string> ready = {h.instance_id, "r1", "r2"};
  for (const std::string& id : ready) {
    if (id != h.instance_id) {
      ASSERT_TRUE(drive(prepare_run(id, kHash, "a", Bytes("in"), *h.memory)).has_value());
    }
  }

  LoopRun loop(h, serving(h));
  ASSERT_TRUE(loop.run_until([&] {
    return std::ranges::all_of(ready, [&](const auto& id) { return state_of(id) == "Completed"; });
  })) << "the instances the worker left kept it from serving the others";
  const int polls = h.store->polls();
  ASSERT_TRUE(loop.run_until([&] { return h.store->polls() > polls + 5; }));
  for (const std::string& id : left) {
    ASSERT_EQ(h.store->claims_of(id), 1) << id << " was taken up again unchanged";
    ASSERT_EQ(state_of(id), "InProgress") << id;
  }

  // Moved where the worker can place it, it is offered and served.
  move_to(left.back(), "a");
  ASSERT_TRUE(loop.run_until([&] { return state_of(left.back()) == "Completed"; }))
      << "the left instance put right was not served";
  EXPECT_EQ(state_of(left.front()), "InProgress");
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
}

// A stop sent before the first pass wins over the first tick, which is due at once; stopping
// twice, or after the end, does nothing; only the first join waits.
TEST(WorkerLoop, StopBeforeTheFirstPollAndStopsThatDoNothing) {
  WorkerHarness h;
  h.start(shared(task("a")));
  LoopRun loop(h, serving(h));
  loop.handle.shutdown();
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
  EXPECT_EQ(h.store->polls(), 0);
  EXPECT_TRUE(h.call_ids().empty());
  loop.handle.shutdown();
  loop.result.reset();
  EXPECT_TRUE(loop.joined().has_value());
}

// A stop does not wait for a poll that waits itself (for a connection, for a server that does
// not answer): the poll is cancelled at its wait, and the loop ends without running anything.
TEST(WorkerLoop, StopCutsShortAPollThatWaits) {
  WorkerHarness h;
  h.start(shared(task("a")));
  h.store->hang_polls();
  LoopRun loop(h, serving(h));
  ASSERT_TRUE(loop.run_until([&] { return h.store->polls() == 1; }));
  loop.handle.shutdown();
  EXPECT_TRUE(loop.joined().has_value());
  EXPECT_EQ(h.store->abandoned_polls(), 1);
  EXPECT_EQ(h.store->polls(), 1);
  EXPECT_TRUE(h.call_ids().empty());
}

// Only a stop ends the loop. An unretried failure and an unretried timeout (the deadline passed
// while the task suspended) each settle their instance, and the worker polls on: its join waits
// until it is shut down. A worker that serves nothing polls and runs nothing.
TEST(WorkerLoop, WhatEndsTheLoop) {
  struct Case {
    std::string name;
    std::function<void(WorkerHarness&)> setup;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"failure",
       [](WorkerHarness& h) {
         h.start(shared(task("a")));
         h.script("a").always_fail = true;
       },
       "boom a"},
      {"timeout",
       [](WorkerHarness& h) {
         h.claim_ttl = millis(20);
         h.start(shared(task("a", nullptr, with_timeout(secs(1)))));
         h.script("a").advance_clock = secs(2);
         h.script("a").hang = true;
       },
       "Task 'a' timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    c.setup(h);
    LoopRun loop(h, serving(h));
    asio::co_spawn(loop.io, join_into(loop.handle, &loop.result), [](std::exception_ptr) {});
    ASSERT_TRUE(loop.run_until([&] { return h.failure() == c.failure; }));
    const int polls = h.store->polls();
    ASSERT_TRUE(loop.run_until([&] { return h.store->polls() > polls + 2 || loop.result; }));
    EXPECT_FALSE(loop.result.has_value()) << "the loop ended without a stop";
    loop.handle.shutdown();
    ASSERT_TRUE(loop.run_until([&] { return loop.result.has_value(); }));
    EXPECT_TRUE(loop.result->has_value());
  }
  {
    WorkerHarness h;
    h.start(shared(task("a")));
    LoopRun loop(h, {});
    ASSERT_TRUE(loop.run_until([&] { return h.store->polls() > 3; }));
    EXPECT_TRUE(h.call_ids().empty());
    EXPECT_EQ(h.store->poll_filters().back(), std::vector<std::string>{});
    loop.handle.shutdown();
    EXPECT_TRUE(loop.joined().has_value());
  }
}

TEST(WorkerLoop, SettingsThatCannotDriveATimerAreRefused) {
  auto store = std::make_shared<FaultyStore>(InMemoryBackend::create());
  const ClaimStoreOpener shared_store = share_claim_store(store);
  EXPECT_EQ(PooledWorker::create("w", store, WorkerSettings{secs(1), Duration{}, 1}, shared_store)
                .error(),
            "the poll interval must be greater than zero");
  EXPECT_EQ(
      PooledWorker::create("w", store, WorkerSettings{Duration{0, 1}, secs(1), 1}, shared_store)
          .error(),
      "the claim lifetime must be at least 2 nanoseconds");
  EXPECT_EQ(PooledWorker::create("w", store, WorkerSettings{secs(1), secs(1), 1}, nullptr).error(),
            "the claim store opener is empty");
  EXPECT_TRUE(PooledWorker::create("w", store, WorkerSettings{Duration{0, 2}, Duration{0, 1}, 1},
                                   shared_store));
}

// The claim keeper opens its store when the worker is spawned, before the loop could claim
// anything, and the spawn waits for that open: a worker whose keeper has no store (on PostgreSQL,
// a session the server refuses) is not started at all, and the spawn answers the store's error.
// A wait that the spawning thread's wait handler gives up (an interrupted start) cancels the
// open and ends the keeper's thread before the spawn returns.
struct GivingUp final : korvel_core::WaitHandler {
  void run_wait(void (*wait)(void*), void* arg) override { wait(arg); }
  bool interrupted() override { return true; }
};

asio::awaitable<BackendResult<std::shared_ptr<const korvel_persistence::Backend>>> open_never(
    std::shared_ptr<std::atomic<bool>> ended) {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag = true; }
  } mark{*ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::unexpected(korvel_persistence::BackendError::backend("timer ran out"));
}

asio::awaitable<BackendResult<std::shared_ptr<const korvel_persistence::Backend>>> refuse_open() {
  co_return std::unexpected(
      korvel_persistence::BackendError::backend("too many connections for role \"r\""));
}

TEST(WorkerLoop, TheKeepersStoreIsOpenedAtTheSpawnWhichFailsWithoutIt) {
  struct Case {
    std::string name;
    std::function<ClaimStoreOpener(std::shared_ptr<const korvel_persistence::Backend>)> opener;
    std::optional<std::string> refusal;  // none: the worker starts
  };
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto counted = [opens](ClaimStoreOpener inner) -> ClaimStoreOpener {
    return [opens, inner] {
      ++*opens;
      return inner();
    };
  };
  const std::vector<Case> cases = {
      {"opened", [&](auto store) { return counted(share_claim_store(store)); }, std::nullopt},
      {"refused", [&](auto) { return counted(refuse_open); },
       "Backend error: too many connections for role \"r\""},
      {"throwing",
       [&](auto) {
         return counted([]() -> decltype(refuse_open()) {
           throw std::runtime_error("opener broke");
         });
       },
       "the claim store opener failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *opens = 0;
    WorkerHarness h;
    h.start(shared(task("a")));
    auto worker = *PooledWorker::create(kWorker, h.store, WorkerSettings{h.claim_ttl, millis(1), 1},
                                        c.opener(h.store));
    asio::io_context io;
    auto spawned = spawn_with_executor(io.get_executor(), std::move(worker), h.executor,
                                       serving(h));
    EXPECT_EQ(opens->load(), 1) << "the spawn returned before the keeper opened its store";
    if (!c.refusal) {
      ASSERT_TRUE(spawned.has_value()) << spawned.error();
      spawned->shutdown();
      continue;
    }
    ASSERT_FALSE(spawned.has_value()) << "a worker without its keeper's store was started";
    EXPECT_EQ(spawned.error(), *c.refusal);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(h.store->polls(), 0);
    EXPECT_TRUE(h.call_ids().empty());
  }

  // An open that never answers, given up: on a thread of its own, so that a spawn that never
  // returns fails here instead of holding up the suite (it is left behind then).
  struct GivenUp {
    std::shared_ptr<std::atomic<bool>> open_ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::expected<WorkerHandle, std::string>> spawned;
  };
  auto given_up = std::make_shared<GivenUp>();
  auto answer = given_up->spawned.get_future();
  std::thread([given_up] {
    std::optional<std::expected<WorkerHandle, std::string>> spawned;
    {
      WorkerHarness h;
      h.start(shared(task("a")));
      auto worker = *PooledWorker::create(
          kWorker, h.store, WorkerSettings{h.claim_ttl, millis(1), 1},
          [ended = given_up->open_ended] { return open_never(ended); });
      asio::io_context io;
      GivingUp handler;
      korvel_core::ScopedWaitHandler scope(handler);
      spawned = spawn_with_executor(io.get_executor(), std::move(worker), h.executor, serving(h));
    }
    // Answered once the harness (and the clock it installed for the process) is gone: the test,
    // and the process with it, may end as soon as it has the answer.
    given_up->spawned.set_value(std::move(*spawned));
  }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a spawn whose wait for the keeper's open was given up did not return";
  auto spawned = answer.get();
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(),
            "the worker's start was given up while its claim keeper opened its store");
  EXPECT_TRUE(given_up->open_ended->load()) << "the keeper's open was left running";
}

}  // namespace
}  // namespace korvel_runtime::walk_testing
