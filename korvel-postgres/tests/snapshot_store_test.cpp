// The snapshot store: the derived columns, the history, the task rows, recording one task's
// result, the data column's codec, and what a failed save leaves behind.

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "snapshot_store/snapshot_rows.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using P = ExecutionPosition;

class SnapshotStoreTest : public StoreTest {
 protected:
  std::string task_status(const std::string& instance, const std::string& task) {
    return value<std::string>("SELECT status FROM korvel_workflow_tasks WHERE instance_id = '" +
                                  instance + "' AND task_id = '" + task + "'",
                              "status");
  }
};

WorkflowSnapshot with_results(WorkflowSnapshot snapshot, int results) {
  for (int i = 0; i < results; ++i) {
    snapshot.mark_task_completed("done" + std::to_string(i), bytes("out"));
  }
  return snapshot;
}

// Each state and position against the columns derived from it.
TEST_F(SnapshotStoreTest, DerivedColumnsByStateAndPosition) {
  const Instant wake{now().secs + 3600, 250'000'000};
  auto paused_at = [](WorkflowSnapshot s) {
    s.mark_paused(korvel_core::PauseRequest{"r", "ops", {}});
    return s;
  };
  auto terminal = [](WorkflowSnapshot s, std::string_view state) {
    if (state == "Completed") s.mark_completed(bytes("out"));
    if (state == "Failed") s.mark_failed("it broke");
    if (state == "Cancelled") s.mark_cancelled("why", "ops", "t2");
    return s;
  };
  const WorkflowSnapshot at_t2 = with_results(at_task("x", "t2"), 2);
  const WorkflowSnapshot at_delay =
      with_results(in_progress("x", P::AtDelay{"d", now(), wake, "t9"}), 1);
  const struct {
    const char* name;
    WorkflowSnapshot snapshot;
    const char* status;
    std::optional<std::string> current_task;
    int count;
    std::optional<std::string> error;
    std::optional<std::string> kind;
    std::optional<Instant> wake_at;
  } cases[] = {
      {"not started", in_progress("x", P::NotStarted{}), "InProgress", {}, 0, {}, "NotStarted", {}},
      {"at task", at_t2, "InProgress", "t2", 2, {}, "AtTask", {}},
      {"at fork",
       in_progress("x", P::AtFork{"f", {}, wake}),
       "InProgress",
       {},
       0,
       {},
       "AtFork",
       {}},
      {"at join", in_progress("x", P::AtJoin{"j", {}}), "InProgress", {}, 0, {}, "AtJoin", {}},
      {"at delay", at_delay, "InProgress", {}, 1, {}, "AtDelay", wake},
      {"signal with timeout",
       in_progress("x", P::AtSignal{"s", "go", wake, {}}),
       "InProgress",
       {},
       0,
       {},
       "AtSignal",
       wake},
      {"signal without timeout",
       in_progress("x", P::AtSignal{"s", "go", {}, {}}),
       "InProgress",
       {},
       0,
       {},
       "AtSignal",
       {}},
      {"paused at task", paused_at(at_t2), "Paused", {}, 2, {}, "AtTask", {}},
      {"paused at delay", paused_at(at_delay), "Paused", {}, 1, {}, "AtDelay", {}},
      {"completed", terminal(at_t2, "Completed"), "Completed", {}, 0, {}, {}, {}},
      {"failed", terminal(at_t2, "Failed"), "Failed", {}, 0, "it broke", {}, {}},
      {"cancelled", terminal(at_t2, "Cancelled"), "Cancelled", {}, 2, {}, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSnapshot snapshot = c.snapshot;
    snapshot.instance_id = "wf" + std::to_string(n++);
    save(snapshot);
    EXPECT_EQ(load(snapshot.instance_id), snapshot);

    const auto found = rows(
        "SELECT status, current_task_id, completed_task_count, error, position_kind, "
        "delay_wake_at, completed_at IS NOT NULL AS ended FROM korvel_workflow_snapshots "
        "WHERE instance_id = '" +
        snapshot.instance_id + "'");
    ASSERT_EQ(found.size(), 1u);
    const Row& row = found[0];
    EXPECT_EQ(row.get<std::string>("status").value(), c.status);
    EXPECT_EQ(row.get<std::optional<std::string>>("current_task_id").value(), c.current_task);
    EXPECT_EQ(row.get<std::int32_t>("completed_task_count").value(), c.count);
    EXPECT_EQ(row.get<std::optional<std::string>>("error").value(), c.error);
    EXPECT_EQ(row.get<std::optional<std::string>>("position_kind").value(), c.kind);
    EXPECT_EQ(row.get<std::optional<Instant>>("delay_wake_at").value(), c.wake_at);
    const bool terminal_state = c.kind == std::nullopt;
    EXPECT_EQ(row.get<bool>("ended").value(), terminal_state);
  }
}

// One instance through a run: the task rows follow its position and close with its end, a
// completed row never becomes active again, and a new run under the same id keeps the times the
// row already has.
TEST_F(SnapshotStoreTest, TaskRowsAndTimesOverARun) {
  save(at_task("wf", "t1"));
  EXPECT_EQ(task_status("wf", "t1"), "active");
  ASSERT_TRUE(run(store_->save_task_result("wf", "t1", bytes("one"))));
  EXPECT_EQ(task_status("wf", "t1"), "completed");

  WorkflowSnapshot snapshot = load("wf");
  snapshot.update_position(ExecutionPosition{P::AtTask{"t2"}});
  save(snapshot);
  snapshot.update_position(ExecutionPosition{P::AtTask{"t1"}});
  save(snapshot);
  EXPECT_EQ(task_status("wf", "t1"), "completed");
  EXPECT_EQ(task_status("wf", "t2"), "active");

  snapshot.mark_failed("boom");
  save(snapshot);
  EXPECT_EQ(task_status("wf", "t2"), "failed");
  EXPECT_EQ(count("korvel_workflow_tasks WHERE error = 'boom' AND completed_at IS NOT NULL"), 1);
  EXPECT_EQ(count("korvel_workflow_tasks WHERE task_id = 't1' AND error IS NULL"), 1);
  const std::string times =
      "SELECT started_at::text || ' ' || completed_at::text AS t FROM korvel_workflow_snapshots";
  const std::string ended = value<std::string>(times, "t");

  save(at_task("wf", "t1"));  // a new run under the same id
  EXPECT_EQ(value<std::string>(times, "t"), ended);
  EXPECT_EQ(task_status("wf", "t1"), "completed");
  EXPECT_EQ(value<std::string>("SELECT status FROM korvel_workflow_snapshots", "status"),
            "InProgress");
}

// The close status of the active task rows by terminal state; rows in other states stay as they
// are, and a terminal save without active rows changes none.
TEST_F(SnapshotStoreTest, TerminalSaveClosesActiveTaskRows) {
  const struct {
    const char* state;
    const char* closed_as;
    std::optional<std::string> error;
  } cases[] = {
      {"Completed", "completed", std::nullopt},
      {"Failed", "failed", "boom"},
      {"Cancelled", "cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string id = std::string("wf-") + c.state;
    save(at_task(id, "t0"));
    ASSERT_TRUE(run(store_->save_task_result(id, "t0", bytes("x"))));
    save(at_task(id, "t1"));
    exec("UPDATE korvel_workflow_tasks SET error = 'old' WHERE instance_id = '" + id + "'");
    save(in_state(id, c.state));
    EXPECT_EQ(task_status(id, "t0"), "completed");
    EXPECT_EQ(task_status(id, "t1"), c.closed_as);
    EXPECT_EQ(value<std::optional<std::string>>(
                  "SELECT error FROM korvel_workflow_tasks WHERE task_id = 't1' AND instance_id "
                  "= '" +
                      id + "'",
                  "error"),
              c.error);

    const std::string rows_before = value<std::string>(
        "SELECT string_agg(status || coalesce(completed_at::text, ''), ',' "
        "ORDER BY task_id) AS s FROM korvel_workflow_tasks WHERE instance_id "
        "= '" +
            id + "'",
        "s");
    save(in_state(id, c.state));
    EXPECT_EQ(value<std::string>("SELECT string_agg(status || coalesce(completed_at::text, ''), "
                                 "',' ORDER BY task_id) AS s FROM korvel_workflow_tasks WHERE "
                                 "instance_id = '" +
                                     id + "'",
                                 "s"),
              rows_before);
  }
}

TEST_F(SnapshotStoreTest, HistoryNumbersEachInstancesSaves) {
  save(at_task("a", "t1"));
  save(at_task("b", "t1"));
  save(in_state("a", "Paused"));
  save(at_task("b", "t2"));
  save(in_state("a", "Completed"));
  ASSERT_TRUE(run(store_->save_task_result("a", "t1", bytes("x"))));  // writes no history

  const auto history = rows(
      "SELECT version, status, coalesce(current_task_id, '-') AS task FROM "
      "korvel_workflow_snapshot_history WHERE instance_id = 'a' ORDER BY id");
  ASSERT_EQ(history.size(), 3u);
  const char* statuses[] = {"InProgress", "Paused", "Completed"};
  const char* tasks[] = {"t1", "-", "-"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(history[i].get<std::int32_t>("version").value(), i + 1);
    EXPECT_EQ(history[i].get<std::string>("status").value(), statuses[i]);
    EXPECT_EQ(history[i].get<std::string>("task").value(), tasks[i]);
  }
  EXPECT_EQ(count("korvel_workflow_snapshot_history WHERE instance_id = 'b' AND version = 2"), 1);
}

// Saves of one instance from many connections at once: every one commits and the versions are
// 1, 2, 3, ... without a repeat or a gap.
TEST_F(SnapshotStoreTest, ConcurrentSavesGetConsecutiveVersions) {
  constexpr int kSaves = 24;
  std::vector<WorkflowSnapshot> snapshots;
  for (int i = 0; i < kSaves; ++i) snapshots.push_back(at_task("wf", "t" + std::to_string(i)));
  std::vector<asio::awaitable<BackendResult<bool>>> saves;
  for (const auto& snapshot : snapshots) saves.push_back(store_->save_snapshot(snapshot));
  for (const auto& saved : run_together(std::move(saves))) {
    EXPECT_TRUE(saved) << saved.error().message();
  }
  EXPECT_EQ(value<std::string>("SELECT string_agg(version::text, ',' ORDER BY version) AS v FROM "
                               "korvel_workflow_snapshot_history",
                               "v"),
            [] {
              std::string expected;
              for (int i = 1; i <= kSaves; ++i) expected += (i > 1 ? "," : "") + std::to_string(i);
              return expected;
            }());
}

// Workers settling the same task at once (a claim that lapsed and was taken over): the row lock
// lets exactly one conditional save through, and the stored outcome is the winner's.
TEST_F(SnapshotStoreTest, RacedConditionalSavesLetOneThrough) {
  constexpr int kWorkers = 8;
  save(at_task("wf", "t1"));
  std::vector<WorkflowSnapshot> outcomes;
  for (int i = 0; i < kWorkers; ++i) {
    WorkflowSnapshot outcome = at_task("wf", "t2");
    outcome.mark_task_completed("t1", bytes("worker " + std::to_string(i)));
    outcomes.push_back(std::move(outcome));
  }
  const korvel_persistence::WhereLeft at_t1 = where_left("t1", true);
  std::vector<asio::awaitable<BackendResult<bool>>> saves;
  for (const auto& outcome : outcomes) saves.push_back(store_->save_snapshot(outcome, &at_t1));
  int winner = -1;
  const auto results = run_together(std::move(saves));
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    if (*results[i]) {
      EXPECT_EQ(winner, -1) << "a second save went through";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(load("wf"), outcomes[winner]);
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 2);
}

// A save under a condition that the row's columns test runs as one statement of its own, built
// from the plain save's statements: over a run (a task, the next, a failed end) it leaves the
// instance row, its history and its task rows as the plain saves leave them.
TEST_F(SnapshotStoreTest, ConditionalSavesWriteWhatPlainSavesWrite) {
  WorkflowSnapshot at_t2 = at_task("wf", "t2");
  at_t2.mark_task_completed("t1", bytes("one"));
  WorkflowSnapshot failed = at_t2;
  failed.mark_failed("boom");
  const std::string written =
      "SELECT concat_ws(E'\\n', "
      "(SELECT string_agg(r::text, E'\\n') FROM (SELECT status, definition_hash, "
      "current_task_id, completed_task_count, md5(data), error, position_kind, delay_wake_at, "
      "completed_at IS NOT NULL AS ended FROM korvel_workflow_snapshots) r), "
      "(SELECT string_agg(r::text, E'\\n' ORDER BY r.version) FROM (SELECT instance_id, "
      "version, status, current_task_id, md5(data) FROM korvel_workflow_snapshot_history) r), "
      "(SELECT string_agg(r::text, E'\\n' ORDER BY r.task_id) FROM (SELECT task_id, status, "
      "error, started_at IS NOT NULL AS started, completed_at IS NOT NULL AS ended "
      "FROM korvel_workflow_tasks) r)) AS rows";
  const auto run_through = [&](bool conditional) {
    exec(
        "TRUNCATE korvel_workflow_snapshots, korvel_workflow_snapshot_history, "
        "korvel_workflow_tasks");
    save(at_task("wf", "t1"));
    const struct {
      const WorkflowSnapshot& next;
      const char* stands_at;  // with this count of results
      std::size_t results;
    } steps[] = {{at_t2, "t1", 0}, {failed, "t2", 1}};
    for (const auto& step : steps) {
      if (!conditional) {
        save(step.next);
        continue;
      }
      const korvel_persistence::WhereLeft condition =
          where_left(step.stands_at, true, false, step.results);
      EXPECT_EQ(run(store_->save_snapshot(step.next, &condition)), BackendResult<bool>(true));
    }
    return value<std::string>(written, "rows");
  };
  const std::string plain = run_through(false);
  EXPECT_NE(plain.find("boom"), std::string::npos);
  EXPECT_EQ(run_through(true), plain);
}

// save_task_result rewrites data, status, current task and count, and nothing else of the row.
TEST_F(SnapshotStoreTest, SaveTaskResultTouchesOnlyItsColumns) {
  save(at_task("running", "t1"));
  save(in_state("done", "Completed"));
  const std::string others =
      "position_kind = 'kept', delay_wake_at = '2001-02-03T04:05:06Z', error = 'kept', "
      "completed_at = '2001-02-03T04:05:06Z', updated_at = '2001-02-03T04:05:06Z'";
  exec("UPDATE korvel_workflow_snapshots SET " + others);
  const std::string same_others =
      "korvel_workflow_snapshots WHERE position_kind = 'kept' AND error = 'kept' AND "
      "delay_wake_at = '2001-02-03T04:05:06Z' AND completed_at = '2001-02-03T04:05:06Z' AND "
      "updated_at > '2001-02-03T04:05:06Z'";

  ASSERT_TRUE(run(store_->save_task_result("running", "t1", bytes("out"))));
  WorkflowSnapshot expected = at_task("running", "t1");
  expected.mark_task_completed("t1", bytes("out"));
  EXPECT_EQ(load("running").state, expected.state);
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE completed_task_count = 1"), 1);

  // Not in progress: the snapshot is written back unchanged, the task row is completed anyway.
  const WorkflowSnapshot done = load("done");
  ASSERT_TRUE(run(store_->save_task_result("done", "t7", bytes("late"))));
  EXPECT_EQ(load("done"), done);
  EXPECT_EQ(task_status("done", "t7"), "completed");
  EXPECT_EQ(count("korvel_workflow_tasks WHERE task_id = 't7' AND started_at IS NULL"), 1);

  EXPECT_EQ(count(same_others), 2);
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 2);

  EXPECT_EQ(message_of(run(store_->save_task_result("ghost", "t1", bytes("x")))),
            "Snapshot not found: ghost");
  EXPECT_EQ(count("korvel_workflow_tasks WHERE instance_id = 'ghost'"), 0);
}

// A save whose third statement fails leaves the instance row, the history and the task rows as
// they were.
TEST_F(SnapshotStoreTest, FailedSaveChangesNothing) {
  save(at_task("wf", "t1"));
  save(at_task("wf", "t2"));
  exec("ALTER TABLE korvel_workflow_snapshot_history ADD CONSTRAINT no_third CHECK (version < 3)");
  const auto saved = run(store_->save_snapshot(in_state("wf", "Failed")));
  EXPECT_EQ(saved.error().kind, BackendError::Kind::Backend);
  EXPECT_NE(message_of(saved).find("no_third"), std::string::npos) << message_of(saved);

  EXPECT_EQ(load("wf"), at_task("wf", "t2"));
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE status = 'InProgress' AND current_task_id = "
                  "'t2' AND completed_at IS NULL"),
            1);
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 2);
  EXPECT_EQ(task_status("wf", "t2"), "active");
  EXPECT_TRUE(run(store_->save_snapshot(at_task("other", "t1"))));  // the pool still works
}

// The data column's codec: what cannot be read back or written fails as a serialization error,
// and a refused snapshot sends nothing.
TEST_F(SnapshotStoreTest, CodecFailuresAreSerializationErrors) {
  save(at_task("wf", "t1"));
  exec("UPDATE korvel_workflow_snapshots SET data = ''::bytea");
  EXPECT_EQ(message_of(run(store_->load_snapshot("wf"))),
            "Serialization error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(message_of(run(store_->save_task_result("wf", "t1", bytes("x")))),
            "Serialization error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(count("korvel_workflow_tasks WHERE status = 'completed'"), 0);

  WorkflowSnapshot unwritable = at_task("bad", "t1");
  unwritable.mark_failed("\xff not UTF-8");
  const auto saved = run(store_->save_snapshot(unwritable));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, BackendError::Kind::Serialization);
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'bad'"), 0);
}

// The server refuses NUL in text. A failure text holding one is written to the derived error
// columns with U+FFFD in its place (a refused save would leave the instance in progress to rerun
// its task at every poll); the snapshot itself keeps the exact text.
TEST_F(SnapshotStoreTest, FailureTextWithNulIsStoredWithAReplacementInTheErrorColumns) {
  save(at_task("wf", "t1"));
  WorkflowSnapshot failed = at_task("wf", "t1");
  const std::string text("bad\0news", 8);
  failed.mark_failed(text);
  save(failed);

  EXPECT_EQ(load("wf"), failed);
  const std::string shown = "bad\xEF\xBF\xBDnews";
  EXPECT_EQ(value<std::string>("SELECT error FROM korvel_workflow_snapshots", "error"), shown);
  EXPECT_EQ(value<std::string>("SELECT error FROM korvel_workflow_tasks", "error"), shown);
}

// The start of a run is the server's time, taken by the run's first save and handed back: it lies
// between the server's clock read just before and just after that save whatever the process
// clock says (an hour behind here), for a new id and for a newer run of a stored one. A newer
// run's start always passes the start the row held, even one the server's clock has not reached;
// and it is read as an instant whatever the column's type.
TEST_F(SnapshotStoreTest, ARunStartsAtTheServersTime) {
  clock_->set(Instant{now().secs - 3600, 0});
  const std::string server_now = "SELECT clock_timestamp() AS t";
  for (const char* round : {"new id", "newer run"}) {
    SCOPED_TRACE(round);
    const auto before = value<Instant>(server_now, "t");
    auto start = run(store_->save_run_start(at_task("i", "t1")));
    ASSERT_TRUE(start) << start.error().message();
    const auto after = value<Instant>(server_now, "t");
    EXPECT_LE(before, *start) << "the run's start is not the server's time of its first save";
    EXPECT_LE(*start, after) << "the run's start is not the server's time of its first save";
    EXPECT_EQ(load("i").start, *start);
  }
  constexpr std::int64_t kYear3000 = 32'503'680'000;
  exec("UPDATE korvel_workflow_snapshots SET started_at = '3000-01-01T00:00:00Z'");
  auto later = run(store_->save_run_start(at_task("i", "t1")));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, (Instant{kYear3000, 1'000}))
      << "a newer run's start does not pass the start its row held";

  exec("ALTER TABLE korvel_workflow_snapshots ALTER COLUMN started_at TYPE timestamp");
  EXPECT_EQ(load("i").start, *later);
  auto again = run(store_->save_run_start(at_task("i", "t1")));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (Instant{kYear3000, 2'000}));
  WorkflowSnapshot next = at_task("i", "t2");
  next.mark_task_completed("t1", bytes("out"));
  const korvel_persistence::WhereLeft here{next.definition_hash, *again, "t1", true, false, 0};
  auto written = run(store_->save_snapshot(next, &here));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
}

// Runs of one id started at the same instant from several connections each get a start of their
// own, the row keeps the latest, and the history counts their saves 1..n.
TEST_F(SnapshotStoreTest, RunsStartedTogetherNeverShareAStart) {
  constexpr int kRuns = 6;
  // The spawned saves borrow their snapshot: it outlives them.
  const WorkflowSnapshot first = at_task("i", "t1");
  std::vector<std::future<std::optional<korvel_persistence::BackendResult<Instant>>>> starts;
  for (int i = 0; i < kRuns; ++i) {
    starts.push_back(
        asio::co_spawn(io_, as_optional(store_->save_run_start(first)), asio::use_future));
  }
  std::vector<Instant> seen;
  for (auto& start : starts) {
    auto got = run_until_ready(io_, start);
    ASSERT_TRUE(got) << got.error().message();
    seen.push_back(*got);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
      << "two runs of one id share a start";
  EXPECT_EQ(load("i").start, seen.back());
  EXPECT_EQ(value<std::int64_t>("SELECT count(DISTINCT version) AS n FROM "
                                "korvel_workflow_snapshot_history",
                                "n"),
            kRuns);
}

// A run whose first node is a delay or a signal wait is saved parked there; the node's task row
// is marked active all the same, as a later delay's or wait's is by the save at it.
TEST_F(SnapshotStoreTest, AParkedFirstNodeHasItsTaskRow) {
  const Instant wake{now().secs + 60, 0};
  const struct {
    const char* id;
    ExecutionPosition::Kind position;
  } cases[] = {{"d", P::AtDelay{"first", now(), wake, "t1"}},
               {"s", P::AtSignal{"first", "go", {}, "t1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto start = run(store_->save_run_start(in_progress(c.id, c.position)));
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(task_status(c.id, "first"), "active") << "the parked first node has no task row";
    WorkflowSnapshot done = in_progress(c.id, c.position);
    done.mark_completed(bytes("out"));
    save(done);
    EXPECT_EQ(task_status(c.id, "first"), "completed");
  }
}

// A conditional save whose statement sends back no row has not told whether it wrote: the store
// failed (a storage failure that leaves the instance for a later try), not refused the instance.
TEST(ConditionalSaveOutcome, AMissingRowIsAStoreFailureNotARefusal) {
  const auto outcome =
      korvel_postgres::snapshot_store::conditional_save_outcome(std::nullopt, "wf");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, korvel_persistence::BackendError::Kind::Backend);
  EXPECT_NE(outcome.error().message().find("sent back no row"), std::string::npos);
}

}  // namespace
}  // namespace korvel_pg_test
