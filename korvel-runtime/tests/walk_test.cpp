// The checkpointing walk through the run block, against the in-memory store, with a scripted task
// executor and a clock that stands still unless a task moves it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "execution/fork/fork_branches.hpp"
#include "walk_support.hpp"

namespace korvel_runtime::walk_testing {
namespace {

// An instance stored under the harness's id, so that requests can be stored before a run (the
// run replaces the snapshot; pending requests stay).
void store_earlier_instance(Harness& h) {
  // Saves straight to the in-memory store, so the FaultyStore write counter and its fault settings
  // stay untouched; the "older" hash and "x" input only give the instance a stored snapshot to
  // attach requests to.
  auto saved = drive(h.memory->save_snapshot(
      WorkflowSnapshot::with_initial_input(h.instance_id, "older", Bytes("x"))));
  ASSERT_TRUE(saved.has_value());
}

// One row of the walk table, run on a fresh Harness by RunsToTheExpectedEnd.
struct WalkCase {
  std::string name;
  // A factory rather than a stored tree, because Node is a move-only unique_ptr and a case value
  // may be copied; each call builds a new tree that the test wraps with shared().
  std::function<Node()> definition;
  // Runs on the fresh harness before the walk, to script tasks, buffer events or store requests;
  // null means nothing to prepare.
  std::function<void(Harness&)> setup;
  // Compared through describe(), so a mismatch prints both statuses in readable form instead of
  // variant bytes.
  Status status;
  std::string output;  // "<none>" without output
  // The task ids in the order the executor was called, one entry per attempt, so a retried task
  // appears once per try.
  std::vector<std::string> calls;
  // Further assertions on the stored state after the run; null skips them.
  std::function<void(Harness&)> check;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTable : public ::testing::TestWithParam<WalkCase> {};

// A new Harness per case keeps the clock, store, scripts and call log from leaking between cases.
TEST_P(WalkTable, RunsToTheExpectedEnd) {
  const WalkCase& c = GetParam();
  Harness h;
  if (c.setup) c.setup(h);
  // run() starts at the root's first task with input "in" and drives run_block on a private
  // io_context until it finishes.
  auto result = h.run(shared(c.definition()));
  // An error here is a failure of the walk itself; a workflow that failed still comes back as a
  // value with a Failed status.
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(describe(result->status), describe(c.status));
  EXPECT_EQ(output_of(result), c.output);
  EXPECT_EQ(h.call_ids(), c.calls);
  if (c.check) c.check(h);
}

// The clock stands still unless a script moves it, so every one-hour delay below wakes at exactly
// the start plus 3600 seconds.
const Instant kHourLater = kStart.plus(secs(3600));

// The final lambda names each generated test after its case, so the names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Walk, WalkTable,
    ::testing::Values(
        WalkCase{"ChainCompletesAndStoresTheFinalOutput",
                 [] { return task("a", task("b", task("c"))); },
                 nullptr, completed(), "c(b(a(in)))", {"a", "b", "c"},
                 [](Harness& h) {
                   // The walk ended with a Completed state holding the last task's output, not
                   // just a Completed return value.
                   const auto s = h.stored();
                   const auto* done = std::get_if<WorkflowSnapshotState::Completed>(&s.state.kind);
                   ASSERT_NE(done, nullptr);
                   EXPECT_EQ(done->final_output.view(), "c(b(a(in)))");
                 }},
        WalkCase{"FailedAttemptsAreRetriedWithTheRecordStoredBetween",
                 [] {
                   // with_retries(2) allows two retries, so b can run three times; the delay after
                   // it parks the walk so the stored retry record can be inspected.
                   return task("a", task("b", delay("d", secs(3600), task("c")),
                                         with_retries(2)));
                 },
                 [](Harness& h) {
                   // The first two calls fail with "boom b" and the third succeeds, giving calls
                   // a, b, b, b.
                   h.script("b").fail_times = 2;
                   // Each call of b loads the stored snapshot before running, so the record
                   // between attempts can be seen.
                   h.script("b").observe = true;
                 },
                 waiting("d", kHourLater), "<none>", {"a", "b", "b", "b"},
                 [](Harness& h) {
                   // The third call saw the record of two failures; success removed it.
                   const auto& seen = h.state->calls[3].stored;
                   // Index 3 is the fourth call overall: a, then b's third attempt, which saw the
                   // record left by the two failures.
                   ASSERT_TRUE(seen.has_value());
                   ASSERT_EQ(seen->task_retries.count("b"), 1u);
                   EXPECT_EQ(seen->task_retries.at("b").attempts, 2u);
                   EXPECT_EQ(seen->task_retries.at("b").last_error, "boom b");
                   EXPECT_TRUE(h.stored().task_retries.empty());
                   EXPECT_EQ(h.stored_results().at("b"), "b(a(in))");
                 }},
        WalkCase{"RetriesUsedUpFailWithTheLastError",
                 [] { return task("a", task("b", nullptr, with_retries(2))); },
                 [](Harness& h) { h.script("b").always_fail = true; }, failed("boom b"), "<none>",
                 {"a", "b", "b", "b"},
                 [](Harness& h) {
                   // One call plus two retries, all failing, leave a Failed state carrying the
                   // error of the last attempt.
                   const auto s = h.stored();
                   const auto* f = std::get_if<WorkflowSnapshotState::Failed>(&s.state.kind);
                   ASSERT_NE(f, nullptr);
                   EXPECT_EQ(f->error, "boom b");
                 }},
        WalkCase{"NoRetryWithMaxRetriesZero",
                 [] { return task("b", nullptr, with_retries(0)); },
                 [](Harness& h) { h.script("b").always_fail = true; }, failed("boom b"), "<none>",
                 {"b"}, nullptr},
        WalkCase{"ZeroTimeoutFailsEveryAttemptWithoutACall",
                 [] {
                   // A zero timeout with two retries: the expected calls hold only a, so no
                   // attempt of b ever reaches the executor, and the message reports the zero
                   // duration.
                   return task("a", task("b", nullptr, TaskOpts{Duration{}, retries(2)}));
                 },
                 nullptr, failed("Task 'b' timed out after 0ns"), "<none>", {"a"}, nullptr},
        WalkCase{"AnExceptionFromATaskFailsTheAttempt", [] { return task("a", task("b")); },
                 [](Harness& h) { h.script("b").throw_text = "kaboom"; },
                 failed("Task panicked: kaboom"), "<none>", {"a", "b"}, nullptr},
        WalkCase{"WatchdogAbandonsATaskPastItsDeadline",
                 [] { return task("a", task("b", task("c"), with_timeout(millis(2)))); },
                 [](Harness& h) {
                   // The call moves the clock a full second past the 2 ms deadline and then hangs
                   // in real time; the watchdog must abandon it, and b's output must never be
                   // stored.
                   h.script("b").advance_clock = secs(1);
                   h.script("b").hang = true;
                 },
                 failed("Task 'b' timed out after 2ms"), "<none>", {"a", "b"},
                 [](Harness& h) { EXPECT_EQ(h.stored_results().count("b"), 0u); }},
        WalkCase{"OutputBeforeTheWatchdogTickIsKeptAfterTheDeadline",
                 [] { return task("a", task("b", nullptr, with_timeout(millis(2)))); },
                 [](Harness& h) {
                   // The clock still passes the deadline, but the yielding call completes before
                   // the watchdog's next tick, so its output is kept and the walk completes.
                   h.script("b").advance_clock = secs(1);
                   h.script("b").yield = true;
                 },
                 completed(), "b(a(in))", {"a", "b"}, nullptr},
        // The check after a task is the walk's last store call before the next node: the
        // next node's own check would ask the same at once, and is not made.
        WalkCase{"RequestsAreCheckedOnceBetweenTwoNodes",
                 [] { return task("a", task("b", delay("d", secs(3600)))); }, nullptr,
                 waiting("d", kHourLater), "<none>", {"a", "b"},
                 [](Harness& h) {
                   // Three cancel/pause pairs for the three nodes: the first names task a, which a
                   // cancel found there would interrupt; the pairs after a and after b name no
                   // task and take the place of b's and d's own checks.
                   EXPECT_EQ(h.store->checks(),
                             (std::vector<std::string>{"cancel@a", "pause", "cancel", "pause",
                                                       "cancel", "pause"}));
                 }},
        WalkCase{"CancelPendingBeforeTheFirstTask", [] { return task("a", task("b")); },
                 [](Harness& h) {
                   // Requests need a stored instance; the run then replaces the snapshot while the
                   // pending cancel survives.
                   store_earlier_instance(h);
                   h.request(SignalKind::Cancel, "stop", "ops");
                 },
                 cancelled("stop", "ops"), "<none>", {},
                 [](Harness& h) {
                   const auto s = h.stored();
                   const auto* c = std::get_if<WorkflowSnapshotState::Cancelled>(&s.state.kind);
                   ASSERT_NE(c, nullptr);
                   // The cancel was found before a ran, so no call was made and the state records
                   // a as the interrupted task.
                   EXPECT_EQ(c->interrupted_at_task, "a");
                 }},
        WalkCase{"PausePendingBeforeTheFirstTask", [] { return task("a"); },
                 [](Harness& h) {
                   store_earlier_instance(h);
                   h.request(SignalKind::Pause, "hold", "ops");
                 },
                 paused("hold", "ops"), "<none>", {}, nullptr},
        WalkCase{"CancelWinsOverPauseWhichStaysPending", [] { return task("a"); },
                 [](Harness& h) {
                   // Both requests are pending before the run; the cancel decides the outcome and
                   // the pause must still be pending afterwards.
                   store_earlier_instance(h);
                   h.request(SignalKind::Pause, "hold", "ops");
                   h.request(SignalKind::Cancel, "stop", "ops");
                 },
                 cancelled("stop", "ops"), "<none>", {},
                 [](Harness& h) { EXPECT_TRUE(h.pending(SignalKind::Pause)); }},
        WalkCase{"CancelDuringATaskKeepsItsResult", [] { return task("a", task("b")); },
                 [](Harness& h) { h.script("a").request = SignalKind::Cancel; },
                 cancelled("during a", "tester"), "<none>", {"a"},
                 [](Harness& h) {
                   // The script stores the cancel while a runs, so the walk sees it only after a
                   // finished.
                   const auto s = h.stored();
                   const auto* c = std::get_if<WorkflowSnapshotState::Cancelled>(&s.state.kind);
                   ASSERT_NE(c, nullptr);
                   // No task was interrupted, yet a's completed result stays in the cancelled
                   // state.
                   EXPECT_EQ(c->interrupted_at_task, std::nullopt);
                   ASSERT_EQ(c->completed_tasks.count("a"), 1u);
                   EXPECT_EQ(c->completed_tasks.at("a").output.view(), "a(in)");
                 }},
        WalkCase{"PauseDuringATaskStopsBeforeTheNext", [] { return task("a", task("b")); },
                 [](Harness& h) { h.script("a").request = SignalKind::Pause; },
                 paused("during a", "tester"), "<none>", {"a"},
                 [](Harness& h) {
                   // The pause stores the position at b, the next node, so a resume starts there
                   // without running a again.
                   EXPECT_EQ(stored_position(h.stored()),
                             ExecutionPosition{ExecutionPosition::AtTask{"b"}});
                 }},
        WalkCase{"DelayParksWithItsInputAsResult",
                 [] { return task("a", delay("d", secs(3600), task("b"))); }, nullptr,
                 waiting("d", kHourLater), "<none>", {"a"},
                 [](Harness& h) {
                   // The delay's position holds its start, its wake time (start plus 3600 s, the
                   // clock standing still) and the id of the node after it.
                   EXPECT_EQ(stored_position(h.stored()),
                             (ExecutionPosition{ExecutionPosition::AtDelay{"d", kStart, kHourLater,
                                                                           "b"}}));
                   // The delay stores its input, a's output, as its own result, so b receives it
                   // after the wake.
                   EXPECT_EQ(h.stored_results().at("d"), "a(in)");
                 }},
        WalkCase{"ZeroDelayParksToo", [] { return delay("d", Duration{}); }, nullptr,
                 waiting("d", kStart), "<none>", {}, nullptr},
        WalkCase{"SignalWaitWithoutEventParks",
                 [] { return task("a", signal("s", "go", std::nullopt, task("b"))); }, nullptr,
                 awaiting("s", "go", std::nullopt), "<none>", {"a"},
                 [](Harness& h) {
                   // Without a buffered event the walk parks at the signal with no wake time, and
                   // s gets no result yet.
                   EXPECT_EQ(stored_position(h.stored()),
                             (ExecutionPosition{ExecutionPosition::AtSignal{"s", "go", std::nullopt,
                                                                            "b"}}));
                   EXPECT_EQ(h.stored_results().count("s"), 0u);
                 }},
        WalkCase{"SignalWaitTimeoutSetsTheWakeTime",
                 [] { return signal("s", "go", secs(30)); }, nullptr,
                 awaiting("s", "go", kStart.plus(secs(30))), "<none>", {}, nullptr},
        WalkCase{"SignalWaitTakesTheOldestEvent",
                 [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                 [](Harness& h) {
                   // Two events buffered in order; the wait consumes only the older one, leaving
                   // "e2" for take().
                   h.send("go", "e1");
                   h.send("go", "e2");
                 },
                 completed(), "b(e1)", {"a", "b"},
                 [](Harness& h) { EXPECT_EQ(h.take("go"), "e2"); }},
        WalkCase{"SignalWaitAsLastNodeEndsWithThePayload",
                 [] { return task("a", signal("s", "go", std::nullopt)); },
                 [](Harness& h) { h.send("go", "p"); }, completed(), "p", {"a"}, nullptr},
        WalkCase{"ForkWithoutJoinYieldsTheLastBranchOutput",
                 [] { return fork("f", nodes(task("a"), task("b"))); }, nullptr, completed(),
                 "b(in)", {"a", "b"}, nullptr},
        WalkCase{"JoinReceivesBranchIdsWithTheirLastNodesOutputs",
                 [] {
                   // The join's input is a JSON list of [branch id, output] pairs, the id being
                   // the branch's first node (b1) and the output its last node's (b2), each output
                   // written as an array of byte values.
                   return fork("f", nodes(task("a"), task("b1", task("b2"))), task("j"));
                 },
                 [](Harness& h) {
                   // Fixed outputs make the join input predictable; b2's empty output shows as an
                   // empty array.
                   h.script("a").output = "12";
                   h.script("b2").output = "";
                 },
                 completed(), "j([[\"a\",[49,50]],[\"b1\",[]]])", {"a", "b1", "b2", "j"},
                 [](Harness& h) {
                   // Index 3 is j's call; its recorded input is the list exactly as the join
                   // received it.
                   EXPECT_EQ(h.state->calls[3].input, "[[\"a\",[49,50]],[\"b1\",[]]]");
                 }},
        WalkCase{"JoinWithoutBranchesReceivesAnEmptyList",
                 [] { return fork("f", {}, task("j")); }, nullptr, completed(), "j([])", {"j"},
                 nullptr},
        WalkCase{"ForkWithNeitherBranchesNorJoinFails", [] { return fork("f", {}); }, nullptr,
                 failed("Fork has no branches and no join task"), "<none>", {}, nullptr},
        WalkCase{"ForkParksUntilItsLatestWaitingBranch",
                 [] {
                   // Branches a and c complete, d1 and d2 park; the fork parks until the later
                   // wake, 7200 s, and neither x nor j is called.
                   return fork("f",
                               nodes(task("a"), delay("d1", secs(7200), task("x")), task("c"),
                                     delay("d2", secs(3600))),
                               task("j"));
                 },
                 nullptr, waiting("f", kStart.plus(secs(7200))), "<none>", {"a", "c"},
                 [](Harness& h) {
                   // The fork position keeps the latest wake time and the outputs of the two
                   // branches that finished.
                   const auto s = h.stored();
                   const auto* at =
                       std::get_if<ExecutionPosition::AtFork>(&stored_position(s).kind);
                   ASSERT_NE(at, nullptr);
                   EXPECT_EQ(at->wake_at, kStart.plus(secs(7200)));
                   EXPECT_EQ(at->completed_branches.size(), 2u);
                   EXPECT_EQ(at->completed_branches.at("c").output.view(), "c(in)");
                   const auto results = h.stored_results();
                   // Each parked delay stores its input, the fork's input "in", as its result.
                   EXPECT_EQ(results.at("d1"), "in");
                   EXPECT_EQ(results.at("d2"), "in");
                 }},
        WalkCase{"BranchAwaitingASignalEndsTheWalk",
                 [] {
                   // The branches run in order and the walk stops at the signal wait: the status
                   // is AwaitingSignal, not a fork wait, and c is never called.
                   return fork("f",
                               nodes(task("a"), signal("s", "go", std::nullopt, task("x")),
                                     task("c")),
                               task("j"));
                 },
                 nullptr, awaiting("s", "go", std::nullopt), "<none>", {"a"}, nullptr},
        WalkCase{"BranchTakesABufferedEvent",
                 [] {
                   // With an event buffered the branch goes on to x, and the join receives x's
                   // output under the branch id s.
                   return fork("f", nodes(signal("s", "go", std::nullopt, task("x"))), task("j"));
                 },
                 [](Harness& h) { h.send("go", "p"); }, completed(),
                 "j([[\"s\",[120,40,112,41]]])", {"x", "j"}, nullptr}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A branch on its own working copy.

class BranchTest : public ::testing::Test {
 protected:
  // Each test starts from a stored initial snapshot, which run_branch loads as its working copy.
  void SetUp() override {
    auto saved = drive(h.memory->save_snapshot(
        WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes("in"))));
    ASSERT_TRUE(saved.has_value());
  }
  // The branch runs on the walk's copy of the stored instance, as the fork gives it.
  RuntimeResult<Bytes> run_branch(const WC& branch) {
    // A fresh load per call, so each branch starts from what is stored now, including results
    // written by an earlier branch.
    WorkflowSnapshot walk = h.stored();
    return drive(
        execute_branch_with_checkpointing(branch, Bytes("in"), walk, *h.store, h.executor));
  }
  Harness h;
};

TEST_F(BranchTest, OnlyTheTasksOwnDeadlineCounts) {
  // A deadline that another task left behind in the stored snapshot, long passed.
  auto s = h.stored();
  // A deadline belonging to another task, one second after start; with the clock moved 60 s on, it
  // is long past when the branch runs.
  s.task_deadline = korvel_core::TaskDeadline{"other", kStart.plus(secs(1)), 1000};
  ASSERT_TRUE(drive(h.memory->save_snapshot(s)).has_value());
  h.clock->advance(secs(60));

  // y has five seconds and nothing moves the clock during it, so only the other task's passed
  // deadline could fail it, and it must not.
  auto quick = task("x", task("y", nullptr, with_timeout(secs(5))));
  auto out = run_branch(*quick);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->view(), "y(x(in))");
  // Results of completed branch tasks are written through to the store, not only to the working
  // copy.
  EXPECT_EQ(h.stored_results().at("x"), "x(in)");

  // Its own deadline, overrun while the task ran: the output is discarded.
  h.script("z").advance_clock = secs(2);
  // z's script moves the clock two seconds during its call, past its own one-second timeout, so
  // its output is thrown away and nothing is stored for it.
  auto slow = task("z", nullptr, with_timeout(secs(1)));
  auto late = run_branch(*slow);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "Task 'z' timed out after 1s");
  EXPECT_EQ(h.stored_results().count("z"), 0u);
}

// Two failures then a success within two retries; the retry record lives only in the walk's copy,
// so the stored snapshot never shows it.
TEST_F(BranchTest, RetriesStayInTheWorkingCopy) {
  h.script("x").fail_times = 2;
  auto branch = task("x", nullptr, with_retries(2));
  auto out = run_branch(*branch);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"x", "x", "x"}));
  EXPECT_TRUE(h.stored().task_retries.empty());
  EXPECT_EQ(h.stored_results().at("x"), "x(in)");
}

// branch_result_node follows the chain to its last node; a trailing fork with a join yields the
// join, a trailing fork without one is followed into its last branch, and an empty fork without a
// join yields null.
TEST(BranchResultNode, IsTheLastNodeThroughTrailingForksWithoutJoin) {
  auto plain = task("a", task("b"));
  EXPECT_EQ(branch_result_node(*plain)->id(), "b");
  auto joined = task("a", fork("f", nodes(task("x")), task("j")));
  EXPECT_EQ(branch_result_node(*joined)->id(), "j");
  // The last branch ends in delay d, so d is the result node even though x comes first.
  auto open = task("a", fork("f", nodes(task("x"), task("y", delay("d", secs(1))))));
  EXPECT_EQ(branch_result_node(*open)->id(), "d");
  auto empty = task("a", fork("f", {}));
  EXPECT_EQ(branch_result_node(*empty), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Guards, deadlines and parked positions.

TEST(Guards, DeadlineCheckIntervalIsHalfTheTimeLeftWithinOneMillisecondToOneSecond) {
  auto clock = std::make_shared<korvel_core::ManualClock>(kStart);
  // Makes the manual clock the one that now() reads for the rest of this test, so the time left is
  // measured from the start.
  korvel_core::ScopedClock scoped(clock);
  using std::chrono::milliseconds;
  auto interval = [](Instant deadline) {
    return deadline_check_interval(korvel_core::TaskDeadline{"t", deadline, 0});
  };
  // 600 ms left gives half, 300 ms.
  EXPECT_EQ(interval(kStart.plus(millis(600))), milliseconds(300));
  // Ten seconds left gives half, five seconds, capped at one second.
  EXPECT_EQ(interval(kStart.plus(secs(10))), milliseconds(1000));
  // One millisecond left halves below the floor and is raised to one millisecond.
  EXPECT_EQ(interval(kStart.plus(millis(1))), milliseconds(1));
  // A deadline at or before now still gets the one-millisecond floor.
  EXPECT_EQ(interval(kStart), milliseconds(1));
  EXPECT_EQ(interval(Instant::min()), milliseconds(1));
  // The farthest future deadline gets the one-second cap.
  EXPECT_EQ(interval(Instant::max()), milliseconds(1000));
}

TEST(Guards, DeadlineIsStoredOnlyForATimeoutWithoutStoredResult) {
  Harness h;
  auto s = WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes("in"));
  s.mark_task_completed("done", Bytes("x"));
  // FaultyStore counts every write it is asked for, so an unchanged count proves nothing was
  // written.
  const int before = h.store->writes();
  // A task that already has a stored result needs no deadline, even with a timeout.
  ASSERT_TRUE(drive(set_deadline_if_needed("done", s, *h.store, secs(5))).has_value());
  // Without a timeout no deadline is kept.
  ASSERT_TRUE(drive(set_deadline_if_needed("t", s, *h.store, std::nullopt)).has_value());
  EXPECT_EQ(h.store->writes(), before);
  EXPECT_FALSE(s.task_deadline.has_value());

  // A zero timeout still counts as a timeout: one write, and the deadline lands at the current
  // time, the start.
  ASSERT_TRUE(drive(set_deadline_if_needed("t", s, *h.store, Duration{})).has_value());
  EXPECT_EQ(h.store->writes(), before + 1);
  EXPECT_EQ(s.task_deadline, (korvel_core::TaskDeadline{"t", kStart, 0}));
  // The deadline is set both on the working copy and in the stored snapshot.
  EXPECT_EQ(h.stored().task_deadline, s.task_deadline);
}

TEST(Guards, ParkedPositionsAreReadOnlyFromInProgressSnapshots) {
  Harness h;
  auto s = WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes("in"));
  // An in-progress snapshot parked at a delay yields a Delay with its wake time and the next
  // node's id.
  s.update_position(ExecutionPosition{ExecutionPosition::AtDelay{"d", kStart, kHourLater, "n"}});
  auto parked = ResumeParkedPosition::extract(s);
  ASSERT_TRUE(parked.has_value());
  const auto* at = std::get_if<ResumeParkedPosition::Delay>(&parked->kind);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->wake_at, kHourLater);
  EXPECT_EQ(at->next_task_id, "n");

  // Once paused, the same position is no longer treated as parked.
  s.mark_paused(korvel_core::PauseRequest::make(std::nullopt, std::nullopt));
  EXPECT_FALSE(ResumeParkedPosition::extract(s).has_value());

  // At exactly the wake time the position is ready.
  ASSERT_TRUE(drive(h.memory->save_snapshot(
                        WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes{})))
                  .has_value());
  // The clock sits exactly on the wake time, so the check counts a wake time equal to now as
  // ready.
  h.clock->set(kHourLater);
  auto check = drive(check_parked_position(*h.store, h.instance_id, "d", kHourLater));
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(std::holds_alternative<ParkedCheckResult::Ready>(check->kind));
}

}  // namespace
}  // namespace korvel_runtime::walk_testing
