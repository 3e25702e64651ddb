// The poll for available tasks: which candidates yield a task, the order and the limit, reading
// past candidates that yield nothing, waking due delays and settling signal waits, and a wake or
// a settle racing another writer.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>

#include "korvel/core/transitions.hpp"
#include "task_claim_store/poll_reads.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::AvailableTask;
using korvel_core::ExecutionPosition;
using korvel_core::SignedDuration;
using P = ExecutionPosition;

class AvailableTasksTest : public StoreTest {
 protected:
  // The instance ids of a poll's tasks, in order.
  std::vector<std::string> poll(std::size_t limit) {
    auto tasks = run(store_->find_available_tasks("w1", limit, std::nullopt));
    EXPECT_TRUE(tasks) << tasks.error().message();
    std::vector<std::string> ids;
    for (const auto& task : tasks.value_or(std::vector<AvailableTask>{})) {
      ids.push_back(task.instance_id);
    }
    return ids;
  }
  Instant later() const { return Instant::from_unix_seconds(now().secs + 3600); }
  Instant earlier() const { return Instant::from_unix_seconds(now().secs - 3600); }

  // Parked at delay "d" (which recorded its input "delayed") until `wake_at`, then `next`.
  WorkflowSnapshot at_delay(std::string id, Instant wake_at,
                            std::optional<std::string> next = "t2") {
    WorkflowSnapshot snapshot =
        in_progress(std::move(id), P::AtDelay{"d", earlier(), wake_at, std::move(next)});
    snapshot.mark_task_completed("d", bytes("delayed"));
    return snapshot;
  }
  void claim(const std::string& id, const std::string& task, std::optional<SignedDuration> ttl) {
    ASSERT_TRUE(run(store_->claim_task(id, task, "other", ttl)).value());
  }
  // The rows of korvel_workflow_snapshots that the server read to run `explain` (explained).
  std::int64_t snapshot_rows_read(const Query& explain) {
    return rows_read(plan_of(explain), "korvel_workflow_snapshots");
  }

};

TEST_F(AvailableTasksTest, LimitZeroReadsNothingButDeletesExpiredClaims) {
  save(at_task("ready", "t1"));
  clock_->set(earlier());
  claim("old", "t1", SignedDuration{60, 0});
  clock_->set(later());
  claim("live", "t1", SignedDuration{60, 0});
  claim("forever", "t1", std::nullopt);

  EXPECT_TRUE(poll(0).empty());
  EXPECT_EQ(
      value<std::string>("SELECT string_agg(instance_id, ',' ORDER BY instance_id) AS ids FROM "
                         "korvel_task_claims",
                         "ids"),
      "forever,live");
}

// Candidates are taken least recently saved first; those that yield nothing (parked elsewhere,
// not due, a retry ahead, no input) do not use up the limit. A signal wait whose timeout lies
// ahead stays parked while only another signal's event is buffered.
TEST_F(AvailableTasksTest, CandidatesThatYieldNothingDoNotUseUpTheLimit) {
  WorkflowSnapshot retry_ahead = at_task("retry-ahead", "t1");
  retry_ahead.record_retry("t1", korvel_core::RetryPolicy{3, {7200, 0}, 1.0f, {}}, "e", "w1");
  // Due now; the asking worker's own earlier failure does not move a ready task back.
  WorkflowSnapshot retried_here = at_task("ready-1", "t1");
  retried_here.record_retry("t1", korvel_core::RetryPolicy{3, {0, 0}, 1.0f, {}}, "e", "w1");
  const WorkflowSnapshot signal_wait = in_progress("signal", P::AtSignal{"s", "go", later(), {}});

  for (const WorkflowSnapshot& snapshot : {
           signal_wait,
           in_progress("fork", P::AtFork{"f", {}, earlier()}),
           in_progress("not-started", P::NotStarted{}),
           at_delay("delay-ahead", later()),
           retry_ahead,
           in_progress("no-input", P::AtTask{"t1"}, std::nullopt),
           in_state("paused", "Paused"),
           retried_here,
           at_task("ready-2", "t1"),
       }) {
    save(snapshot);
  }
  ASSERT_TRUE(run(store_->send_event("signal", "later", bytes("event"))));

  EXPECT_EQ(poll(1), std::vector<std::string>{"ready-1"});
  EXPECT_EQ(poll(10), (std::vector<std::string>{"ready-1", "ready-2"}));
  EXPECT_EQ(load("signal"), signal_wait);
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 9);

  auto tasks = run(store_->find_available_tasks("w1", 1, std::nullopt));
  ASSERT_TRUE(tasks && tasks->size() == 1);
  EXPECT_EQ(tasks->front(), (AvailableTask{"ready-1", "t1", "hash", bytes("input")}));
}

// Thousands of instances of each kind that waits (a delay, a timeout or a retry ahead, a signal
// wait without an event of its signal, with and without timeout) cost a poll none of their rows:
// the server reads only the due ones among them (a delay due, a wait whose signal was sent, a retry
// whose time has passed), and those are served.
TEST_F(AvailableTasksTest, APollReadsNoneOfTheRowsThatWait) {
  WorkflowSnapshot retry_ahead = at_task("retry-0", "t1");
  retry_ahead.record_retry("t1", korvel_core::RetryPolicy{3, {7200, 0}, 1.0f, {}}, "e", "w1");
  WorkflowSnapshot retry_due = at_task("due-retry", "t1");
  retry_due.record_retry("t1", korvel_core::RetryPolicy{3, {0, 0}, 1.0f, {}}, "e", "w1");
  for (const WorkflowSnapshot& snapshot : {
           at_delay("delay-0", later()),
           in_progress("timeout-0", P::AtSignal{"s", "go", later(), "t2"}),
           in_progress("wait-0", P::AtSignal{"s", "go", std::nullopt, "t2"}),
           retry_ahead,
           at_delay("due-delay", earlier()),
           in_progress("due-signal", P::AtSignal{"s", "go", later(), "t2"}),
           retry_due,
       }) {
    save(snapshot);
  }
  // Each kind copied as its row stands (the derived columns included), 2,000 rows of each.
  exec(R"(INSERT INTO korvel_workflow_snapshots
              (instance_id, status, definition_hash, current_task_id, completed_task_count, data,
               position_kind, delay_wake_at, ready_at, awaited_signal, offered_task_id)
          SELECT split_part(instance_id, '-', 1) || '-' || g, status, definition_hash,
                 current_task_id, completed_task_count, data, position_kind, delay_wake_at,
                 ready_at, awaited_signal, offered_task_id
          FROM korvel_workflow_snapshots, generate_series(1, 1999) AS g
          WHERE instance_id LIKE '%-0')");
  ASSERT_TRUE(run(store_->send_event("due-signal", "go", bytes("sent"))));

  // As the planner sees a table it has no statistics of yet, and then with them.
  for (const bool analyzed : {false, true}) {
    SCOPED_TRACE(analyzed ? "analyzed" : "not analyzed");
    if (analyzed) exec("ANALYZE");
    namespace detail = korvel_postgres::backend::detail;
    Query first = explained(detail::first_candidates_read().c_str());
    first.bind_int8(10).bind_null(korvel_postgres::ParamType::Text);
    EXPECT_EQ(snapshot_rows_read(first), 3) << "the candidate read visited waiting rows";
    Query next = explained(detail::next_candidates_read().c_str());
    next.bind_int8(10).bind_timestamptz(earlier()).bind_text("").bind_null(
        korvel_postgres::ParamType::Text);
    EXPECT_EQ(snapshot_rows_read(next), 3) << "a later page visited waiting rows";
    Query idle = explained(korvel_postgres::backend::detail::kIdleWithRequestRead);
    idle.bind_null(korvel_postgres::ParamType::Text);
    EXPECT_EQ(snapshot_rows_read(idle), 0) << "the read of pending requests visited rows";
  }

  std::vector<std::string> served = poll(10);
  std::ranges::sort(served);
  EXPECT_EQ(served, (std::vector<std::string>{"due-delay", "due-retry", "due-signal"}));
}

// Rows saved before the columns that the poll selects by existed are made due at once by the
// migration, with their current task as the offered id. A poll that reads such a row writes the
// columns as its snapshot gives them: a delay ahead is not read again until due; a signal wait
// whose event is buffered is found by its event and settled; a join is kept out by a live claim on
// its id from then on.
TEST_F(AvailableTasksTest, RowsSavedBeforeTheReadyColumnsAreWrittenRightByThePoll) {
  WorkflowSnapshot join = in_progress("join", P::AtJoin{"j", {}});
  join.mark_task_completed("x", bytes("branch"));
  for (const WorkflowSnapshot& snapshot :
       {at_delay("delay", later()), in_progress("wait", P::AtSignal{"s", "go", std::nullopt, "t2"}),
        join}) {
    save(snapshot);
  }
  ASSERT_TRUE(run(store_->send_event("wait", "go", bytes("sent"))));
  claim("join", "j", SignedDuration{60, 0});
  exec("UPDATE korvel_workflow_snapshots SET ready_at = updated_at, awaited_signal = NULL, "
       "offered_task_id = current_task_id");

  EXPECT_EQ(poll(10), std::vector<std::string>{"join"});  // the claim then refuses it
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'delay' AND ready_at = "
                  "delay_wake_at"),
            1);
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'wait' AND ready_at IS NULL "
                  "AND awaited_signal = 'go'"),
            1);
  // Settled, at its next task: offered again until a worker takes it; the join and the delay not.
  EXPECT_EQ(poll(10), std::vector<std::string>{"wait"});
  EXPECT_EQ(poll(10), std::vector<std::string>{"wait"});
  EXPECT_EQ(std::get<WorkflowSnapshotState::InProgress>(load("wait").state.kind).position,
            ExecutionPosition{P::AtTask{"t2"}});
}

// A task whose result is stored is offered, whatever its retry record, with that result (the last
// output) as its input: its runner stopped before moving the instance past it, and the worker that
// takes it up does so without running it again. A live claim keeps it out as any other task.
TEST_F(AvailableTasksTest, TaskWithItsResultStoredIsOfferedToBeCarriedOn) {
  WorkflowSnapshot done = at_task("done", "t1");
  done.mark_task_completed("t1", bytes("out"));
  done.record_retry("t1", korvel_core::RetryPolicy{3, {7200, 0}, 1.0f, {}}, "e", "w1");
  WorkflowSnapshot claimed = done;
  claimed.instance_id = "done-claimed";
  save(done);
  save(claimed);
  claim("done-claimed", "t1", SignedDuration{60, 0});

  auto tasks = run(store_->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(*tasks, (std::vector<AvailableTask>{{"done", "t1", "hash", bytes("out")}}));
}

// An instance that a durable walk left at a join (stopped while the join ran) is offered under
// the join's id by the rules of a task: a live claim on the join or a retry ahead keeps it out; a
// live claim on a finished task of it (not yet released) does not. Its input is the last output;
// the worker rebuilds the join's own input from the definition.
TEST_F(AvailableTasksTest, JoinLeftByAWalkIsOfferedAsATask) {
  WorkflowSnapshot join = in_progress("join", P::AtJoin{"j", {}});
  join.mark_task_completed("x", bytes("branch"));
  WorkflowSnapshot claimed = join;
  claimed.instance_id = "join-claimed";
  WorkflowSnapshot retry_ahead = join;
  retry_ahead.instance_id = "join-retry-ahead";
  retry_ahead.record_retry("j", korvel_core::RetryPolicy{3, {7200, 0}, 1.0f, {}}, "e", "w1");
  WorkflowSnapshot finished_claimed = join;
  finished_claimed.instance_id = "join-finished-claimed";
  for (const WorkflowSnapshot& snapshot : {join, claimed, retry_ahead, finished_claimed}) {
    save(snapshot);
  }
  claim("join-claimed", "j", SignedDuration{60, 0});
  claim("join-finished-claimed", "x", SignedDuration{60, 0});

  auto tasks = run(store_->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(*tasks, (std::vector<AvailableTask>{{"join", "j", "hash", bytes("branch")},
                                                {"join-finished-claimed", "j", "hash",
                                                 bytes("branch")}}));
}

// A live claim on the current task keeps an instance out; an expired claim (deleted first) and a
// claim on another task do not. A pending request is never offered: on an instance that nothing
// runs (no live claim on any of its tasks) the poll applies it, interrupting the node it stands at;
// on a claimed one it stays for the claim holder's own check.
TEST_F(AvailableTasksTest, RequestsAndLiveClaims) {
  for (const char* id : {"pause", "cancel", "claimed-cancel", "live-claim", "forever-claim",
                         "expired-claim", "other-task-claim"}) {
    save(at_task(id, "t1"));
  }
  ASSERT_TRUE(run(store_->store_signal("pause", SignalKind::Pause, request("p"))));
  ASSERT_TRUE(run(store_->store_signal("cancel", SignalKind::Cancel, request("c"))));
  ASSERT_TRUE(run(store_->store_signal("claimed-cancel", SignalKind::Cancel, request("c"))));
  claim("claimed-cancel", "t1", SignedDuration{60, 0});
  claim("live-claim", "t1", SignedDuration{60, 0});
  claim("forever-claim", "t1", std::nullopt);
  claim("other-task-claim", "t0", std::nullopt);
  clock_->set(earlier());
  claim("expired-claim", "t1", SignedDuration{60, 0});

  EXPECT_EQ(poll(10), (std::vector<std::string>{"expired-claim", "other-task-claim"}));
  EXPECT_EQ(load("pause").state.name(), "Paused");
  const WorkflowSnapshot cancelled = load("cancel");
  const auto* state = std::get_if<WorkflowSnapshotState::Cancelled>(&cancelled.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->interrupted_at_task, "t1");
  EXPECT_EQ(load("claimed-cancel").state.name(), "InProgress");
  EXPECT_TRUE(run(store_->get_signal("claimed-cancel", SignalKind::Cancel)).value());
  EXPECT_EQ(count("korvel_workflow_signals"), 1);
}

// With a filter the poll looks only at instances of the listed definitions: an unserved
// instance is neither offered, woken nor changed, and cannot crowd out a served one.
TEST_F(AvailableTasksTest, FilterKeepsThePollToServedDefinitions) {
  WorkflowSnapshot unserved = at_task("unserved", "t1");
  unserved.definition_hash = "other";
  save(unserved);
  WorkflowSnapshot unserved_delay = at_delay("unserved-delay", earlier());
  unserved_delay.definition_hash = "other";
  save(unserved_delay);
  save(at_task("served", "t1"));

  auto served = run(store_->find_available_tasks("w1", 1, std::vector<std::string>{"hash"}));
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_EQ(served->size(), 1u);
  EXPECT_EQ(served->front().instance_id, "served");
  auto none = run(store_->find_available_tasks("w1", 10, std::vector<std::string>{}));
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(load("unserved-delay"), unserved_delay);
  EXPECT_EQ(poll(10).size(), 3u);  // no filter: every definition
}

// A row that cannot be decoded is passed over, and the poll goes on with the rows after it.
TEST_F(AvailableTasksTest, UndecodableRowIsPassedOver) {
  save(at_task("first", "t1"));
  save(at_task("broken", "t1"));
  save(at_task("last", "t1"));
  exec("UPDATE korvel_workflow_snapshots SET data = '{}'::bytea WHERE instance_id = 'broken'");
  EXPECT_EQ(poll(2), (std::vector<std::string>{"first", "last"}));
}

// More candidates that yield nothing than one read takes, all saved at the same server time: the
// poll reads on in the same order (the instance id breaking the tie) and finds the ready ones.
TEST_F(AvailableTasksTest, ReadsPastPagesOfCandidatesThatYieldNothing) {
  constexpr int kWaiting = 230;
  std::vector<WorkflowSnapshot> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "a-%03d", i);
    waiting.push_back(at_delay(id, later()));
  }
  waiting.push_back(at_task("b-ready", "t1"));  // last of the tie
  std::vector<asio::awaitable<BackendResult<bool>>> saves;
  for (const auto& snapshot : waiting) saves.push_back(store_->save_snapshot(snapshot));
  for (const auto& saved : run_together(std::move(saves))) ASSERT_TRUE(saved);
  exec("UPDATE korvel_workflow_snapshots SET updated_at = '2020-01-01T00:00:00Z'");
  save(at_task("c-ready", "t1"));

  EXPECT_EQ(poll(1), std::vector<std::string>{"b-ready"});
  EXPECT_EQ(poll(5), (std::vector<std::string>{"b-ready", "c-ready"}));
}

// A due delay is moved on and saved as a save does (history row, task row). Its next task is
// offered at once, even when it has a live claim, a result or a retry ahead (the claim then
// decides); a delay with nothing after it completes with its recorded input and offers nothing.
TEST_F(AvailableTasksTest, DueDelaysAreWokenAndTheirNextTaskOffered) {
  WorkflowSnapshot with_result = at_delay("with-result", earlier());
  with_result.mark_task_completed("t2", bytes("old"));
  with_result.mark_task_completed("d", bytes("delayed"));  // the delay's result stays the last
  WorkflowSnapshot with_retry = at_delay("with-retry", earlier());
  with_retry.record_retry("t2", korvel_core::RetryPolicy{3, {7200, 0}, 1.0f, {}}, "e", {});
  for (const WorkflowSnapshot& snapshot :
       {at_delay("plain", earlier()), at_delay("claimed", earlier()), with_result, with_retry,
        at_delay("last", earlier(), std::nullopt), at_delay("ahead", later())}) {
    save(snapshot);
  }
  claim("claimed", "t2", SignedDuration{60, 0});

  auto tasks = run(store_->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  std::vector<AvailableTask> expected;
  // Due at the same time, in the order of their ids.
  for (const char* id : {"claimed", "plain", "with-result", "with-retry"}) {
    expected.push_back(AvailableTask{id, "t2", "hash", bytes("delayed")});
  }
  EXPECT_EQ(*tasks, expected);

  const WorkflowSnapshot woken = load("plain");
  ASSERT_NE(std::get_if<WorkflowSnapshotState::InProgress>(&woken.state.kind), nullptr);
  EXPECT_EQ(std::get<WorkflowSnapshotState::InProgress>(woken.state.kind).position,
            ExecutionPosition{P::AtTask{"t2"}});
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'plain' AND current_task_id = "
                  "'t2' AND position_kind = 'AtTask' AND delay_wake_at IS NULL"),
            1);
  EXPECT_EQ(count("korvel_workflow_snapshot_history WHERE instance_id = 'plain' AND version = 2"),
            1);
  EXPECT_EQ(count("korvel_workflow_tasks WHERE instance_id = 'plain' AND task_id = 't2' AND "
                  "status = 'active'"),
            1);

  WorkflowSnapshot completed = at_delay("last", earlier(), std::nullopt);
  completed.mark_completed(bytes("delayed"));
  EXPECT_EQ(load("last").state, completed.state);
  EXPECT_EQ(load("ahead"), at_delay("ahead", later()));
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 6 + 5);
}

// A woken instance is saved again during the poll and so comes again in a later read: it is
// offered once.
TEST_F(AvailableTasksTest, WokenInstanceIsOfferedOnce) {
  save(at_delay("due", earlier()));
  for (const char* id : {"w-1", "w-2", "w-3", "w-4"}) save(at_delay(id, later()));
  EXPECT_EQ(poll(5), std::vector<std::string>{"due"});
}

// The wake reads its candidate without a lock. Another writer that changes the instance between
// that read and the wake wins: the wake locks the row, reads it again and moves on only an
// instance still in progress, still at that delay, still due and without a pending request.
TEST_F(AvailableTasksTest, WakeRacingAnotherWriterRereadsTheRow) {
  WorkflowSnapshot cancelled = at_delay("wf", earlier());
  cancelled.mark_cancelled("stop", "ops", "d");
  WorkflowSnapshot moved_on = at_delay("wf", earlier());
  moved_on.update_position(ExecutionPosition{P::AtTask{"t2"}});
  const struct {
    const char* name;
    std::optional<WorkflowSnapshot> written;  // what the other writer stores, if anything
    bool request;                             // whether it stores a pending request
    bool woken;
  } cases[] = {
      {"unchanged", std::nullopt, false, true},
      {"cancelled", cancelled, false, false},
      {"moved on", moved_on, false, false},
      {"parked again", at_delay("wf", later()), false, false},
      {"request stored", std::nullopt, true, false},
  };
  auto monitor = connect(url_);
  ASSERT_TRUE(monitor);
  // The spawned poll borrows its arguments until it completes.
  const std::string worker = "w1";
  const korvel_persistence::TaskFilter every = std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "TRUNCATE korvel_workflow_snapshots, korvel_workflow_snapshot_history, "
        "korvel_workflow_tasks, korvel_workflow_signals");
    save(at_delay("wf", earlier()));

    // The other writer holds the row while the poll reads its candidates and reaches the wake.
    exec("BEGIN; SELECT 1 FROM korvel_workflow_snapshots WHERE instance_id = 'wf' FOR UPDATE");
    auto polled = asio::co_spawn(io_, as_optional(store_->find_available_tasks(worker, 10, every)),
                                 asio::use_future);
    const Query waiting(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    for (;;) {
      auto n = run(monitor->fetch_one(waiting));
      ASSERT_TRUE(n) << n.error().message();
      if (n->get<std::int64_t>("n").value() > 0) break;
    }
    if (c.written) {
      Query write(
          "UPDATE korvel_workflow_snapshots SET data = $1, status = $2 WHERE instance_id = 'wf'");
      write.bind_bytea(store_->encode(*c.written).value()).bind_text(c.written->state.name());
      ASSERT_TRUE(run(db_->execute(write)));
    }
    if (c.request) {
      exec("INSERT INTO korvel_workflow_signals (instance_id, kind) VALUES ('wf', 'Pause')");
    }
    exec("COMMIT");

    while (polled.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    auto tasks = std::move(*polled.get());
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(tasks->size(), c.woken ? 1u : 0u);
    EXPECT_EQ(count("korvel_workflow_snapshot_history"), c.woken ? 2 : 1);
    const WorkflowSnapshot stored = load("wf");
    if (c.woken) {
      EXPECT_EQ(std::get<WorkflowSnapshotState::InProgress>(stored.state.kind).position,
                ExecutionPosition{P::AtTask{"t2"}});
    } else {
      EXPECT_EQ(stored, c.written.value_or(at_delay("wf", earlier())));
    }
  }
}

// A signal wait is settled by the poll as a durable resume settles it: the oldest event of its
// signal (sent after the instance parked) is taken in the same transaction that records it as the
// wait's result, winning over a timeout that has also passed; with none buffered, an empty result
// once the timeout has passed. The next task is offered at once with that result as its input; a
// wait with nothing after it completes with it. A wait with neither event nor passed timeout, a
// wait whose only event is another signal's, and a fork whose branch waits are left as they are.
TEST_F(AvailableTasksTest, SignalWaitsAreSettledAndTheirNextTaskOffered) {
  const struct {
    const char* id;
    std::optional<Instant> timeout;
    std::optional<std::string> next;
    std::vector<std::string> events;  // of signal "go", in the order sent
    std::optional<std::string> result;  // the wait's recorded result; none: left parked
  } cases[] = {
      {"event", later(), "t2", {"first", "second"}, "first"},
      {"event-no-timeout", std::nullopt, "t2", {"first"}, "first"},
      {"event-over-timeout", earlier(), "t2", {"first"}, "first"},
      {"timed-out", earlier(), "t2", {}, ""},
      {"last-event", later(), std::nullopt, {"first"}, "first"},
      {"last-timed-out", earlier(), std::nullopt, {}, ""},
      {"waiting", later(), "t2", {}, std::nullopt},
      {"waiting-no-timeout", std::nullopt, "t2", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    save(in_progress(c.id, P::AtSignal{"s", "go", c.timeout, c.next}));
  }
  save(in_progress("fork", P::AtFork{"f", {}, earlier()}));
  for (const auto& c : cases) {
    for (const std::string& event : c.events) {
      ASSERT_TRUE(run(store_->send_event(c.id, "go", bytes(event))));
    }
  }
  ASSERT_TRUE(run(store_->send_event("fork", "go", bytes("branch"))));
  ASSERT_TRUE(run(store_->send_event("waiting", "other", bytes("other"))));

  auto tasks = run(store_->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  std::vector<AvailableTask> expected;
  for (const auto& c : cases) {
    if (c.result && c.next) expected.push_back({c.id, *c.next, "hash", bytes(*c.result)});
  }
  // The order is the poll's (timeouts passed, then the waits its events found): not looked at.
  auto by_id = [](const AvailableTask& a, const AvailableTask& b) {
    return a.instance_id < b.instance_id;
  };
  std::ranges::sort(*tasks, by_id);
  std::ranges::sort(expected, by_id);
  EXPECT_EQ(*tasks, expected);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const WorkflowSnapshot parked = in_progress(c.id, P::AtSignal{"s", "go", c.timeout, c.next});
    const WorkflowSnapshot stored = load(c.id);
    const std::string left_over = "korvel_workflow_events WHERE instance_id = '" +
                                  std::string(c.id) + "' AND signal_name = 'go'";
    if (!c.result) {
      EXPECT_EQ(stored, parked);
      EXPECT_EQ(count(left_over), static_cast<std::int64_t>(c.events.size()));
      continue;
    }
    WorkflowSnapshot settled = parked;
    ASSERT_TRUE(korvel_core::settle_signal_wait(settled, "s", bytes(*c.result)));
    EXPECT_EQ(stored.state, settled.state);
    const std::size_t used = c.events.empty() ? 0 : 1;
    EXPECT_EQ(count(left_over), static_cast<std::int64_t>(c.events.size() - used));
    EXPECT_EQ(count("korvel_workflow_snapshot_history WHERE instance_id = '" + std::string(c.id) +
                    "' AND version = 2"),
              1);
  }
  EXPECT_EQ(value<Bytes>("SELECT payload FROM korvel_workflow_events WHERE instance_id = 'event'",
                         "payload"),
            bytes("second"));
  EXPECT_EQ(load("fork"), in_progress("fork", P::AtFork{"f", {}, earlier()}));
}

// Two settlers of one wait at once, each having seen the event before either takes it: a second
// poll on a connection of its own, or a durable resume's take (the event with its use, under the
// condition that the instance still stands at the wait). The event is used exactly once and the
// wait settled once; a second event stays buffered and is used by the next settle, at the next
// wait of the same signal.
TEST_F(AvailableTasksTest, RacingSettlersUseEachEventOnce) {
  const WorkflowSnapshot parked = in_progress("wf", P::AtSignal{"s", "go", std::nullopt, "t2"});
  auto take = [&]() -> asio::awaitable<BackendResult<bool>> {
    WorkflowSnapshot settled = parked;
    const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
        [&settled](const Bytes& payload) {
          korvel_core::settle_signal_wait(settled, "s", payload);
          return settled;
        },
        korvel_persistence::WhereLeft{"hash", std::nullopt, "s", true, true}}};
    auto taken = co_await store_->take_event("wf", "go", use);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return taken->has_value();
  };
  const std::string worker = "w1";
  const korvel_persistence::DefinitionHashFilter every;
  auto polled = [&]() -> asio::awaitable<BackendResult<bool>> {
    auto tasks = co_await store_->find_available_tasks(worker, 10, every);
    if (!tasks) co_return std::unexpected(std::move(tasks.error()));
    co_return !tasks->empty();
  };
  auto monitor = connect(url_);
  ASSERT_TRUE(monitor);
  for (const bool against_take : {false, true}) {
    for (const std::size_t events : {1u, 2u}) {
      SCOPED_TRACE(std::string(against_take ? "poll and take" : "two polls") + ", " +
                   std::to_string(events) + " events");
      exec(
          "TRUNCATE korvel_workflow_snapshots, korvel_workflow_snapshot_history, "
          "korvel_workflow_tasks, korvel_workflow_events");
      save(parked);
      for (std::size_t i = 1; i <= events; ++i) {
        ASSERT_TRUE(run(store_->send_event("wf", "go", bytes("e" + std::to_string(i)))));
      }

      // The fixture holds the oldest event while both settlers read and reach it.
      exec(
          "BEGIN; SELECT 1 FROM korvel_workflow_events WHERE instance_id = 'wf' ORDER BY id "
          "LIMIT 1 FOR UPDATE");
      std::vector<asio::awaitable<BackendResult<bool>>> settlers;
      settlers.push_back(polled());
      settlers.push_back(against_take ? take() : polled());
      std::vector<std::future<std::optional<BackendResult<bool>>>> futures;
      for (auto& settler : settlers) {
        futures.push_back(asio::co_spawn(io_, as_optional(std::move(settler)), asio::use_future));
      }
      const Query waiting(
          "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock'");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        io_.poll();
        auto n = run(monitor->fetch_one(waiting));
        ASSERT_TRUE(n) << n.error().message();
        if (n->get<std::int64_t>("n").value() == 2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the settlers never met the event's lock: a poll did not try to settle the wait";
      }
      exec("COMMIT");
      int settled = 0;
      for (auto& future : futures) {
        auto outcome = run_until_ready(io_, future);
        ASSERT_TRUE(outcome) << outcome.error().message();
        settled += *outcome ? 1 : 0;
      }
      EXPECT_EQ(settled, 1);

      WorkflowSnapshot expected = parked;
      korvel_core::settle_signal_wait(expected, "s", bytes("e1"));
      EXPECT_EQ(load("wf").state, expected.state);
      EXPECT_EQ(count("korvel_workflow_snapshot_history"), 2);
      EXPECT_EQ(count("korvel_workflow_events"), static_cast<std::int64_t>(events - 1));

      if (events == 2) {
        // The instance reaches the next wait of the same signal: the event left is its.
        WorkflowSnapshot next = expected;
        next.update_position(ExecutionPosition{P::AtSignal{"s2", "go", std::nullopt, "t3"}});
        save(next);
        ASSERT_EQ(poll(10), std::vector<std::string>{"wf"});
        korvel_core::settle_signal_wait(next, "s2", bytes("e2"));
        EXPECT_EQ(load("wf").state, next.state);
        EXPECT_EQ(count("korvel_workflow_events"), 0);
      }
    }
  }
}

// A poll applies the pending requests of idle instances on the connection it already holds: as
// many polls at once as the pool has connections all get through, none waiting for a second
// connection that the others hold.
TEST_F(AvailableTasksTest, AsManyPollsAsConnectionsApplyRequests) {
  constexpr std::size_t kConnections = 3;
  korvel_postgres::StoreOptions options;
  options.pool.max_connections = kConnections;
  options.pool.acquire_timeout = std::chrono::seconds(10);
  auto small = run(PostgresBackend::connect(url_, options));
  ASSERT_TRUE(small) << small.error().message();
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const std::string& id : ids) {
    save(at_task(id, "t1"));
    ASSERT_TRUE(run(store_->store_signal(id, SignalKind::Pause, request("p"))));
  }
  save(at_task("ready", "t1"));

  const std::string worker = "w1";
  const korvel_persistence::TaskFilter every = std::nullopt;
  std::vector<asio::awaitable<BackendResult<std::vector<AvailableTask>>>> polls;
  for (std::size_t i = 0; i < kConnections; ++i) {
    polls.push_back((*small)->find_available_tasks(worker, 10, every));
  }
  for (const auto& tasks : run_together(std::move(polls))) {
    ASSERT_TRUE(tasks) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->front().instance_id, "ready");
  }
  for (const std::string& id : ids) EXPECT_EQ(load(id).state.name(), "Paused") << id;
  EXPECT_EQ(count("korvel_workflow_signals"), 0);
}

}  // namespace
}  // namespace korvel_pg_test
