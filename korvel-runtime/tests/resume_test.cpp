// Resume: by stored state, parked position, pending request and due time; the resume input; and
// walks stopped by a failing store and resumed, compared with walks that never stopped.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "claim_windows.hpp"
#include "concurrent_resumes.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/persistence/forwarding.hpp"
#include "walk_support.hpp"

namespace korvel_runtime::walk_testing {
namespace {

const Instant kHourLater = kStart.plus(secs(3600));

std::optional<std::string> interrupted_at(const WorkflowSnapshot& s) {
  const auto* c = std::get_if<WorkflowSnapshotState::Cancelled>(&s.state.kind);
  return c ? c->interrupted_at_task : std::optional<std::string>("<not cancelled>");
}

std::optional<std::string> final_output(const WorkflowSnapshot& s) {
  const auto* c = std::get_if<WorkflowSnapshotState::Completed>(&s.state.kind);
  if (c == nullptr) return std::nullopt;
  return std::string(c->final_output.view());
}

// A run paused during its third task, then unpaused: InProgress at the fourth task with the first
// three results stored.
void pause_after_three_then_unpause(Harness& h) {
  ASSERT_TRUE(drive(h.memory->unpause(h.instance_id)).has_value());
}

struct ResumeCase {
  std::string name;
  std::function<Node()> definition;
  std::function<void(Harness&)> before_run;
  std::function<void(Harness&)> before_resume;
  Status status;
  std::string output;              // "<none>" without output
  std::vector<std::string> calls;  // made by the resume
  std::function<void(Harness&)> check;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeTable : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeTable, ResumesToTheExpectedEnd) {
  const ResumeCase& c = GetParam();
  Harness h;
  auto root = shared(c.definition());
  if (c.before_run) c.before_run(h);
  auto first = h.run(root);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  h.forget_calls();
  if (c.before_resume) c.before_resume(h);

  auto result = h.resume(root);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(describe(result->status), describe(c.status));
  EXPECT_EQ(output_of(result), c.output);
  EXPECT_EQ(h.call_ids(), c.calls);
  if (c.check) c.check(h);
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeTable,
    ::testing::Values(
        // Stored states that need no walk.
        ResumeCase{"CompletedReturnsItsStoredOutput",
                   [] { return task("a"); },
                   nullptr,
                   nullptr,
                   completed(),
                   "a(in)",
                   {},
                   nullptr},
        ResumeCase{"FailedReturnsItsError",
                   [] { return task("a"); },
                   [](Harness& h) { h.script("a").always_fail = true; },
                   nullptr,
                   failed("boom a"),
                   "<none>",
                   {},
                   nullptr},
        ResumeCase{"PausedStaysPausedAndRunsNothing",
                   [] { return task("a", task("b")); },
                   [](Harness& h) { h.script("a").request = SignalKind::Pause; },
                   [](Harness& h) { h.request(SignalKind::Cancel); },
                   paused("during a", "tester"),
                   "<none>",
                   {},
                   [](Harness& h) {
                     EXPECT_EQ(h.stored().state.name(), "Paused");
                     EXPECT_TRUE(h.pending(SignalKind::Cancel));
                   }},
        ResumeCase{"CancelledStaysCancelled",
                   [] { return task("a", task("b")); },
                   [](Harness& h) { h.script("a").request = SignalKind::Cancel; },
                   nullptr,
                   cancelled("during a", "tester"),
                   "<none>",
                   {},
                   nullptr},
        // Parked at a delay.
        ResumeCase{"DelayNotDueKeepsWaiting",
                   [] { return task("a", delay("d", secs(3600), task("b"))); },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(3599)); },
                   waiting("d", kHourLater),
                   "<none>",
                   {},
                   [](Harness& h) {
                     EXPECT_EQ(h.stored().state.name(), "InProgress");
                     EXPECT_EQ(h.stored_results().count("b"), 0u);
                   }},
        ResumeCase{"DelayDueAtExactlyItsWakeTimeGoesOn",
                   [] { return task("a", delay("d", secs(3600), task("b"))); },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(3600)); },
                   completed(),
                   "b(a(in))",
                   {"b"},
                   nullptr},
        ResumeCase{"DelayWithCancelPendingIsCancelledThere",
                   [] { return task("a", delay("d", secs(3600), task("b"))); },
                   nullptr,
                   [](Harness& h) { h.request(SignalKind::Cancel, "stop", "ops"); },
                   cancelled("stop", "ops"),
                   "<none>",
                   {},
                   [](Harness& h) { EXPECT_EQ(interrupted_at(h.stored()), "d"); }},
        ResumeCase{"DueDelayWithPausePendingIsPaused",
                   [] { return task("a", delay("d", secs(3600), task("b"))); },
                   nullptr,
                   [](Harness& h) {
                     h.clock->advance(secs(7200));
                     h.request(SignalKind::Pause, "hold", "ops");
                   },
                   paused("hold", "ops"),
                   "<none>",
                   {},
                   nullptr},
        ResumeCase{"DueDelayAsLastNodeCompletesWithItsInput",
                   [] { return task("a", delay("d", secs(3600))); },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(3600)); },
                   completed(),
                   "a(in)",
                   {},
                   [](Harness& h) {
                     EXPECT_EQ(final_output(h.stored()), "a(in)");
                     auto again = h.resume(shared(task("a", delay("d", secs(3600)))));
                     EXPECT_EQ(output_of(again), "a(in)");
                   }},
        // Parked at a signal wait.
        ResumeCase{"SignalWithoutEventOrTimeoutKeepsAwaiting",
                   [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(86400)); },
                   awaiting("s", "go", std::nullopt),
                   "<none>",
                   {},
                   [](Harness& h) {
                     EXPECT_EQ(h.stored_results().count("s"), 0u);
                     auto again =
                         h.resume(shared(task("a", signal("s", "go", std::nullopt, task("b")))));
                     EXPECT_EQ(describe(again), describe(RuntimeResult<RunOutcome>(RunOutcome{
                                                    awaiting("s", "go", std::nullopt), {}})));
                   }},
        ResumeCase{"SignalEventIsTakenAndTheWalkGoesOn",
                   [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                   nullptr,
                   [](Harness& h) { h.send("go", "p"); },
                   completed(),
                   "b(p)",
                   {"b"},
                   nullptr},
        ResumeCase{"TimedOutSignalStillTakesTheOldestEvent",
                   [] { return task("a", signal("s", "go", secs(30), task("b"))); },
                   nullptr,
                   [](Harness& h) {
                     h.clock->advance(secs(31));
                     h.send("go", "e1");
                     h.send("go", "e2");
                   },
                   completed(),
                   "b(e1)",
                   {"b"},
                   [](Harness& h) { EXPECT_EQ(h.take("go"), "e2"); }},
        ResumeCase{"TimedOutSignalWithoutEventGivesAnEmptyResult",
                   [] { return task("a", signal("s", "go", secs(30), task("b"))); },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(30)); },
                   completed(),
                   "b()",
                   {"b"},
                   nullptr},
        ResumeCase{"SignalAsLastNodeCompletesWithThePayload",
                   [] { return task("a", signal("s", "go", std::nullopt)); },
                   nullptr,
                   [](Harness& h) { h.send("go", "p"); },
                   completed(),
                   "p",
                   {},
                   [](Harness& h) { EXPECT_EQ(final_output(h.stored()), "p"); }},
        ResumeCase{"SignalWithCancelPendingIsCancelledThere",
                   [] { return task("a", signal("s", "go", std::nullopt, task("b"))); },
                   nullptr,
                   [](Harness& h) {
                     h.send("go", "p");
                     h.request(SignalKind::Cancel, "stop", "ops");
                   },
                   cancelled("stop", "ops"),
                   "<none>",
                   {},
                   [](Harness& h) {
                     EXPECT_EQ(interrupted_at(h.stored()), "s");
                     EXPECT_EQ(h.take("go"), "p");
                   }},
        // Parked at a fork. Branch "d" starts with a delay whose input is stored under the
        // branch id; the branch is not finished until its last node "x" has run.
        ResumeCase{"ForkNotDueKeepsWaiting",
                   [] {
                     return fork("f", nodes(task("a"), delay("d", secs(3600), task("x"))),
                                 task("j"));
                   },
                   nullptr,
                   [](Harness& h) { h.clock->advance(secs(60)); },
                   waiting("f", kHourLater),
                   "<none>",
                   {},
                   nullptr},
        ResumeCase{"DueForkRunsOnlyTheUnfinishedBranches",
                   [] {
                     return fork("f", nodes(task("a"), delay("d", secs(3600), task("x"))),
                                 task("j"));
                   },
                   [](Harness& h) {
                     h.script("a").output = "1";
                     h.script("x").output = "2";
                   },
                   [](Harness& h) { h.clock->advance(secs(3600)); },
                   completed(),
                   "j([[\"a\",[49]],[\"d\",[50]]])",
                   {"x", "j"},
                   [](Harness& h) {
                     EXPECT_EQ(h.state->calls[0].input, "in");  // the delay's stored input
                   }},
        ResumeCase{"DueForkWithPausePendingIsPaused",
                   [] {
                     return fork("f", nodes(task("a"), delay("d", secs(3600), task("x"))),
                                 task("j"));
                   },
                   nullptr,
                   [](Harness& h) {
                     h.clock->advance(secs(3600));
                     h.request(SignalKind::Pause, "hold", "ops");
                   },
                   paused("hold", "ops"),
                   "<none>",
                   {},
                   nullptr},
        // At a task, with results stored: replayed from the root.
        ResumeCase{"StoredTasksAreReplayedWithoutCalls",
                   [] { return task("a", task("b", task("c", task("d")))); },
                   [](Harness& h) { h.script("c").request = SignalKind::Pause; },
                   pause_after_three_then_unpause,
                   completed(),
                   "d(c(b(a(in))))",
                   {"d"},
                   nullptr},
        ResumeCase{"ReplayedTasksStillApplyPendingRequests",
                   [] { return task("a", task("b", task("c", task("d")))); },
                   [](Harness& h) { h.script("c").request = SignalKind::Pause; },
                   [](Harness& h) {
                     pause_after_three_then_unpause(h);
                     h.request(SignalKind::Cancel, "stop", "ops");
                   },
                   cancelled("stop", "ops"),
                   "<none>",
                   {},
                   [](Harness& h) { EXPECT_EQ(interrupted_at(h.stored()), "a"); }}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

TEST(ResumeErrors, AreReturnedInsteadOfAStatus) {
  Harness h;
  auto root = shared(task("a"));
  ASSERT_TRUE(h.run(root).has_value());

  // The hash is compared first, even for a completed instance; expected is the caller's.
  auto mismatch = h.resume(root, "other");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "Workflow definition mismatch: expected hash 'other', found 'hash-1'");

  h.instance_id = "nope";
  auto missing = h.resume(root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Snapshot not found: nope");

  // At a task with neither results nor an initial input.
  auto bare = WorkflowSnapshot::with_initial_input("bare", kHash, Bytes{});
  bare.initial_input.reset();
  bare.update_position(ExecutionPosition{ExecutionPosition::AtTask{"a"}});
  ASSERT_TRUE(drive(h.memory->save_snapshot(bare)).has_value());
  h.instance_id = "bare";
  auto no_input = h.resume(root);
  ASSERT_FALSE(no_input.has_value());
  EXPECT_EQ(no_input.error().message(),
            "Cannot resume workflow: no completed tasks and initial input not stored");
}

// A resume of an instance that a worker runs (a live claim on its task) leaves it to the worker:
// no request applied, no task run, nothing saved. Once the claim has lapsed (its worker died) the
// resume carries the instance on, the pending pause first.
TEST(ResumeUnderClaim, ALiveClaimLeavesTheInstanceToItsWorker) {
  Harness h;
  auto root = shared(task("a", task("b")));
  auto at_a = WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes("in"));
  at_a.update_position(ExecutionPosition{ExecutionPosition::AtTask{"a"}});
  ASSERT_TRUE(drive(h.memory->save_snapshot(at_a)).has_value());
  auto claimed =
      drive(h.memory->claim_task(h.instance_id, "a", "w1", korvel_core::SignedDuration{60, 0}));
  ASSERT_TRUE(claimed && *claimed);
  h.request(SignalKind::Pause);
  const WorkflowSnapshot before = h.stored();
  auto resume = [&] { return describe(h.resume(root)); };

  EXPECT_EQ(resume(), "InProgress output=<none>") << "the resume did not leave a claimed instance";
  EXPECT_EQ(h.stored(), before) << "the resume wrote under a live claim";
  EXPECT_TRUE(h.pending(SignalKind::Pause));
  EXPECT_EQ(h.call_ids(), std::vector<std::string>{});

  h.clock->advance(secs(60));
  EXPECT_EQ(resume(), "Paused('r', 'ops') output=<none>");
  ASSERT_TRUE(drive(h.memory->unpause(h.instance_id)).has_value());
  EXPECT_EQ(resume(), "Completed output=b(a(in))");
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(h.claimed("a") || h.claimed("b")) << "the walk left a claim behind";
}

// Only the claim of the place counts: a claim left on a task the instance has passed (a release
// that failed) keeps nothing from a resume, as it keeps nothing from a worker's poll.
TEST(ResumeUnderClaim, AClaimLeftOnAFinishedTaskKeepsNothing) {
  Harness h;
  auto root = shared(task("a", task("b")));
  auto at_b = WorkflowSnapshot::with_initial_input(h.instance_id, kHash, Bytes("in"));
  at_b.mark_task_completed("a", Bytes("a(in)"));
  at_b.update_position(ExecutionPosition{ExecutionPosition::AtTask{"b"}});
  ASSERT_TRUE(drive(h.memory->save_snapshot(at_b)).has_value());
  auto left =
      drive(h.memory->claim_task(h.instance_id, "a", "w1", korvel_core::SignedDuration{300, 0}));
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(describe(h.resume(root)), "Completed output=b(a(in))");
  EXPECT_EQ(h.call_ids(), std::vector<std::string>{"b"});
}

// A walk holds the claim of what it runs: a worker can claim neither the task running nor, once
// its outcome is saved, the next one, taken in the same save. A walk that reaches a task whose
// claim a worker holds (taken here while the task before it runs) stops there: InProgress, the
// task before it saved, the task left to the worker. Another walk's claim is taken over.
TEST(WalkClaims, AWorkersLiveClaimStopsTheWalkWhereItGoesOn) {
  for (const char* holder : {"w1", "walk-9"}) {
    SCOPED_TRACE(holder);
    Harness h;
    auto root = shared(task("a", task("b", task("c"))));
    std::vector<bool> claimed;  // whether a live claim held a, b while a ran
    h.script("a").during = [&] {
      claimed = {h.claimed("a"), h.claimed("b")};
      korvel_persistence::WalkClaim other{holder, std::nullopt, std::nullopt, "b"};
      if (std::string_view(holder) == "w1") {
        (void)drive(h.memory->claim_task(h.instance_id, "b", holder, std::nullopt));
      } else {
        ASSERT_TRUE(drive(h.memory->change_walk_claim(h.instance_id, other)).has_value());
      }
    };
    h.script("b").during = [&] {
      EXPECT_TRUE(h.claimed("b")) << "a worker could claim the task a walk runs";
    };
    const std::string outcome = describe(h.run(root));
    EXPECT_EQ(claimed, (std::vector<bool>{true, false}));
    if (std::string_view(holder) == "w1") {
      EXPECT_EQ(outcome, "InProgress output=<none>");
      EXPECT_EQ(h.call_ids(), std::vector<std::string>{"a"});
      EXPECT_EQ(korvel_core::offered_task_id(h.stored()), "b");
      EXPECT_FALSE(h.claimed("a")) << "the walk kept the claim of the task it saved";
    } else {
      EXPECT_EQ(outcome, "Completed output=c(b(a(in)))");
      EXPECT_FALSE(h.claimed("a") || h.claimed("b") || h.claimed("c"));
    }
  }
}

TEST(ResumeInput, IsTheInitialInputWheneverOneIsStored) {
  auto s = WorkflowSnapshot::with_initial_input("i", kHash, Bytes("initial"));
  s.mark_task_completed("a", Bytes("out-a"));
  EXPECT_EQ(get_resume_input(s)->view(), "initial");

  s.initial_input.reset();
  EXPECT_EQ(get_resume_input(s)->view(), "out-a");

  auto dangling = s;
  std::get<WorkflowSnapshotState::InProgress>(dangling.state.kind).last_completed_task_id = "zz";
  EXPECT_EQ(get_resume_input(dangling).error().message(),
            "Cannot resume workflow: no task results available");

  auto empty = WorkflowSnapshot::with_initial_input("i", kHash, Bytes{});
  empty.initial_input.reset();
  EXPECT_EQ(get_resume_input(empty).error().message(),
            "Cannot resume workflow: no completed tasks and initial input not stored");

  s.mark_failed("x");
  EXPECT_EQ(get_resume_input(s).error().message(),
            "Cannot resume workflow: workflow not in progress");
}

// ---------------------------------------------------------------------------------------------
// Walks stopped part-way by a store that refuses every write from some point on (as if the
// process had died there), then resumed against the healthy store.

// A fork at the root whose middle branch has two tasks, a join, then a delay that parks the
// walk, so that the stored results can be compared afterwards.
Node crash_workflow() {
  return fork("f", nodes(task("a"), task("b1", task("b2")), task("c")),
              task("j", delay("after", secs(3600), task("z"))));
}

TEST(CrashAndResume, EveryStopPointResumesToTheUninterruptedOutcome) {
  auto root = shared(crash_workflow());
  Harness reference;
  auto expected = reference.run(root);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(describe(expected->status), describe(waiting("after", kHourLater)));
  const int total_writes = reference.store->writes();
  // The true output of every node: what the uninterrupted run computed.
  std::map<std::string, std::string> truth;
  for (const auto& call : reference.state->calls) {
    truth[call.task_id] = call.task_id + "(" + call.input + ")";
  }
  truth["after"] = truth.at("j");
  const auto reference_results = reference.stored_results();

  for (int allowed = 1; allowed < total_writes; ++allowed) {
    SCOPED_TRACE("writes allowed before the stop: " + std::to_string(allowed));
    Harness h;
    h.store->allow_writes(allowed);
    auto stopped = h.run(root);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_EQ(describe(stopped->status), describe(failed("Backend error: injected failure")));
    h.store->allow_writes(std::nullopt);
    const auto before = h.stored_results();
    h.forget_calls();

    auto resumed = h.resume(root);
    EXPECT_EQ(describe(resumed), describe(expected));
    const auto after = h.stored_results();
    for (const auto& [id, output] : after) EXPECT_EQ(output, truth.at(id)) << id;
    for (const auto& [id, output] : reference_results) EXPECT_EQ(after.count(id), 1u) << id;
    // Nothing whose result was stored runs again, nor anything of a finished branch (b1's own
    // result is not kept once the fork has moved on); everything else runs once.
    std::multiset<std::string> calls;
    for (const auto& id : h.call_ids()) calls.insert(id);
    for (const std::string id : {"a", "b1", "b2", "c", "j"}) {
      const bool done = before.count(id) > 0 || (id == "b1" && before.count("b2") > 0);
      EXPECT_EQ(calls.count(id), done ? 0u : 1u) << id;
    }
  }
}

TEST(CrashAndResume, StopAfterTheFirstTaskOfABranchRunsTheRestOfIt) {
  auto root = shared(crash_workflow());
  Harness h;
  // Writes: the prepared snapshot, a (by its branch), b1 (by its branch).
  h.store->allow_writes(3);
  ASSERT_TRUE(h.run(root).has_value());
  h.store->allow_writes(std::nullopt);
  const auto before = h.stored_results();
  ASSERT_EQ(before.count("b1"), 1u);
  ASSERT_EQ(before.count("b2"), 0u);
  h.forget_calls();

  auto resumed = h.resume(root);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"b2", "c", "j"}));
  // The unfinished branches start from the fork's input, not from b1's output.
  EXPECT_EQ(h.state->calls[1].input, "in");
  EXPECT_EQ(h.state->calls[2].input,
            "[[\"a\",[97,40,105,110,41]],[\"b1\",[98,50,40,98,49,40,105,110,41,41]],"
            "[\"c\",[99,40,105,110,41]]]");
  const auto after = h.stored_results();
  EXPECT_EQ(after.at("b1"), "b1(in)");  // the first node keeps its own result
  EXPECT_EQ(after.at("b2"), "b2(b1(in))");
}

TEST(CrashAndResume, FailedSaveOfTheCompletionIsReturnedAsTheError) {
  Harness h;
  // Writes: the prepared snapshot, a's step, then the completion.
  h.store->fail_write_number(3);
  auto result = h.run(shared(task("a")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Backend error: injected failure");
}

// A store that fails under the walk has not ended the workflow: the call answers with the failed
// status, but the instance stays at its last saved step and a resume goes on from there.
TEST(CrashAndResume, StoreFailureInsideTheWalkIsNotStoredAsTheEnd) {
  Harness h;
  h.store->fail_write_number(3);  // writes: the prepared snapshot, a's step, b's step
  auto stopped = h.run(shared(task("a", task("b", task("c")))));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(describe(stopped->status), describe(failed("Backend error: injected failure")));
  EXPECT_EQ(h.stored().state.name(), "InProgress");
  EXPECT_EQ(h.stored_results(), (std::map<std::string, std::string>{{"a", "a(in)"}}));
  h.forget_calls();

  auto resumed = h.resume(shared(task("a", task("b", task("c")))));
  EXPECT_EQ(describe(resumed), "Completed output=c(b(a(in)))");
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"b", "c"}));
}

// A store that refuses what it is given has not failed: a snapshot it cannot encode or hold
// would be refused again by every resume, so the refusal is stored as the instance's end (the
// failed snapshot keeps no results, so it is small enough to store) and a resume only reports it.
TEST(CrashAndResume, AWriteTheStoreRefusesEndsTheInstance) {
  const BackendError refusals[] = {
      BackendError::serialization("snapshot too large to store"),
      BackendError::not_found("wf-1"),
  };
  for (const BackendError& refusal : refusals) {
    SCOPED_TRACE(refusal.message());
    Harness h;
    h.store->fail_write_number(3, refusal);  // writes: the prepared snapshot, a's step, b's step
    auto root = shared(task("a", task("b", task("c"))));
    auto stopped = h.run(root);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(describe(stopped->status), describe(failed(refusal.message())));
    const auto stored = h.stored().state.as_terminal_status();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(describe(*stored), describe(failed(refusal.message())));
    h.forget_calls();

    EXPECT_EQ(describe(h.resume(root)), describe(stopped));
    EXPECT_TRUE(h.call_ids().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// A run beside other walks and workers of the same instance id.

// A run whose first node is a delay or a signal wait stores its first snapshot already parked
// there, and answers that parked status whatever another process does to the instance right after
// that save (here: a worker carrying it past the node, as a pool's poll does). The run walks on
// behind nobody: it never runs the later tasks with its own registry.
TEST(RunBesideOthers, ARunParkedAtItsFirstNodeAnswersThatWhateverOthersDo) {
  const struct {
    const char* name;
    std::function<Node()> definition;
    Status answer;
  } cases[] = {
      {"delay", [] { return delay("queued", secs(0), task("wa", task("wb"))); },
       waiting("queued", kStart)},
      {"signal wait", [] { return signal("go", "go", std::nullopt, task("wa", task("wb"))); },
       awaiting("go", "go", std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::string> first_positions;
    h.store->after_save = [&h, &first_positions](const WorkflowSnapshot& saved) {
      first_positions.push_back(std::string(stored_position(saved).name()));
      if (first_positions.size() > 1) return;
      // A worker takes the new instance on past its first node and stores it at the next task.
      WorkflowSnapshot moved = saved;
      moved.mark_task_completed(korvel_core::current_node_id(saved).value_or(""), bytes("w"));
      moved.update_position(ExecutionPosition{ExecutionPosition::AtTask{"wa"}});
      ASSERT_TRUE(drive(h.memory->save_snapshot(moved)).has_value());
    };
    auto ran = h.run(shared(c.definition()));
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(describe(ran->status), describe(c.answer));
    EXPECT_TRUE(h.call_ids().empty());
    ASSERT_FALSE(first_positions.empty());
    EXPECT_NE(first_positions.front(), "AtTask");
    EXPECT_EQ(std::string(stored_position(h.stored()).name()), "AtTask");
  }
}

// A newer run of an id replaces the instance with its own start. An older walk of the id, whose
// save after its first task would find the newer start standing exactly where it left its own
// (the first task, no results), writes nothing over it: it goes on from the newer start, and what
// is stored is computed from the newer run's input.
TEST(RunBesideOthers, AnOlderWalkNeverWritesOverANewerRun) {
  Harness h;
  auto root = shared(task("t1", task("t2")));
  bool started = false;
  h.script("t1").during = [&] {
    if (started) return;
    started = true;  // a newer run of the id starts while the older run's first task runs
    ASSERT_TRUE(drive(prepare_run(h.instance_id, kHash, "t1", bytes("new"), *h.store)));
  };
  auto older = h.run(root, "old");
  EXPECT_EQ(describe(older), "Completed output=t2(t1(new))");
  const WorkflowSnapshot stored = h.stored();
  const auto* completed = std::get_if<WorkflowSnapshotState::Completed>(&stored.state.kind);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(std::string(completed->final_output.view()), "t2(t1(new))");
}

// A store that reports a conditional write as not made while the instance stands unchanged where
// the walk left it (a server skipping the write) is failing, not overtaken: the call answers with
// a storage error's failed status, runs the task once, and the instance stays as it was.
TEST(RunBesideOthers, AWriteTheStoreSkipsIsAStorageErrorNotAnEndlessRound) {
  Harness h;
  auto root = shared(task("a", task("b")));
  h.store->allow_writes(std::nullopt);
  ASSERT_TRUE(drive(prepare_run(h.instance_id, kHash, "a", bytes("in"), *h.store)));
  const WorkflowSnapshot before = h.stored();
  h.store->skip_conditional_writes = true;
  // A walk that goes round again runs the task each round. A second run makes the store write
  // again, which lets such a walk reach its end (its own failed task would be skipped too, and
  // keep it going round), so the fault shows in the assertions below instead of a hang.
  int runs = 0;
  h.script("a").during = [&h, &runs] {
    if (++runs >= 2) h.store->skip_conditional_writes = false;
  };

  auto resumed = h.resume(root);
  ASSERT_TRUE(resumed.has_value());
  const auto* failure = std::get_if<WorkflowStatus::Failed>(&resumed->status.kind);
  ASSERT_NE(failure, nullptr) << describe(resumed);
  EXPECT_NE(failure->error.find("did not write instance 'wf-1'"), std::string::npos)
      << failure->error;
  EXPECT_EQ(h.call_ids(), (std::vector<std::string>{"a"}))
      << "a write the store skipped sent the walk round again";
  EXPECT_EQ(h.stored(), before);
}

// Passes every operation on to the in-memory store, except that the next takes of an event are
// refused, one error each, as a store refuses a write it cannot make: nothing taken, nothing
// written, every event still at its place in its queue.
class RefusingTakes final : public korvel_persistence::ForwardingBackend {
 public:
  explicit RefusingTakes(std::shared_ptr<const InMemoryBackend> inner) : inner_(std::move(inner)) {}
  mutable std::vector<BackendError> refusals;  // the errors of the next takes, in order

  asio::awaitable<BackendResult<std::optional<Bytes>>> take_event(
      const std::string& i, const std::string& n,
      const korvel_persistence::EventUse& use) const override {
    if (!refusals.empty()) {
      BackendError refusal = refusals.front();
      refusals.erase(refusals.begin());
      co_return std::unexpected(std::move(refusal));
    }
    co_return co_await ForwardingBackend::take_event(i, n, use);
  }

 private:
  const Backend& target() const override { return *inner_; }
  std::shared_ptr<const InMemoryBackend> inner_;
};

// A resume that settles a signal wait with an event whose use the store refuses: a refusal (a
// value it can never hold) would come again at every resume, with the event first in its queue
// and a good one sent after it never reached, so the instance ends Failed and the event leaves
// its queue with that end as its use; a store failure leaves both for a later resume. Each case
// is followed by a resume over the healthy store, and the events left are those after it.
TEST(ResumeSignal, AnEventWhoseUseTheStoreRefusesEndsTheInstanceAndLeavesItsQueue) {
  const std::string too_large = "Serialization error: snapshot too large to store";
  struct Case {
    std::string name;
    std::vector<BackendError> refusals;  // of the resume's takes, in order
    std::string answer;                  // the resume's
    std::string stored;                  // the stored state's name after it
    std::string then;                    // the next resume's answer
  };
  const Case cases[] = {
      {"RefusedAsTooLarge",
       {BackendError::serialization("snapshot too large to store")},
       "Failed(" + too_large + ") output=<none>",
       "Failed",
       "Failed(" + too_large + ") output=<none>"},
      {"RefusedAsMissing",
       {BackendError::not_found("wf-1")},
       "Failed(Snapshot not found: wf-1) output=<none>",
       "Failed",
       "Failed(Snapshot not found: wf-1) output=<none>"},
      // The store failed, not the workflow: nothing is stored, and the event is used later.
      {"StoreFailure",
       {BackendError::backend("connection lost")},
       "error: Backend error: connection lost",
       "InProgress",
       "Completed output=b(bad)"},
      // The end cannot be stored either: it stands for this call, and nothing is lost.
      {"EndRefusedToo",
       {BackendError::serialization("snapshot too large to store"),
        BackendError::serialization("snapshot too large to store")},
       "Failed(" + too_large + ") output=<none>",
       "InProgress",
       "Completed output=b(bad)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto root = shared(task("a", signal("gate", "go", std::nullopt, task("b"))));
    ASSERT_EQ(describe(h.run(root)), "AwaitingSignal(gate, go, none) output=<none>");
    h.send("go", "bad");
    h.send("go", "good");
    h.forget_calls();
    auto refusing = std::make_shared<RefusingTakes>(h.memory);
    refusing->refusals = c.refusals;

    EXPECT_EQ(describe(drive(resume_block(h.instance_id, kHash, root, h.executor, refusing))),
              c.answer);
    EXPECT_EQ(h.stored().state.name(), c.stored);
    EXPECT_TRUE(refusing->refusals.empty());
    EXPECT_EQ(describe(h.resume(root)), c.then);
    // The refused event is gone with the end recorded, or was used by the next resume; the good
    // one is next in its queue either way.
    EXPECT_EQ(h.take("go"), "good");
    EXPECT_EQ(h.take("go"), std::nullopt);
  }
}

// A run that takes an event whose use the store refuses (a value it can never hold), at its first
// wait, at a wait of its own walk or at a wait inside a fork's branch: as at a resume, the
// instance ends Failed with the refusal's text and the event leaves its queue with that end, so
// the next run of the id reaches the event sent after it instead of failing alike for ever.
TEST(RunSignal, AnEventWhoseUseTheStoreRefusesEndsTheInstanceWhereverItIsTaken) {
  const std::string too_large = "Serialization error: snapshot too large to store";
  const struct {
    const char* name;
    std::function<Node()> definition;
  } cases[] = {
      {"first wait", [] { return signal("gate", "go", std::nullopt, task("b")); }},
      {"own wait", [] { return task("a", signal("gate", "go", std::nullopt, task("b"))); }},
      {"branch wait",
       [] {
         std::vector<Node> branches;
         branches.push_back(signal("gate", "go", std::nullopt, task("b")));
         branches.push_back(task("c"));
         return fork("f", std::move(branches));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto root = shared(c.definition());
    h.send("go", "bad");
    h.send("go", "good");
    auto refusing = std::make_shared<RefusingTakes>(h.memory);
    refusing->refusals = {BackendError::serialization("snapshot too large to store")};
    const std::string first(root->first_task_id());
    EXPECT_EQ(describe(drive(run_block(h.instance_id, kHash, first, bytes("in"), root,
                                       h.executor, refusing))),
              "Failed(" + too_large + ") output=<none>");
    EXPECT_EQ(h.stored().state.name(), "Failed") << "a refused take left the instance going on";
    EXPECT_TRUE(refusing->refusals.empty());
    EXPECT_EQ(h.take("go"), "good") << "the refused event was not taken with the instance's end";
    EXPECT_EQ(h.take("go"), std::nullopt);
  }
}

// A resume whose save settling a due delay, or a wait whose timeout has passed, the store refuses
// would be refused at every resume: the instance ends Failed with the refusal's text instead.
TEST(ResumeParked, ASettleTheStoreRefusesEndsTheInstance) {
  const std::string too_large = "Serialization error: snapshot too large to store";
  const struct {
    const char* name;
    std::function<Node()> definition;
  } cases[] = {
      {"due delay", [] { return delay("d", secs(1), task("b")); }},
      {"timed-out wait",
       [] { return signal("gate", "go", secs(1), task("b")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto root = shared(c.definition());
    ASSERT_TRUE(h.run(root).has_value());
    h.clock->advance(secs(2));
    h.store->fail_write_number(1, BackendError::serialization("snapshot too large to store"));
    EXPECT_EQ(describe(h.resume(root)), "Failed(" + too_large + ") output=<none>")
        << "a refused settle must end the instance, not fail every resume alike";
    EXPECT_EQ(h.stored().state.name(), "Failed");
    EXPECT_TRUE(h.call_ids().empty());
  }
}

// Two walks of one instance at once, in every order the rounds draw (the PostgreSQL tests run
// the same table): nothing stored goes backwards, each event is used at one wait only.
TEST(ConcurrentResumes, NoWalkRewindsAnotherOrUsesAnEventTwice) {
  Harness h;
  asio::io_context io;
  auto recorded = std::make_shared<const concurrent_resumes::Recorded>(h.memory);
  concurrent_resumes::expect_concurrent_resumes_hold(
      io, recorded, [&recorded](const std::string& id) { return recorded->history(id); });
}

// Another runner carries the instance on right before each claim a walk takes after a read or a
// write that took none (the PostgreSQL tests run the same table): the walk runs none of it again.
TEST(WalkClaims, NoWalkRunsWhatAnotherFinishedBeforeItsClaim) {
  Harness h;
  asio::io_context io;
  claim_windows::expect_no_walk_runs_what_another_finished(io, h.memory);
}

// While a walk runs a node, where the stored instance stands is claimed (the PostgreSQL tests run
// the same table): a worker's poll is offered none of it.
TEST(WalkClaims, NoPollTakesTheInstanceFromUnderAWalk) {
  Harness h;
  asio::io_context io;
  claim_windows::expect_no_poll_takes_the_instance_from_under_a_walk(io, h.memory);
}

}  // namespace
}  // namespace korvel_runtime::walk_testing
