/*
 * Tests two things: the message text each WorkflowError variant renders, and how TaskClaim and
 * build_available_task decide claim expiry and task input. ClaimTest holds a ScopedClock over a
 * ManualClock fixed at one instant for each of its tests, so is_expired is judged against a known
 * time. The remaining tests feed snapshots in different states to build_available_task and check
 * which input it picks or whether it returns nullopt.
 */
#include "korvel/core/error.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/task_claim.hpp"

namespace korvel_core {
namespace {

using E = WorkflowError;

// A nullopt reason drops the ": reason" suffix, but an empty reason keeps the colon. Waiting shows
// the fraction at millisecond or nanosecond width as the value needs, and none when it is zero.
// TaskTimedOut shows seconds with a fraction at one second or more, and whole milliseconds below
// that.
TEST(WorkflowError, Messages) {
  // Seconds since the epoch plus nanoseconds. AwaitingSignal reuses it, and its message leaves the
  // wake time out.
  const Instant wake{1740816309, 250'000'000};  // 2025-03-01 08:05:09.250 UTC
  struct Case {
    WorkflowError error;
    std::string text;
  };
  const Case cases[] = {
      {{E::DuplicateTaskId{"t"}}, "Duplicate task id: 't'"},
      {{E::TaskNotFound{"t"}}, "Task 't' not found in registry"},
      {{E::TaskNotImplemented{"t"}}, "Task 't' has no implementation"},
      {{E::DefinitionMismatch{"aaa", "bbb"}},
       "Workflow definition mismatch: expected hash 'aaa', found 'bbb'"},
      {{E::Cancelled{std::nullopt, "ops"}}, "Workflow cancelled"},
      {{E::Cancelled{"maintenance", "ops"}}, "Workflow cancelled: maintenance"},
      {{E::Paused{std::nullopt, std::nullopt}}, "Workflow paused"},
      {{E::Paused{"", "ops"}}, "Workflow paused: "},
      {{E::EmptyFork{}}, "Fork has no branches and no join task"},
      {{E::TaskPanicked{"boom"}}, "Task panicked: boom"},
      {{E::ResumeError{"no task results available"}},
       "Cannot resume workflow: no task results available"},
      {{E::Deserialization{"bad"}}, "Deserialization error: bad"},
      {{E::BranchNotFound{"b"}}, "Branch 'b' not found"},
      {{E::Waiting{wake}}, "Workflow waiting until 2025-03-01 08:05:09.250 UTC"},
      {{E::Waiting{{1740816309, 123'456'789}}},
       "Workflow waiting until 2025-03-01 08:05:09.123456789 UTC"},
      {{E::Waiting{{1740816309, 0}}}, "Workflow waiting until 2025-03-01 08:05:09 UTC"},
      {{E::TaskTimedOut{"t", {2, 500'000'000}}}, "Task 't' timed out after 2.5s"},
      {{E::TaskTimedOut{"t", {0, 500'000'000}}}, "Task 't' timed out after 500ms"},
      {{E::AwaitingSignal{"wait1", "approve", wake}},
       "Workflow awaiting signal 'approve' at node 'wait1'"},
      {{E::SignalConsumed{}}, "Signal consumed (internal)"},
      {{E::ClaimedByWorker{}}, "Claimed by a worker (internal)"},
  };
  // Every case runs even after a mismatch, so one run reports every wrong message.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Each test gets its own clock, standing at the last nanosecond of second kNow, so the boundary
// cases below sit within one nanosecond of it.
class ClaimTest : public ::testing::Test {
 protected:
  // Unsigned because the claim's fourth argument takes it directly; it is cast to signed seconds
  // wherever an Instant is built.
  static constexpr std::uint64_t kNow = 1767225600;
  ScopedClock scoped_{
      std::make_shared<ManualClock>(Instant{static_cast<std::int64_t>(kNow), 999'999'999})};
};

// An expiry equal to the clock already counts as expired, one a second later does not, and a claim
// with no expiry never expires.
TEST_F(ClaimTest, ExpiryBoundary) {
  const std::int64_t n = static_cast<std::int64_t>(kNow);
  const std::pair<std::optional<Instant>, bool> cases[] = {
      {Instant{n - 1, 0}, true},
      {Instant{n, 999'999'999}, true},  // the clock stands exactly there
      {Instant{n + 1, 0}, false},
      {std::nullopt, false}};
  for (const auto& [expires_at, expired] : cases) {
    TaskClaim claim{"i", "t", "w", kNow - 10, expires_at};
    // On failure the expiry is printed, with a default Instant standing for nullopt.
    EXPECT_EQ(claim.is_expired(), expired) << expires_at.value_or(Instant{}).to_display();
  }
}

// The expiry every store computes for a claim: exact at the store's precision, rounded up to it
// (never earlier than the lifetime asked for, never later by a whole precision step), and none
// outside the instant range.
TEST_F(ClaimTest, ExpiryAfter) {
  const std::int64_t n = static_cast<std::int64_t>(kNow);
  // Resolution is counted in nanoseconds per step, so 1 keeps nanoseconds and 1000 rounds to
  // microseconds. For example, n s + 700'000'001 ns plus 0.5 s is n+1 s + 200'000'001 ns, which
  // rounds up to 200'001'000 ns.
  constexpr std::uint32_t kMicros = 1000;
  const struct {
    const char* name;
    Instant base;
    SignedDuration lifetime;
    std::uint32_t resolution;
    std::optional<Instant> expiry;
  } cases[] = {
      {"whole seconds", {n, 0}, {300, 0}, 1, Instant{n + 300, 0}},
      {"a fraction stays a fraction", {n, 700'000'000}, {0, 500'000'000}, 1,
       Instant{n + 1, 200'000'000}},
      {"nanoseconds carry exactly", {n, 500'000'000}, {0, 500'000'000}, 1, Instant{n + 1, 0}},
      {"rounded up to the microsecond", {n, 700'000'001}, {0, 500'000'000}, kMicros,
       Instant{n + 1, 200'001'000}},
      {"a microsecond multiple is kept", {n, 700'000'000}, {0, 500'000'000}, kMicros,
       Instant{n + 1, 200'000'000}},
      {"negative lifetime", {n, 0}, {-1, 500'000'000}, 1, Instant{n - 1, 500'000'000}},
      {"before 1970, rounded toward later", {-10, 1}, {5, 0}, kMicros, Instant{-5, 1000}},
      {"at the latest instant", {Instant::max().secs - 1, 999'999'999}, {1, 0}, 1,
       Instant::max()},
      {"rounded past the latest instant", {Instant::max().secs - 1, 999'999'999}, {1, 0},
       kMicros, std::nullopt},
      {"past the latest instant", Instant::max(), {1, 0}, 1, std::nullopt},
      {"past the signed range", {n, 0}, {std::numeric_limits<std::int64_t>::max(), 0}, 1,
       std::nullopt},
  };
  // Each case is identified by its name on failure.
  for (const auto& c : cases)
    EXPECT_EQ(TaskClaim::expiry_after(c.base, c.lifetime, c.resolution), c.expiry) << c.name;
}

// The expected AvailableTask holds the instance id, task id, definition hash and input, in that
// order.
TEST_F(ClaimTest, AvailableTaskInput) {
  auto fresh = WorkflowSnapshot::with_initial_input("i", "h", Bytes::copy_of("in"));
  EXPECT_EQ(build_available_task(fresh, "t"), (AvailableTask{"i", "t", "h", Bytes::copy_of("in")}));

  // Once a node has completed, its output is the input; the initial input is no fallback.
  auto done_one = fresh;
  // Completing a node other than the requested task still makes that node's output the input.
  done_one.mark_task_completed("a", Bytes::copy_of("out"));
  EXPECT_EQ(build_available_task(done_one, "t")->input, Bytes::copy_of("out"));
  auto paused = done_one;
  // A paused workflow offers no task, even though it has an output to give.
  paused.mark_paused(PauseRequest::make(std::nullopt, std::nullopt));
  EXPECT_EQ(build_available_task(paused, "t"), std::nullopt);

  auto no_input = fresh;
  // A fresh snapshot without initial input has nothing to hand out, so no task is built.
  no_input.initial_input.reset();
  EXPECT_EQ(build_available_task(no_input, "t"), std::nullopt);
}

}  // namespace
}  // namespace korvel_core
