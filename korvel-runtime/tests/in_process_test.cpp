/*
 * Tests the synchronous in-process executor, which walks a tree of task, delay, signal-wait and
 * fork nodes. Small builders assemble the trees. Script stands in for task code: it records each
 * call and fails on demand. Sleeps records each sleep asked for and can give one up. Each walk
 * passes a root, an input, a task callable and a sleeper to execute_continuation_sync, then checks
 * the output or error, the order of calls and the sleeps taken. Separate tables check
 * sleep_in_stretches under a wait handler and the arithmetic of next_in_process_retry_delay.
 */
#include "korvel/runtime/in_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/waiting.hpp"
#include "korvel/core/workflow.hpp"

namespace korvel_runtime {
namespace {

using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::RetryPolicy;
using korvel_core::WorkflowContinuation;
using Node = std::unique_ptr<WorkflowContinuation>;

Duration secs(std::uint64_t s) { return Duration{s, 0}; }
Duration millis(std::uint64_t ms) { return Duration::from_millis(ms); }

// Only the id, the optional retry policy and the next node are set; the Task's other two fields
// stay empty.
Node task(std::string id, Node next = nullptr, std::optional<RetryPolicy> policy = std::nullopt) {
  return std::make_unique<WorkflowContinuation>(WorkflowContinuation::Task{
      std::move(id), std::nullopt, std::move(policy), nullptr, std::move(next)});
}
Node delay(std::string id, Duration d, Node next = nullptr) {
  return std::make_unique<WorkflowContinuation>(
      WorkflowContinuation::Delay{std::move(id), d, std::move(next)});
}
Node signal_wait(std::string id, Node next = nullptr) {
  return std::make_unique<WorkflowContinuation>(
      WorkflowContinuation::AwaitSignal{std::move(id), "sig", std::nullopt, std::move(next)});
}
Node fork(std::string id, std::vector<Node> branches, Node join = nullptr) {
  WorkflowContinuation::Fork f{std::move(id), {}, std::move(join)};
  // Each unique_ptr becomes the shared_ptr<const> that Fork holds. Branches keep their order, and
  // the fork tests depend on that order.
  for (auto& b : branches)
    f.branches.push_back(std::shared_ptr<const WorkflowContinuation>(std::move(b)));
  return std::make_unique<WorkflowContinuation>(std::move(f));
}

// A scripted task callable: every call is recorded; a task's output is its input followed by
// ">" and its id, unless the script makes the task fail a number of times ("<id> failed #n").
struct Script {
  std::vector<std::pair<std::string, std::string>> calls;  // (task id, input)
  std::map<std::string, int> failures;                     // task id -> failing attempts
  std::map<std::string, int> attempts;

  SyncTaskFn fn() {
    // The lambda captures this, so the Script must outlive every walk that uses the callable.
    return [this](std::string_view id, Bytes input) -> std::expected<Bytes, TaskFailure> {
      std::string key(id);
      calls.emplace_back(key, std::string(input.view()));
      // Attempts are counted per task id from 1. For an id with no entry in failures, operator[]
      // inserts 0, so that task never fails. With failures["t"] = 2, calls 1 and 2 return "t
      // failed #1" and "t failed #2", and call 3 returns "in>t".
      const int attempt = ++attempts[key];
      if (attempt <= failures[key]) {
        return std::unexpected(TaskFailure(key + " failed #" + std::to_string(attempt)));
      }
      return Bytes(std::string(input.view()) + ">" + key);
    };
  }
  std::vector<std::string> called_ids() const {
    std::vector<std::string> ids;
    for (const auto& call : calls) ids.push_back(call.first);
    return ids;
  }
};

// Records the sleeps asked for; with `give_up` set, the sleep of that number (from 1) is given up.
struct Sleeps {
  std::vector<Duration> taken;
  std::optional<std::size_t> give_up;
  Sleeper fn() {
    return [this](Duration d) {
      taken.push_back(d);
      // A std::nullopt give_up compares unequal to every size, so every sleep reports true. With
      // give_up = 2, the first sleep returns true and the second returns false, which the executor
      // takes as a sleep given up.
      return taken.size() != give_up;
    };
  }
};

std::string run_ok(const WorkflowContinuation& root, Script& script, Sleeps& sleeps,
                   std::string input = "in") {
  // If the walk fails, the expectation records the error message and an empty string is returned,
  // so the caller's comparison fails too instead of reading a missing value.
  auto out = execute_continuation_sync(root, Bytes(std::move(input)), script.fn(), sleeps.fn());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? std::string(out->view()) : std::string();
}

std::string run_error(const WorkflowContinuation& root, Script& script, Sleeps& sleeps) {
  auto out = execute_continuation_sync(root, Bytes(std::string("in")), script.fn(), sleeps.fn());
  EXPECT_FALSE(out.has_value());
  return out ? std::string() : out.error().message();
}

TEST(InProcessExecutor, ChainPassesEachOutputOn) {
  Script script;
  Sleeps sleeps;
  auto root = task("a", task("b", task("c")));
  // Each task appends ">" and its id to the output of the task before it.
  EXPECT_EQ(run_ok(*root, script, sleeps), "in>a>b>c");
  EXPECT_TRUE(sleeps.taken.empty());
}

// A policy is written as retries, initial delay, multiplier and optional cap, as the sleeps and
// call counts below bear out. With failures set to 100, every attempt fails.
struct RetryCase {
  const char* name;
  RetryPolicy policy;
  int failures;
  std::vector<Duration> sleeps;
  int calls;
  bool succeeds;
};

TEST(InProcessExecutor, RetriesSleepTheBackoffSequence) {
  // "initial above max": the first retry sleeps the initial 10 s uncapped, then 10 s × 2 is capped
  // to 3 s. "zero initial never sleeps": zero waits never reach the sleeper, yet all four attempts
  // run. "no retries": exactly one call is made.
  const std::vector<RetryCase> cases = {
      {"two retries doubling", {2, secs(1), 2.0f, std::nullopt}, 100, {secs(1), secs(2)}, 3, false},
      {"capped at max delay",
       {5, secs(1), 2.0f, secs(3)},
       100,
       {secs(1), secs(2), secs(3), secs(3), secs(3)},
       6,
       false},
      {"initial above max", {2, secs(10), 2.0f, secs(3)}, 100, {secs(10), secs(3)}, 3, false},
      {"halving",
       {3, secs(1), 0.5f, std::nullopt},
       100,
       {secs(1), millis(500), millis(250)},
       4,
       false},
      {"zero initial never sleeps", {3, Duration{}, 2.0f, std::nullopt}, 100, {}, 4, false},
      {"success on third attempt",
       {5, secs(1), 2.0f, std::nullopt},
       2,
       {secs(1), secs(2)},
       3,
       true},
      {"no retries", {0, secs(1), 2.0f, std::nullopt}, 100, {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.failures["t"] = c.failures;
    Sleeps sleeps;
    auto root = task("t", nullptr, c.policy);
    auto out = execute_continuation_sync(*root, Bytes(std::string("in")), script.fn(), sleeps.fn());
    // Durations are compared whole, so millis(500) must equal the product of 1 s and 0.5 exactly.
    EXPECT_EQ(sleeps.taken, c.sleeps);
    EXPECT_EQ(static_cast<int>(script.calls.size()), c.calls);
    if (c.succeeds) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->view(), "in>t");
    } else {
      ASSERT_FALSE(out.has_value());
      ASSERT_TRUE(out.error().is<RuntimeError::Task>());
      // The error is the last attempt's.
      EXPECT_EQ(out.error().message(), "t failed #" + std::to_string(c.calls));
    }
  }
}

TEST(InProcessExecutor, TaskWithoutPolicyFailsAtOnceAndStopsTheWalk) {
  Script script;
  // Without a policy the first failure is final: no sleep is taken and "b" never runs.
  script.failures["a"] = 1;
  Sleeps sleeps;
  auto root = task("a", task("b"));
  EXPECT_EQ(run_error(*root, script, sleeps), "a failed #1");
  EXPECT_EQ(script.called_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(sleeps.taken.empty());
}

TEST(InProcessExecutor, ThrowingTaskIsAFailedAttempt) {
  Sleeps sleeps;
  int calls = 0;
  SyncTaskFn thrower = [&](std::string_view, Bytes) -> std::expected<Bytes, TaskFailure> {
    ++calls;
    throw std::runtime_error("exploded");
  };
  // One retry with a zero initial delay: both attempts throw, and the error's message is the
  // exception's what().
  auto root = task("t", nullptr, RetryPolicy{1, Duration{}, 2.0f, std::nullopt});
  auto out = execute_continuation_sync(*root, Bytes(std::string("in")), thrower, sleeps.fn());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "exploded");
  EXPECT_EQ(calls, 2);
}

// An interruption (an attempt that reports one, or a sleep given up) ends the walk at once as an
// interruption: no retry, no further sleep, nothing after it runs.
TEST(InProcessExecutor, InterruptionsEndTheWalkAtOnce) {
  const RetryPolicy retries{3, secs(1), 2.0f, std::nullopt};
  struct Case {
    const char* name;
    bool task_interrupted;                 // "b" reports an interruption on its first attempt
    std::optional<std::size_t> give_up;    // the sleep that is given up
    std::vector<std::string> calls;
    std::size_t sleeps;
  };
  // Sleep 1 is the 5 s delay "d", and sleep 2 is b's first retry wait. "interrupted attempt": b
  // reports an interruption, so only the delay slept. "retry wait given up": b fails, its wait is
  // given up, and no second attempt follows. "delay given up": the walk ends before b, so only a
  // ran.
  const std::vector<Case> cases = {
      {"interrupted attempt is not retried", true, std::nullopt, {"a", "b"}, 1},
      {"retry wait given up", false, 2, {"a", "b"}, 2},
      {"delay given up", false, 1, {"a"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeps sleeps;
    sleeps.give_up = c.give_up;
    std::vector<std::string> calls;
    SyncTaskFn fn = [&](std::string_view id, Bytes input) -> std::expected<Bytes, TaskFailure> {
      calls.emplace_back(id);
      // Tasks other than "b" return their input unchanged.
      if (id != "b") return input;
      if (c.task_interrupted) return std::unexpected(TaskFailure::interrupted("stopped"));
      return std::unexpected(TaskFailure("b failed"));
    };
    auto root = task("a", delay("d", secs(5), task("b", task("c"), retries)));
    auto out = execute_continuation_sync(*root, Bytes(std::string("in")), fn, sleeps.fn());
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_interruption()) << out.error().message();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleeps.taken.size(), c.sleeps);
  }
}

// With a wait handler installed, a sleep is a wait for others taken in short stretches, and it is
// given up as soon as the handler says so; without one it simply sleeps. A stretch counts by the
// time that really passed, which a busy machine lengthens, so the stretches themselves are
// checked with sleeps whose length the test sets.
TEST(InProcessExecutor, SleepsAreWaitsThatTheHandlerCanEnd) {
  struct Handler final : korvel_core::WaitHandler {
    explicit Handler(int give_up_at) : give_up_at(give_up_at) {}
    // The flag is set only while the wait callback runs, so a stretch can tell whether it was
    // called inside a wait.
    void run_wait(void (*wait)(void*), void* arg) override {
      ++waits;
      in_wait = true;
      wait(arg);
      in_wait = false;
    }
    // Questions are counted from 1. The answer is "give up" from question give_up_at onward.
    bool interrupted() override { return ++asked >= give_up_at; }
    int give_up_at;
    int waits = 0;
    int asked = 0;
    bool in_wait = false;
  };
  // No handler is installed yet, so this is a plain 1 ms sleep that completes.
  EXPECT_TRUE(sleep_for_duration(millis(1)));
  {
    Handler patient(1000);
    korvel_core::ScopedWaitHandler scope(patient);
    EXPECT_TRUE(sleep_for_duration(millis(120)));
    // However late each stretch ended, the handler was asked after each one but the last.
    EXPECT_GE(patient.waits, 1);
    EXPECT_EQ(patient.asked, patient.waits - 1);
  }
  {
    Handler impatient(2);
    korvel_core::ScopedWaitHandler scope(impatient);
    // The first question answers "go on" and the second answers "give up". The hour-long sleep
    // therefore ends after two stretches and returns false.
    EXPECT_FALSE(sleep_for_duration(secs(3600)));
    EXPECT_EQ(impatient.asked, 2);
    EXPECT_EQ(impatient.waits, 2);
  }

  using namespace std::chrono_literals;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    Duration duration;
    nanoseconds late;                 // how much longer than asked each stretch takes
    int give_up_at;                   // the question the handler first answers "give up"
    std::vector<nanoseconds> pieces;  // the stretches asked for, in order
    int asked;
    bool slept;
  };
  // With late set to 0, 120 ms is split into 50 + 50 + 20, with a question after each of the first
  // two. With late set to 30 ms, the first 50 ms stretch takes 80 ms, leaving 40 ms; that stretch
  // takes 70 ms and ends the sleep after a single question. With late set to 950 ms, one 50 ms
  // stretch takes 1 s, covering all of secs(1).
  const std::vector<Case> cases = {
      {"stretches of at most 50 ms", millis(120), 0ns, 1000, {50ms, 50ms, 20ms}, 2, true},
      {"down to the nanosecond", Duration{0, 100'000'001}, 0ns, 1000, {50ms, 50ms, 1ns}, 2, true},
      // What a late stretch overslept is not slept again.
      {"a late stretch counts in full", millis(120), 30ms, 1000, {50ms, 40ms}, 1, true},
      {"whole seconds count down too", secs(1), 950ms, 1000, {50ms}, 0, true},
      // Nothing is left after the last stretch, so nothing is asked: a "give up" then is not met.
      {"no question after the last stretch", millis(50), 0ns, 1, {50ms}, 0, true},
      {"given up at the first question", millis(100), 0ns, 1, {50ms}, 1, false},
      {"given up at the second question", secs(3600), 0ns, 2, {50ms, 50ms}, 2, false},
      {"nothing to sleep", Duration{}, 0ns, 1, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler(c.give_up_at);
    korvel_core::ScopedWaitHandler scope(handler);
    std::vector<nanoseconds> pieces;
    int outside_a_wait = 0;
    // The callable replaces the real sleep of one stretch. It receives the length asked for and
    // returns the time that passed, piece + late, without sleeping.
    const bool slept = sleep_in_stretches(c.duration, [&](nanoseconds piece) {
      pieces.push_back(piece);
      if (!handler.in_wait) ++outside_a_wait;
      return piece + c.late;
    });
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(outside_a_wait, 0);  // every stretch is a wait for others
    EXPECT_EQ(handler.waits, static_cast<int>(pieces.size()));
    EXPECT_EQ(handler.asked, c.asked);
  }
}

TEST(InProcessExecutor, RetryDelayArithmetic) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The saturation value is the largest seconds count plus 999,999,999 ns.
  const Duration largest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::optional<Duration> previous;
    Duration expected;
  };
  // With no previous delay, the initial delay comes back uncapped. Otherwise previous × multiplier
  // is computed in single precision, rounded to the nanosecond with ties to even, saturated at
  // largest, then capped by max. "huge product then max" shows the cap applies after saturation.
  // "NaN multiplier waits zero" shows a NaN result gives zero even when a cap is set.
  const std::vector<Case> cases = {
      {"first retry ignores max", {9, secs(10), 2.0f, secs(3)}, std::nullopt, secs(10)},
      {"previous at max stays at max", {9, secs(1), 0.5f, secs(3)}, secs(3), secs(3)},
      {"product capped", {9, secs(1), 2.0f, secs(3)}, secs(2), secs(3)},
      // 1/1024 s is 976562.5 ns and 3/1024 s is 2929687.5 ns: ties go to the even count.
      {"tie rounds down to even",
       {9, secs(1), 1.0f / 1024, std::nullopt},
       secs(1),
       Duration{0, 976'562}},
      {"tie rounds up to even",
       {9, secs(1), 3.0f / 1024, std::nullopt},
       secs(1),
       Duration{0, 2'929'688}},
      // 1 s + 100 ns is 1.00000011920928955 s in single precision.
      {"single precision", {9, secs(1), 1.0f, std::nullopt}, Duration{1, 100}, Duration{1, 119}},
      {"infinite multiplier saturates", {9, secs(1), inf, std::nullopt}, secs(1), largest},
      {"huge product saturates", {9, secs(1), 1e30f, std::nullopt}, secs(1), largest},
      {"huge product then max", {9, secs(1), 1e30f, secs(60)}, secs(1), secs(60)},
      {"negative multiplier waits zero", {9, secs(1), -2.0f, std::nullopt}, secs(1), Duration{}},
      {"NaN multiplier waits zero", {9, secs(1), nan, secs(60)}, secs(1), Duration{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Duration got = next_in_process_retry_delay(c.policy, c.previous);
    // The fields are compared separately, so a failure shows which part is off.
    EXPECT_EQ(got.secs, c.expected.secs);
    EXPECT_EQ(got.nanos, c.expected.nanos);
  }
}

TEST(InProcessExecutor, DelaysSleepAndPassTheirInputOn) {
  Script script;
  Sleeps sleeps;
  // The zero-length delay asks for no sleep, and both delays pass "in>a" on unchanged.
  auto root = task("a", delay("zero", Duration{}, delay("two", secs(2), task("b"))));
  EXPECT_EQ(run_ok(*root, script, sleeps), "in>a>b");
  EXPECT_EQ(sleeps.taken, std::vector<Duration>{secs(2)});

  Script ends_with_delay;
  Sleeps more;
  // A delay as the last node ends the walk, with its input as the output.
  auto tail = task("a", delay("d", secs(1)));
  EXPECT_EQ(run_ok(*tail, ends_with_delay, more), "in>a");
}

TEST(InProcessExecutor, SignalWaitIsRefusedAfterTheTasksBeforeIt) {
  Script script;
  Sleeps sleeps;
  // The sync executor cannot wait for a signal. The walk stops there with a ResumeError, after a
  // and b have run and before c.
  auto root = task("a", task("b", signal_wait("wait1", task("c"))));
  auto out = execute_continuation_sync(*root, Bytes(std::string("in")), script.fn(), sleeps.fn());
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().workflow_error(), nullptr);
  EXPECT_TRUE(out.error().workflow_error()->is<korvel_core::WorkflowError::ResumeError>());
  EXPECT_EQ(out.error().message(),
            "Cannot resume workflow: AwaitSignal 'wait1' not supported in sync executor");
  EXPECT_EQ(script.called_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(InProcessExecutor, ForkRunsBranchesInOrderAndJoinsTheirOutputs) {
  Script script;
  Sleeps sleeps;
  std::vector<Node> branches;
  branches.push_back(task("a"));
  branches.push_back(task("b"));
  // Each branch gets the fork's input "x". The join receives a JSON array of [branch id, output
  // bytes] pairs in branch order, and its output then flows on to "after".
  auto root = fork("a||b", std::move(branches), task("j", task("after")));
  const std::string out = run_ok(*root, script, sleeps, "x");

  // "x>a" is 120,62,97 and "x>b" is 120,62,98.
  const std::string join_input = R"([["a",[120,62,97]],["b",[120,62,98]]])";
  EXPECT_EQ(script.calls,
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "x"}, {"b", "x"}, {"j", join_input}, {"after", join_input + ">j"}}));
  EXPECT_EQ(out, join_input + ">j>after");
}

TEST(InProcessExecutor, FailingBranchStopsTheFork) {
  Script script;
  script.failures["a"] = 1;
  Sleeps sleeps;
  std::vector<Node> branches;
  branches.push_back(task("a"));
  branches.push_back(task("b"));
  // Branches run one after another, so a's failure ends the walk before b or the join is called.
  auto root = fork("a||b", std::move(branches), task("j"));
  EXPECT_EQ(run_error(*root, script, sleeps), "a failed #1");
  EXPECT_EQ(script.called_ids(), std::vector<std::string>{"a"});
}

TEST(InProcessExecutor, ForkWithoutJoinReturnsItsLastBranch) {
  Script script;
  Sleeps sleeps;
  std::vector<Node> branches;
  branches.push_back(task("a"));
  branches.push_back(task("b", task("c")));
  // Without a join, the fork's value is the output of the last branch's whole chain, here b then
  // c. Branch a still runs, but its output is dropped.
  auto root = fork("a||b", std::move(branches));
  EXPECT_EQ(run_ok(*root, script, sleeps), "in>b>c");
}

TEST(InProcessExecutor, ForkWithoutBranches) {
  Script script;
  Sleeps sleeps;
  // With neither branches nor a join there is nothing to return, so this is an error. With a join,
  // the join gets the empty list "[]".
  auto empty = fork("f", {});
  EXPECT_EQ(run_error(*empty, script, sleeps), "Fork has no branches and no join task");

  auto with_join = fork("f", {}, task("j"));
  EXPECT_EQ(run_ok(*with_join, script, sleeps), "[]>j");
}

TEST(InProcessExecutor, BranchIdIsTheRootNodeIdWhateverItsKind) {
  Script script;
  Sleeps sleeps;
  std::vector<Node> inner;
  inner.push_back(task("x"));
  inner.push_back(task("y"));
  std::vector<Node> outer;
  // The pair's label is the branch root's id: "inner" for the nested fork and "d" for the delay,
  // not the ids of the tasks whose output they carry.
  outer.push_back(fork("inner", std::move(inner)));  // no join: its value is y's output
  outer.push_back(delay("d", Duration{}, task("z")));
  auto root = fork("outer", std::move(outer), task("j"));
  run_ok(*root, script, sleeps, "");
  ASSERT_EQ(script.calls.back().first, "j");
  // ">y" is 62,121 and ">z" is 62,122.
  EXPECT_EQ(script.calls.back().second, R"([["inner",[62,121]],["d",[62,122]]])");
}

TEST(InProcessExecutor, LongChainsAndDeepForksRunOnASmallStack) {
  constexpr int kTasks = 100'000;
  Node chain;
  // The chain is built from its end, so t0 is the root. Every task returns its input, so the
  // output is "v".
  for (int i = kTasks - 1; i >= 0; --i) chain = task("t" + std::to_string(i), std::move(chain));
  int calls = 0;
  SyncTaskFn count = [&](std::string_view, Bytes input) -> std::expected<Bytes, TaskFailure> {
    ++calls;
    return input;
  };
  Sleeps sleeps;
  auto out = execute_continuation_sync(*chain, Bytes(std::string("v")), count, sleeps.fn());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->view(), "v");
  EXPECT_EQ(calls, kTasks);

  // Forks nested as each other's only branch, without joins.
  constexpr int kDepth = 10'000;
  Node nested = task("leaf");
  for (int i = 0; i < kDepth; ++i) {
    std::vector<Node> one;
    one.push_back(std::move(nested));
    // Each fork has one branch and no join, so its value is that branch's output. The leaf's "v"
    // comes out after a single call.
    nested = fork("f" + std::to_string(i), std::move(one));
  }
  calls = 0;
  out = execute_continuation_sync(*nested, Bytes(std::string("v")), count, sleeps.fn());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->view(), "v");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvel_runtime
