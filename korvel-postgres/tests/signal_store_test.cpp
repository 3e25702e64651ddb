// The signal store: storing requests by state, reading them back, the event queues, and what the
// one-transaction forms write to the instance, task and history rows.

#include <algorithm>
#include <map>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::SignalKind;

class SignalStoreTest : public StoreTest {
 protected:
  std::optional<SignalRequest> pending(const std::string& id, SignalKind kind) {
    auto found = run(store_->get_signal(id, kind));
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(std::nullopt);
  }
  // The buffered payloads of (wf, go), oldest first, read without taking them.
  std::vector<std::string> events() {
    std::vector<std::string> payloads;
    for (const Row& row : rows("SELECT payload FROM korvel_workflow_events ORDER BY id")) {
      payloads.emplace_back(row.get<Bytes>("payload").value().view());
    }
    return payloads;
  }
  void store_request(const std::string& id, SignalKind kind, std::string reason) {
    auto stored = run(store_->store_signal(id, kind, request(std::move(reason))));
    ASSERT_TRUE(stored) << stored.error().message();
  }
};

// store_signal by stored state and kind. Unlike the in-memory store, a request for an instance
// that already is Cancelled (cancel) or Paused (pause) is recorded.
TEST_F(SignalStoreTest, StoreSignalByStateAndKind) {
  const struct {
    const char* state;
    SignalKind kind;
    const char* outcome;  // "stored" or the refusal
  } cases[] = {
      {"InProgress", SignalKind::Cancel, "stored"},
      {"InProgress", SignalKind::Pause, "stored"},
      {"Paused", SignalKind::Cancel, "stored"},
      {"Paused", SignalKind::Pause, "stored"},
      {"Cancelled", SignalKind::Cancel, "stored"},
      {"Cancelled", SignalKind::Pause, "Cannot pause workflow in state: Cancelled"},
      {"Completed", SignalKind::Cancel, "Cannot cancel workflow in state: Completed"},
      {"Completed", SignalKind::Pause, "Cannot pause workflow in state: Completed"},
      {"Failed", SignalKind::Cancel, "Cannot cancel workflow in state: Failed"},
      {"Failed", SignalKind::Pause, "Cannot pause workflow in state: Failed"},
  };
  for (const auto& c : cases) {
    const std::string id =
        std::string(c.state) + "-" + std::string(korvel_core::signal_kind_name(c.kind));
    SCOPED_TRACE(id);
    save(in_state(id, c.state));
    const auto stored = run(store_->store_signal(id, c.kind, request("why")));
    EXPECT_EQ(stored ? std::string("stored") : message_of(stored), c.outcome);
    EXPECT_EQ(pending(id, c.kind).has_value(), stored.has_value());
  }
  EXPECT_EQ(message_of(run(store_->store_signal("ghost", SignalKind::Pause, request("x")))),
            "Snapshot not found: ghost");
  EXPECT_EQ(count("korvel_workflow_signals"), 5);
}

// A request reads back with the server's time of its latest store, not its own time; a later one
// replaces reason and requester (absent ones included).
TEST_F(SignalStoreTest, RequestsReadBackWithTheirStoreTime) {
  save(at_task("wf", "t1"));
  store_request("wf", SignalKind::Pause, "first");
  const Instant first_time =
      value<Instant>("SELECT created_at FROM korvel_workflow_signals", "created_at");
  EXPECT_EQ(pending("wf", SignalKind::Pause), (SignalRequest{"first", "ops", first_time}));
  EXPECT_NE(first_time, request("first").requested_at);

  ASSERT_TRUE(run(store_->store_signal("wf", SignalKind::Pause, SignalRequest{})));
  const auto replaced = pending("wf", SignalKind::Pause);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->reason, std::nullopt);
  EXPECT_EQ(replaced->requested_by, std::nullopt);
  EXPECT_GE(replaced->requested_at, first_time);

  EXPECT_EQ(pending("wf", SignalKind::Cancel), std::nullopt);
  EXPECT_TRUE(run(store_->clear_signal("wf", SignalKind::Cancel)));
  EXPECT_TRUE(run(store_->clear_signal("wf", SignalKind::Pause)));
  EXPECT_EQ(pending("wf", SignalKind::Pause), std::nullopt);
}

// An operator may make the requests' time column a timestamp without time zone. Requests then
// still read back with their time (stored by now() in the session's zone, UTC) and are applied,
// by a store that connects after the change as by one whose reads were prepared before it.
TEST_F(SignalStoreTest, RequestsServeWhenTheirTimeColumnLosesItsZone) {
  save(at_task("warm-up", "t1"));
  ASSERT_TRUE(run(store_->get_signal("warm-up", SignalKind::Pause)));
  ASSERT_TRUE(run(store_->check_and_pause("warm-up")));
  ASSERT_TRUE(run(store_->check_requests("warm-up", std::nullopt)));
  exec("ALTER TABLE korvel_workflow_signals ALTER COLUMN created_at TYPE timestamp");
  auto fresh = run(PostgresBackend::connect(url_));
  ASSERT_TRUE(fresh) << fresh.error().message();

  const struct {
    const char* name;
    const PostgresBackend* store;
  } cases[] = {{"fresh", fresh->get()}, {"warm", store_.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    const auto stored_request = [&](SignalKind kind) {
      const std::string name(korvel_core::signal_kind_name(kind));
      EXPECT_TRUE(run(c.store->store_signal(id, kind, request(name))));
      const std::string where = "instance_id = '" + id + "' AND kind = '" + name + "'";
      const Instant time = value<Instant>(
          "SELECT created_at AT TIME ZONE 'UTC' AS t FROM korvel_workflow_signals WHERE " + where,
          "t");
      auto read = run(c.store->get_signal(id, kind));
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, (SignalRequest{name, "ops", time}));
    };
    save(at_task(id, "t1"));
    stored_request(SignalKind::Pause);
    EXPECT_EQ(run(c.store->check_requests(id, std::nullopt)),
              korvel_persistence::RequestCheck(SignalKind::Pause));
    EXPECT_EQ(load(id).state.name(), "Paused");
    ASSERT_TRUE(run(c.store->unpause(id)));
    stored_request(SignalKind::Cancel);
    EXPECT_EQ(run(c.store->check_and_cancel(id, "t1")), BackendResult<bool>(true));
    EXPECT_EQ(load(id).state.name(), "Cancelled");
  }
}

TEST_F(SignalStoreTest, EventsComeOutInArrivalOrderPerInstanceAndName) {
  // No instance row is needed to buffer an event.
  for (const char* payload : {"A", "", "C"}) {
    ASSERT_TRUE(run(store_->send_event("wf", "approve", bytes(payload))));
  }
  ASSERT_TRUE(run(store_->send_event("wf", "reject", bytes("R"))));
  ASSERT_TRUE(run(store_->send_event("other", "approve", bytes("O"))));

  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), bytes("A"));
  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), std::optional<Bytes>(Bytes()));
  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), bytes("C"));
  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), std::nullopt);
  EXPECT_EQ(count("korvel_workflow_events"), 2);
}

// Consumers racing on one queue take every event exactly once.
TEST_F(SignalStoreTest, ConcurrentConsumersTakeEachEventOnce) {
  constexpr int kEvents = 40;
  constexpr int kConsumers = 8;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(run(store_->send_event("wf", "go", bytes(std::to_string(i)))));
  }
  const std::string instance = "wf";
  const std::string name = "go";
  std::map<std::string, int> taken;
  for (;;) {
    std::vector<asio::awaitable<BackendResult<std::optional<Bytes>>>> consumers;
    for (int i = 0; i < kConsumers; ++i) consumers.push_back(store_->consume_event(instance, name));
    int got = 0;
    for (const auto& result : run_together(std::move(consumers))) {
      ASSERT_TRUE(result) << result.error().message();
      if (*result) {
        ++taken[std::string((*result)->view())];
        ++got;
      }
    }
    if (got == 0) break;
  }
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const auto& e) { return e.second == 1; }));
}

// A use whose snapshot cannot be encoded fails before anything is written: the transaction rolls
// back and the events keep their order.
TEST_F(SignalStoreTest, TakeWhoseSnapshotCannotBeEncodedLeavesTheQueueAsItWas) {
  save(at_task("wf", "wait"));
  for (const char* payload : {"A", "B"})
    ASSERT_TRUE(run(store_->send_event("wf", "go", bytes(payload))));
  const korvel_persistence::EventUse unwritable{korvel_persistence::EventUse::SaveSnapshot{
      [](const Bytes&) {
        WorkflowSnapshot snapshot = at_task("wf", "wait");
        snapshot.mark_failed("\xff not UTF-8");
        return snapshot;
      },
      std::nullopt}};
  const auto taken = run(store_->take_event("wf", "go", unwritable));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, BackendError::Kind::Serialization);
  EXPECT_EQ(load("wf"), at_task("wf", "wait"));
  EXPECT_EQ(events(), (std::vector<std::string>{"A", "B"}));
}

// A take whose connection dies before it commits, after it has read the event (it then waits for
// the instance row, which this test holds locked), leaves the event buffered at its place and the
// instance unchanged: the process that took it may be killed at any point.
TEST_F(SignalStoreTest, TakeWhoseConnectionDiesBeforeCommitLeavesTheEventBuffered) {
  save(at_task("wf", "wait"));
  for (const char* payload : {"A", "B"})
    ASSERT_TRUE(run(store_->send_event("wf", "go", bytes(payload))));
  exec("BEGIN; SELECT 1 FROM korvel_workflow_snapshots WHERE instance_id = 'wf' FOR UPDATE");

  const std::string instance = "wf";
  const std::string name = "go";
  const korvel_persistence::EventUse use{
      korvel_persistence::EventUse::SaveSnapshot{[](const Bytes& payload) {
                                                   WorkflowSnapshot next = at_task("wf", "t2");
                                                   next.mark_task_completed("wait", payload);
                                                   return next;
                                                 },
                                                 std::nullopt}};
  auto take = asio::co_spawn(io_, store_->take_event(instance, name, use), asio::use_future);
  // The take holds the oldest event row and waits for the instance row (a hang guard only).
  // Only this test's database counts: other tests run beside it on the same server.
  const std::string waiting =
      "pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted "
      "AND l.locktype = 'transactionid' AND a.datname = current_database()";
  for (int i = 0; i < 100'000 && count(waiting) == 0; ++i) {
  }
  ASSERT_EQ(count(waiting), 1);
  EXPECT_EQ(
      count("pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "WHERE c.relname = 'korvel_workflow_events' AND l.mode = 'RowShareLock' "
            "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
      1);
  exec("SELECT pg_terminate_backend(l.pid) FROM " + waiting);
  while (take.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  EXPECT_FALSE(take.get());
  exec("ROLLBACK");

  EXPECT_EQ(load("wf"), at_task("wf", "wait"));
  EXPECT_EQ(events(), (std::vector<std::string>{"A", "B"}));
}

// What applying a request writes: the instance row by the derived-column rules, the active task
// rows on a cancel (their error kept), never a history row; a false answer writes nothing.
TEST_F(SignalStoreTest, ChecksRewriteTheRowInOneTransaction) {
  WorkflowSnapshot snapshot = at_task("wf", "t2");
  snapshot.mark_task_completed("t1", bytes("one"));
  save(snapshot);
  exec("UPDATE korvel_workflow_tasks SET error = 'kept'");
  const auto history = [&] { return count("korvel_workflow_snapshot_history"); };

  // Without a request, or with one for an instance not in progress: false, nothing changes.
  EXPECT_EQ(run(store_->check_and_pause("wf")), BackendResult<bool>(false));
  save(in_state("done", "Completed"));
  exec("INSERT INTO korvel_workflow_signals (instance_id, kind) VALUES ('done', 'Pause')");
  EXPECT_EQ(run(store_->check_and_pause("done")), BackendResult<bool>(false));
  EXPECT_TRUE(pending("done", SignalKind::Pause));
  EXPECT_EQ(history(), 2);

  store_request("wf", SignalKind::Pause, "maintenance");
  EXPECT_EQ(run(store_->check_and_pause("wf")), BackendResult<bool>(true));
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'wf' AND status = 'Paused' AND "
                  "current_task_id IS NULL AND position_kind = 'AtTask' AND "
                  "completed_task_count = 1"),
            1);

  auto unpaused = run(store_->unpause("wf"));
  ASSERT_TRUE(unpaused) << unpaused.error().message();
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'wf' AND status = 'InProgress' "
                  "AND current_task_id = 't2' AND position_kind = 'AtTask'"),
            1);

  store_request("wf", SignalKind::Cancel, "abort");
  EXPECT_EQ(run(store_->check_and_cancel("wf", "t2")), BackendResult<bool>(true));
  // The row keeps naming its last task and count; the task rows keep their error text. (What
  // the cancelled snapshot holds is checked by the contract's cases, compound_contract.hpp.)
  EXPECT_EQ(count("korvel_workflow_snapshots WHERE instance_id = 'wf' AND status = 'Cancelled' "
                  "AND current_task_id = 't2' AND position_kind IS NULL AND completed_at IS NOT "
                  "NULL"),
            1);
  EXPECT_EQ(count("korvel_workflow_tasks WHERE status = 'cancelled' AND error = 'kept' AND "
                  "completed_at IS NOT NULL"),
            1);
  EXPECT_EQ(history(), 2);
}

// A pause and a cancel request checked at once on two connections: the request row is locked
// before the instance row, so exactly one check applies its request and the row holds its state.
TEST_F(SignalStoreTest, RacingChecksApplyExactlyOneRequest) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "wf-" + std::to_string(round);
    SCOPED_TRACE(id);
    save(at_task(id, "t1"));
    store_request(id, SignalKind::Pause, "p");
    store_request(id, SignalKind::Cancel, "c");
    std::vector<asio::awaitable<BackendResult<bool>>> checks;
    checks.push_back(store_->check_and_pause(id));
    checks.push_back(store_->check_and_cancel(id, std::nullopt));
    const auto results = run_together(std::move(checks));
    ASSERT_TRUE(results[0] && results[1]);
    ASSERT_NE(*results[0], *results[1]);
    EXPECT_EQ(load(id).state.name(), *results[0] ? "Paused" : "Cancelled");
    EXPECT_EQ(pending(id, SignalKind::Pause).has_value(), !*results[0]);
    EXPECT_EQ(pending(id, SignalKind::Cancel).has_value(), !*results[1]);
  }
}

TEST_F(SignalStoreTest, NotFoundTexts) {
  // A request whose instance row is missing: the client's row-not-found text, not the id.
  exec(
      "INSERT INTO korvel_workflow_signals (instance_id, kind) VALUES ('ghost', 'Pause'), "
      "('ghost', 'Cancel')");
  const std::string row_not_found =
      "Snapshot not found: no rows returned by a query that expected to return at least one row";
  EXPECT_EQ(message_of(run(store_->check_and_pause("ghost"))), row_not_found);
  EXPECT_EQ(message_of(run(store_->check_and_cancel("ghost", std::nullopt))), row_not_found);
  EXPECT_EQ(count("korvel_workflow_signals"), 2);
  EXPECT_EQ(message_of(run(store_->unpause("ghost"))), "Snapshot not found: ghost");
  EXPECT_EQ(message_of(run(store_->store_signal("ghost", SignalKind::Cancel, request("x")))),
            "Snapshot not found: ghost");
}

// Requests are recorded whatever state they meet: a pause stored while paused is pending until the
// unpause withdraws it, and a cancel stored for a cancelled instance cancels the next run under
// its id.
TEST_F(SignalStoreTest, RequestsStoredForAnEndedStateApplyLater) {
  save(in_state("paused", "Paused"));
  store_request("paused", SignalKind::Pause, "again");
  EXPECT_TRUE(pending("paused", SignalKind::Pause));
  ASSERT_TRUE(run(store_->unpause("paused")));
  EXPECT_FALSE(pending("paused", SignalKind::Pause));
  EXPECT_EQ(run(store_->check_and_pause("paused")), BackendResult<bool>(false));

  save(in_state("cancelled", "Cancelled"));
  store_request("cancelled", SignalKind::Cancel, "stop");
  EXPECT_EQ(run(store_->check_and_cancel("cancelled", std::nullopt)), BackendResult<bool>(false));
  save(at_task("cancelled", "t1"));  // a new run
  EXPECT_EQ(run(store_->check_and_cancel("cancelled", "t1")), BackendResult<bool>(true));
  EXPECT_EQ(load("cancelled").state.name(), "Cancelled");
}

}  // namespace
}  // namespace korvel_pg_test
