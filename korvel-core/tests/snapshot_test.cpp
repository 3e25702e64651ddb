/*
 * Tests the workflow snapshot against a manual clock that each test installs: creation stamps,
 * which operations act in which state, what readers expose per state, retry waits and task
 * deadlines. Tests build snapshots through the fixture helpers and advance the clock before the
 * operation under test. They then compare updated_at and every computed instant with the time that
 * advance returned. The checks hold only because the snapshot reads time through the scoped clock,
 * whose lifetime matches the fixture's.
 */
#include "korvel/core/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvel_core {
namespace {

using State = WorkflowSnapshotState;
// The largest signed 64-bit millisecond count, which is the cap that the huge-timeout cases expect
// timeout_ms to reach.
constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();

// Seconds plus nanoseconds. For example, secs(1, 500'000'000) is 1.5 s, and the deadline test
// expects it to be stored as 1500 ms.
constexpr Duration secs(std::uint64_t s, std::uint32_t nanos = 0) { return Duration{s, nanos}; }
Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }

// Every test runs on a manual clock that starts at 2026-01-01T00:00:00Z, so every stamp and
// deadline below is exact.
class SnapshotTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartSecs = 1767225600;

  // Moves the clock on and returns the new time.
  Instant advance(std::uint64_t s, std::uint32_t nanos = 0) {
    // Reading now() back, instead of computing the sum, gives tests exactly the instant the
    // snapshot itself will read.
    clock_->advance(secs(s, nanos));
    return clock_->now();
  }
  Instant current() const { return clock_->now(); }

  // An in-progress instance with one result, a position, a deadline and a retry record.
  WorkflowSnapshot in_progress() {
    auto s = WorkflowSnapshot::with_initial_input("i1", "hash", bytes("in"));
    s.mark_task_completed("a", bytes("out-a"));
    s.update_position({ExecutionPosition::AtTask{"b"}});
    s.set_task_deadline("b", secs(5));
    // Recorded after the deadline, so the snapshot holds both a deadline and a non-empty retry
    // record that later tests can compare across transitions.
    s.record_retry("b", RetryPolicy{3, secs(1), 2.0f, std::nullopt}, "boom", "w1");
    return s;
  }
  // Applies at most one transition at the current clock time. "InProgress", or any unknown name,
  // returns the in-progress snapshot unchanged.
  WorkflowSnapshot in_state(std::string_view name) {
    WorkflowSnapshot s = in_progress();
    if (name == "Completed") s.mark_completed(bytes("final"));
    if (name == "Failed") s.mark_failed("broken");
    if (name == "Cancelled") s.mark_cancelled("stop", "ops", "b");
    if (name == "Paused") s.mark_paused(PauseRequest::make("hold", "ops"));
    return s;
  }

  // Declared before scoped_ because scoped_ is initialised from it, and members initialise in
  // declaration order.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Instant::from_unix_seconds(kStartSecs));
  ScopedClock scoped_{clock_};
};

TEST_F(SnapshotTest, NewSnapshot) {
  // At the start second plus 0.7 s, created_at is still kStartSecs, so stamps truncate to whole
  // seconds rather than round.
  advance(0, 700'000'000);  // the fraction of the second is dropped
  auto s = WorkflowSnapshot::with_initial_input("i1", "h", bytes("42"));
  EXPECT_EQ(s.created_at, static_cast<std::uint64_t>(kStartSecs));
  EXPECT_EQ(s.updated_at, s.created_at);
  // A fresh instance is InProgress at NotStarted, with no results and no last completed task.
  EXPECT_EQ(s.state, (State{State::InProgress{{ExecutionPosition::NotStarted{}}, {}, {}}}));
  EXPECT_EQ(s.initial_input, bytes("42"));
  EXPECT_FALSE(s.task_deadline);
  EXPECT_TRUE(s.task_retries.empty());
}

// Rows: operations; columns: the state they are applied to. An empty cell means the operation
// does not act there and must leave the snapshot untouched, updated_at included; otherwise the
// state it leads to, with updated_at stamped.
TEST_F(SnapshotTest, StateMachineTable) {
  // Same order as the five columns of each row's results.
  const std::string_view states[] = {"InProgress", "Completed", "Failed", "Cancelled", "Paused"};
  struct Row {
    const char* op;
    std::function<void(WorkflowSnapshot&)> apply;
    std::string_view results[5];
  };
  const Row rows[] = {
      {"mark_task_completed",
       [](WorkflowSnapshot& s) { s.mark_task_completed("c", bytes("x")); },
       {"InProgress", "", "", "", ""}},
      {"update_position",
       [](WorkflowSnapshot& s) { s.update_position({ExecutionPosition::AtTask{"c"}}); },
       {"InProgress", "", "", "", ""}},
      {"mark_paused",
       [](WorkflowSnapshot& s) { s.mark_paused(PauseRequest::make("again", std::nullopt)); },
       {"Paused", "", "", "", ""}},
      {"mark_unpaused",
       [](WorkflowSnapshot& s) { s.mark_unpaused(); },
       {"", "", "", "", "InProgress"}},
      {"mark_cancelled",
       [](WorkflowSnapshot& s) { s.mark_cancelled(std::nullopt, std::nullopt, std::nullopt); },
       {"Cancelled", "Cancelled", "Cancelled", "Cancelled", "Cancelled"}},
      {"mark_completed",
       [](WorkflowSnapshot& s) { s.mark_completed(bytes("f")); },
       {"Completed", "Completed", "Completed", "Completed", "Completed"}},
      {"mark_failed",
       [](WorkflowSnapshot& s) { s.mark_failed("e"); },
       {"Failed", "Failed", "Failed", "Failed", "Failed"}},
  };
  // The clock is never reset, so it accumulates 10 s per cell across all 35 cells. Each comparison
  // uses only the instant taken in its own cell.
  for (const auto& row : rows) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(row.op) + " on " + std::string(states[i]));
      // A fresh snapshot for each cell keeps one operation's effect out of the next.
      WorkflowSnapshot before = in_state(states[i]);
      ASSERT_EQ(before.state.name(), states[i]);
      // Advancing before the copy makes a new stamp differ from the one in_state left. The
      // empty-cell check then catches any stray stamp, because it compares the whole snapshot.
      const Instant later = advance(10);
      WorkflowSnapshot after = before;
      row.apply(after);
      if (row.results[i].empty()) {
        EXPECT_EQ(after, before);
      } else {
        EXPECT_EQ(after.state.name(), row.results[i]);
        EXPECT_EQ(after.updated_at, later.unix_seconds());
      }
    }
  }
}

TEST_F(SnapshotTest, CompletedResults) {
  auto s = WorkflowSnapshot::with_initial_input("i1", "h", bytes("in"));
  s.mark_task_completed("a", bytes("1"));
  s.mark_task_completed("b", bytes("2"));
  // Completing "a" again replaces its result in place. The size stays 2, and "a" becomes the last
  // completed task again even though "b" was completed after the first "a".
  s.mark_task_completed("a", bytes("3"));
  const auto& st = std::get<State::InProgress>(s.state.kind);
  EXPECT_EQ(st.completed_tasks.size(), 2u);
  EXPECT_EQ(st.last_completed_task_id, "a");
  // The reader returns a pointer into the stored map, not a copy. For an unknown id it returns
  // nullptr.
  EXPECT_EQ(s.get_task_result("a"), &st.completed_tasks.at("a"));
  EXPECT_EQ(s.get_task_result("a")->task_id, "a");
  EXPECT_EQ(s.get_task_result_bytes("a"), bytes("3"));
  EXPECT_EQ(s.get_last_task_output(), bytes("3"));
  EXPECT_EQ(s.get_task_result("zzz"), nullptr);
}

// What each state exposes to readers.
TEST_F(SnapshotTest, ReadersPerState) {
  using Details = std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  struct Case {
    std::string_view state;
    bool has_result;
    bool has_last_output;
    std::optional<WorkflowStatus> status;
    Details pause;
    Details cancel;
  };
  // Cancelled and Paused keep the in-progress results, so "a" stays readable, but only InProgress
  // answers the last output. Completed and Failed drop the results. as_terminal_status gives a
  // status for every state except InProgress, Paused included.
  const Case cases[] = {
      {"InProgress", true, true, std::nullopt, std::nullopt, std::nullopt},
      {"Completed", false, false, WorkflowStatus{WorkflowStatus::Completed{}}, std::nullopt,
       std::nullopt},
      {"Failed", false, false, WorkflowStatus{WorkflowStatus::Failed{"broken"}}, std::nullopt,
       std::nullopt},
      {"Cancelled", true, false, WorkflowStatus{WorkflowStatus::Cancelled{"stop", "ops"}},
       std::nullopt, Details{{"stop", "ops"}}},
      {"Paused", true, false, WorkflowStatus{WorkflowStatus::Paused{"hold", "ops"}},
       Details{{"hold", "ops"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    WorkflowSnapshot s = in_state(c.state);
    EXPECT_EQ(s.get_task_result_bytes("a"),
              c.has_result ? std::optional<Bytes>(bytes("out-a")) : std::nullopt);
    EXPECT_EQ(s.get_last_task_output().has_value(), c.has_last_output);
    EXPECT_EQ(s.state.as_terminal_status(), c.status);
    EXPECT_EQ(s.state.pause_details(), c.pause);
    EXPECT_EQ(s.state.cancellation_details(), c.cancel);
  }
}

TEST_F(SnapshotTest, PauseKeepsProgressAndStampsTheTransitionTime) {
  PauseRequest request = PauseRequest::make("hold", "ops");
  // make stamps requested_at with the clock at creation. The paused state is checked below against
  // the later transition time, one hour on.
  EXPECT_EQ(request.requested_at, current());
  WorkflowSnapshot s = in_progress();
  const auto kept = std::get<State::InProgress>(s.state.kind);
  const auto retries = s.task_retries;
  const Instant later = advance(3600);
  s.mark_paused(request);

  // Paused carries completed_tasks, position and last_completed_task_id unchanged. The deadline is
  // cleared and retry records are kept, so mark_unpaused can rebuild the exact earlier InProgress
  // value.
  EXPECT_EQ(s.state, (State{State::Paused{"hold", "ops", later, kept.completed_tasks, kept.position,
                                          kept.last_completed_task_id}}));
  EXPECT_FALSE(s.task_deadline);
  EXPECT_EQ(s.task_retries, retries);

  s.mark_unpaused();
  EXPECT_EQ(s.state, State{kept});
  EXPECT_EQ(s.task_retries, retries);
}

TEST_F(SnapshotTest, EndStatesKeepOrDropRecords) {
  WorkflowSnapshot s = in_progress();
  const auto results = std::get<State::InProgress>(s.state.kind).completed_tasks;
  const Instant later = advance(1);

  WorkflowSnapshot cancelled = s;
  cancelled.mark_cancelled("stop", "ops", "b");
  // Cancelling from InProgress keeps the results and the given task id. Like pausing, it clears
  // the deadline and keeps retry records.
  EXPECT_EQ(cancelled.state, (State{State::Cancelled{"stop", "ops", later, results, "b"}}));
  EXPECT_FALSE(cancelled.task_deadline);
  EXPECT_EQ(cancelled.task_retries, s.task_retries);

  // From any other state a cancellation carries no results.
  WorkflowSnapshot from_paused = in_state("Paused");
  from_paused.mark_cancelled(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::get<State::Cancelled>(from_paused.state.kind).completed_tasks.empty());

  // Unlike cancel and pause, both Completed and Failed clear the deadline and the retry records.
  for (bool complete : {true, false}) {
    WorkflowSnapshot ended = s;
    if (complete) {
      ended.mark_completed(bytes("f"));
      EXPECT_EQ(ended.state, State{State::Completed{bytes("f")}});
    } else {
      ended.mark_failed("e");
      EXPECT_EQ(ended.state, State{State::Failed{"e"}});
    }
    EXPECT_FALSE(ended.task_deadline);
    EXPECT_TRUE(ended.task_retries.empty());
  }
}

TEST_F(SnapshotTest, Names) {
  // Default-constructed alternatives suffice here, because the name depends only on which
  // alternative is held.
  const std::pair<ExecutionPosition, std::string_view> positions[] = {
      {{ExecutionPosition::NotStarted{}}, "NotStarted"},
      {{ExecutionPosition::AtTask{}}, "AtTask"},
      {{ExecutionPosition::AtFork{}}, "AtFork"},
      {{ExecutionPosition::AtJoin{}}, "AtJoin"},
      {{ExecutionPosition::AtDelay{}}, "AtDelay"},
      {{ExecutionPosition::AtSignal{}}, "AtSignal"},
  };
  for (const auto& [position, name] : positions) EXPECT_EQ(position.name(), name);
  EXPECT_EQ(signal_kind_name(SignalKind::Cancel), "Cancel");
  EXPECT_EQ(signal_kind_name(SignalKind::Pause), "Pause");
}

// The wait that each successive failure records, in milliseconds after the then current time.
TEST_F(SnapshotTest, RetryWaits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<std::int64_t> waits;
  };
  // Each wait is the initial delay in whole milliseconds times multiplier^(failures − 1). For
  // example, for x1.5 the third failure gives 1000 × 1.5² = 2250. NaN^0 is 1, so the first NaN
  // wait is 1000 and later ones are 0. With secs(1, 900'000) the extra 0.9 ms is truncated,
  // leaving 1000.
  const Case cases[] = {
      {"x2", {9, secs(1), 2.0f, std::nullopt}, {1000, 2000, 4000, 8000}},
      {"x1.5", {9, secs(1), 1.5f, std::nullopt}, {1000, 1500, 2250}},
      {"x0.5", {9, secs(1), 0.5f, std::nullopt}, {1000, 500, 250}},
      {"x0", {9, secs(1), 0.0f, std::nullopt}, {1000, 0, 0}},
      {"x-2 lies in the past", {9, secs(1), -2.0f, std::nullopt}, {1000, -2000, 4000, -8000}},
      {"NaN", {9, secs(1), nan, std::nullopt}, {1000, 0, 0}},
      {"max_delay is not applied", {9, secs(1), 2.0f, secs(5)}, {1000, 2000, 4000, 8000, 16000}},
      {"sub-millisecond initial delay dropped",
       {9, secs(1, 900'000), 1.0f, std::nullopt},
       {1000, 1000}},
      // The power is taken in single precision: 1.1f^3 and 1.1f^5 rounded at every product.
      {"x1.1 over 10^9 ms",
       {9, secs(1'000'000), 1.1f, std::nullopt},
       {1'000'000'000, 1'100'000'023, 1'210'000'038, 1'331'000'089, 1'464'100'122, 1'610'510'110}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // A fractional 7.25 s step shows that waits are measured from the exact instant, while
      // updated_at keeps only its whole seconds.
      const Instant t = advance(7, 250'000'000);
      const Instant next = s.record_retry("t", c.policy, "err", std::nullopt);
      EXPECT_EQ(next.millis_since(t), c.waits[i]) << "failure " << i + 1;
      EXPECT_EQ(s.task_retries.at("t").next_retry_at, next);
      // attempts counts every failure recorded so far, this one included.
      EXPECT_EQ(s.task_retries.at("t").attempts, i + 1);
      EXPECT_EQ(s.updated_at, t.unix_seconds());
    }
  }
}

TEST_F(SnapshotTest, RetryRecordFields) {
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
  const RetryPolicy first{3, secs(1), 2.0f, std::nullopt};
  const RetryPolicy second{5, secs(2), 3.0f, secs(9)};
  s.record_retry("t", first, "e1", "worker-1");
  EXPECT_EQ(s.task_retries.at("t").last_failed_worker, "worker-1");
  const Instant t = advance(1);
  // The second record replaces policy, error and worker outright: passing nullopt clears the
  // earlier worker instead of keeping it.
  s.record_retry("t", second, "e2", std::nullopt);
  const TaskRetryState& r = s.task_retries.at("t");
  EXPECT_EQ(r.attempts, 2u);
  EXPECT_EQ(r.policy, second);
  EXPECT_EQ(r.last_error, "e2");
  EXPECT_EQ(r.last_failed_worker, std::nullopt);
  // Attempt 2 under the new policy gives 2000 ms × 3¹ = 6000.
  EXPECT_EQ(r.next_retry_at.millis_since(t), 6000);  // the passed policy drives the wait

  // Clearing touches only that record and never stamps.
  s.record_retry("u", first, "e", std::nullopt);
  const std::uint64_t stamped = s.updated_at;
  advance(5);
  s.clear_retry_state("t");
  // Clearing an id with no record is a no-op.
  s.clear_retry_state("missing");
  EXPECT_EQ(s.task_retries.count("t"), 0u);
  EXPECT_EQ(s.task_retries.count("u"), 1u);
  EXPECT_EQ(s.updated_at, stamped);
}

// The clock never moves here, so every wait is measured from kStartSecs. For the 70th attempt the
// exponent is 69, so 1000 ms × 2^69 overflows the instant range and clamps to max. With −2 the odd
// power is negative and clamps to min. Infinity times the base clamps to max. Multiplier 1 leaves
// a 1 s wait even at the saturated count.
TEST_F(SnapshotTest, RetryArithmeticSaturates) {
  struct Case {
    const char* name;
    float multiplier;
    std::uint32_t earlier_attempts;
    Instant expected;
    std::uint32_t attempts_after;
  };
  const Case cases[] = {
      {"2^69 s lies past the last instant", 2.0f, 69, Instant::max(), 70},
      {"-(2^69) s lies before the first instant", -2.0f, 69, Instant::min(), 70},
      {"inf * base", std::numeric_limits<float>::infinity(), 1, Instant::max(), 2},
      // The count stays at its maximum instead of wrapping to zero and restarting the budget.
      {"attempts saturate", 1.0f, std::numeric_limits<std::uint32_t>::max(),
       Instant::from_unix_seconds(kStartSecs + 1), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
    // operator[] creates the record, and setting attempts directly stands in for that many earlier
    // failures.
    s.task_retries["t"].attempts = c.earlier_attempts;
    const RetryPolicy policy{0, secs(1), c.multiplier, std::nullopt};
    EXPECT_EQ(s.record_retry("t", policy, "e", std::nullopt), c.expected);
    EXPECT_EQ(s.task_retries.at("t").attempts, c.attempts_after);
  }
}

TEST_F(SnapshotTest, TaskDeadline) {
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
  const std::uint64_t stamped = s.updated_at;
  s.refresh_task_deadline();  // nothing to refresh
  EXPECT_FALSE(s.task_deadline);

  Instant t = advance(2);
  s.set_task_deadline("t", secs(1, 500'000'000));
  // The deadline adds the full duration, but timeout_ms keeps only whole milliseconds.
  EXPECT_EQ(s.task_deadline, (TaskDeadline{"t", t.plus(secs(1, 500'000'000)), 1500}));

  t = advance(60);
  s.refresh_task_deadline();
  // Refreshing recomputes from the current time plus timeout_ms, so any sub-millisecond remainder
  // is lost from then on.
  EXPECT_EQ(s.task_deadline, (TaskDeadline{"t", t.plus_millis(1500), 1500}));

  s.set_task_deadline("other", secs(0, 999'999));  // replaces the earlier deadline
  // 999'999 ns is under one millisecond, so timeout_ms is 0 even though the deadline lies almost 1
  // ms ahead.
  EXPECT_EQ(s.task_deadline, (TaskDeadline{"other", t.plus(secs(0, 999'999)), 0}));
  EXPECT_EQ(s.updated_at, stamped);  // neither setting nor refreshing stamps
}

// A timeout beyond 2^63 - 1 ms is capped before anything is derived from it: the stored count is
// the capped one and never a wrapped remainder.
TEST_F(SnapshotTest, HugeTimeoutsAreCappedNotWrapped) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Duration timeout;
    std::uint64_t timeout_ms;
  };
  // The cap is 9'223'372'036'854'775 s plus 807 ms. 806 ms lands one below it, and 807.999999 ms
  // truncates exactly onto it. 2^62 s × 1000 = 125 × 2^65, which is a multiple of 2^64 and would
  // wrap to 0 unless the cap comes first.
  const Case cases[] = {
      {"just below the cap", secs(9'223'372'036'854'775, 806'000'000),
       static_cast<std::uint64_t>(kMaxMillis) - 1},
      {"exactly the cap", secs(9'223'372'036'854'775, 807'999'999),
       static_cast<std::uint64_t>(kMaxMillis)},
      {"2^62 s (would wrap to 0)", secs(std::uint64_t{1} << 62),
       static_cast<std::uint64_t>(kMaxMillis)},
      {"largest duration", secs(kMax, 999'999'999), static_cast<std::uint64_t>(kMaxMillis)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
    s.set_task_deadline("t", c.timeout);
    ASSERT_TRUE(s.task_deadline);
    EXPECT_EQ(s.task_deadline->timeout_ms, c.timeout_ms);
    // Adding even the capped count to the start time passes the last instant, so the deadline
    // clamps there.
    EXPECT_EQ(s.task_deadline->deadline, Instant::max());
  }

  // A stored count above the cap (as a document may hold) also refreshes to the last instant.
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
  // Writing the field directly gives a count above the cap. Refresh leaves that count untouched
  // and still clamps the deadline.
  s.task_deadline = TaskDeadline{"t", current(), kMax};
  s.refresh_task_deadline();
  EXPECT_EQ(s.task_deadline->deadline, Instant::max());
  EXPECT_EQ(s.task_deadline->timeout_ms, kMax);
}

}  // namespace
}  // namespace korvel_core
