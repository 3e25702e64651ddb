// A statement that fails in the middle of a multi-statement operation: the transaction's
// statements travel together, yet the failure ends it as a failure one statement at a time
// would. Nothing is written, the text is the server's, and the connection goes on serving.

#include <functional>
#include <initializer_list>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::ExecutionPosition;
using korvel_core::SignalKind;
using P = ExecutionPosition;

// Every table the store writes.
constexpr const char* kTables[] = {"korvel_workflow_snapshots", "korvel_workflow_snapshot_history",
                                   "korvel_workflow_tasks",     "korvel_workflow_signals",
                                   "korvel_workflow_events",    "korvel_task_claims"};

class FailingStatementTest : public StoreTest {
 protected:
  // Every row of every table the store writes, as text: equal before and after means nothing
  // was written (updated_at and the history's versions change with any write).
  std::string tables() {
    std::string all;
    for (const char* table : kTables) {
      all += value<std::string>(std::string("SELECT COALESCE(string_agg(t::text, E'\\n' ORDER BY "
                                            "t::text), '') AS rows FROM ") +
                                    table + " t",
                                "rows");
      all += "\n--\n";
    }
    return all;
  }
  // Empties every table the store writes.
  void empty_tables() {
    std::string truncate = "TRUNCATE";
    for (const char* table : kTables) {
      truncate += truncate.size() == 8 ? " " : ", ";
      truncate += table;
    }
    exec(truncate);
  }
  // The instance stands at "t1" with a request of each of `kinds` pending (a cancel for "stop", a
  // pause to "hold").
  void at_t1_with_requests(std::initializer_list<SignalKind> kinds) {
    save(at_task("wf", "t1"));
    for (const SignalKind kind : kinds) {
      const char* reason = kind == SignalKind::Cancel ? "stop" : "hold";
      ASSERT_TRUE(run(store_->store_signal("wf", kind, request(reason))));
    }
  }
  // The instance is paused with a pause request pending (stored before the pause landed).
  void paused_with_a_pause_pending() {
    at_t1_with_requests({SignalKind::Pause});
    save(in_state("wf", "Paused"));
  }
  // The instance stands at the signal wait "wait" with an event "go" buffered.
  void at_wait_with_event() {
    save(at_task("wf", "wait"));
    ASSERT_TRUE(run(store_->send_event("wf", "go", bytes("A"))));
  }
  // Takes the event "go" and saves the instance past the wait, at "t2", in one step.
  auto take_event_past_wait() {
    const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
        [](const Bytes& payload) {
          WorkflowSnapshot next = at_task("wf", "t2");
          next.mark_task_completed("wait", payload);
          return next;
        },
        std::nullopt}};
    return run(store_->take_event("wf", "go", use));
  }
  // What an operation answered, as the tables below compare it: "succeeded", or its error's text.
  template <class Result>
  static std::string outcome(const Result& result) {
    return result ? "succeeded" : message_of(result);
  }
  // Operations that several tables fail, each answering its outcome: a save at "t2", plainly or
  // under the condition that the walk left the instance at "t1"; the record of t1's result; the
  // pending pause applied; a save at "t2" with the check of requests after it.
  std::string save_at_t2() { return outcome(run(store_->save_snapshot(at_task("wf", "t2")))); }
  std::string save_at_t2_where_left_at_t1() {
    const korvel_persistence::WhereLeft condition = where_left("t1", false);
    return outcome(run(store_->save_snapshot(at_task("wf", "t2"), &condition)));
  }
  // The same save under the condition of a walk that left the instance at "t1" with no results,
  // which the row's columns test: the one-statement conditional save.
  std::string save_at_t2_where_columns_show_t1() {
    const korvel_persistence::WhereLeft condition = where_left("t1", true, false, 0);
    WorkflowSnapshot next = at_task("wf", "t2");
    next.mark_task_completed("t1", bytes("1"));
    return outcome(run(store_->save_snapshot(next, &condition)));
  }
  std::string record_t1() { return outcome(run(store_->save_task_result("wf", "t1", bytes("1")))); }
  std::string apply_pause() { return outcome(run(store_->check_and_pause("wf"))); }
  std::string save_at_t2_and_check() {
    return outcome(run(store_->save_and_check_requests(at_task("wf", "t2"), "t2")));
  }
  // A trigger that makes `event` on `table` fail with "refused by the test".
  void refuse(const std::string& event, const std::string& table) {
    exec("CREATE TRIGGER refuse BEFORE " + event + " ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
};

WorkflowSnapshot parked_at_delay(Instant wake_at) {
  WorkflowSnapshot snapshot =
      in_progress("wf", P::AtDelay{"d", Instant::from_unix_seconds(0), wake_at, "t2"});
  snapshot.mark_task_completed("d", bytes("delayed"));
  return snapshot;
}

// Each operation with its statements in one transaction, a statement in its middle refused by
// a trigger. The statements before it were sent together with it and ran: the rollback takes
// them back.
TEST_F(FailingStatementTest, NothingIsWrittenAndTheTextIsTheServers) {
  exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* event;
    const char* table;
    std::function<std::string()> op;
  } cases[] = {
      // instance upsert, history insert (refused), active task upsert
      {"save_snapshot", [this] { save(at_task("wf", "t1")); }, "INSERT",
       "korvel_workflow_snapshot_history",
       [this] { return save_at_t2(); }},
      // row lock, instance upsert, history insert (refused), active task upsert
      {"save_snapshot under a condition", [this] { save(at_task("wf", "t1")); }, "INSERT",
       "korvel_workflow_snapshot_history",
       [this] { return save_at_t2_where_left_at_t1(); }},
      // row lock, instance update, completed task upsert (refused)
      {"save_task_result", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_tasks",
       [this] { return record_t1(); }},
      // request lock, row lock, instance update, task rows cancelled (refused), request delete
      {"check_and_cancel",
       [this] { at_t1_with_requests({SignalKind::Cancel}); },
       "UPDATE", "korvel_workflow_tasks",
       [&] { return outcome(run(store_->check_and_cancel("wf", "t1"))); }},
      // request lock, row lock, instance update, request delete (refused)
      {"check_and_pause",
       [this] { at_t1_with_requests({SignalKind::Pause}); },
       "DELETE", "korvel_workflow_signals",
       [this] { return apply_pause(); }},
      // both requests read, then the cancel's transaction as above (refused): the pause that
      // would follow is not applied either
      {"check_requests",
       [this] { at_t1_with_requests({SignalKind::Cancel, SignalKind::Pause}); },
       "UPDATE", "korvel_workflow_tasks",
       [&] { return outcome(run(store_->check_requests("wf", "t1"))); }},
      // instance upsert, history insert (refused), active task upsert, COMMIT, both requests
      // read: the cancel pending is neither read nor applied
      {"save_and_check_requests",
       [this] { at_t1_with_requests({SignalKind::Cancel}); },
       "INSERT", "korvel_workflow_snapshot_history",
       [this] { return save_at_t2_and_check(); }},
      // request lock, row lock, instance update (refused)
      {"unpause", [this] { save(in_state("wf", "Paused")); }, "UPDATE",
       "korvel_workflow_snapshots",
       [&] { return outcome(run(store_->unpause("wf"))); }},
      // request lock, row lock, request delete (refused): the pending pause stays
      {"unpause of a pending pause", [this] { at_t1_with_requests({SignalKind::Pause}); },
       "DELETE", "korvel_workflow_signals",
       [&] { return outcome(run(store_->unpause("wf"))); }},
      // request lock, row lock, instance update, request delete (refused): the instance stays
      // paused with its pause pending
      {"unpause with a pause pending", [this] { paused_with_a_pause_pending(); }, "DELETE",
       "korvel_workflow_signals",
       [&] { return outcome(run(store_->unpause("wf"))); }},
      // event lock, instance upsert, history insert, active task upsert, event delete (refused)
      {"take_event", [this] { at_wait_with_event(); }, "DELETE", "korvel_workflow_events",
       [&] { return outcome(take_event_past_wait()); }},
      // the poll's wake of a due delay: row lock, request read, instance upsert, history insert
      // (refused), active task upsert
      {"find_available_tasks",
       [this] { save(parked_at_delay(Instant::from_unix_seconds(1))); }, "INSERT",
       "korvel_workflow_snapshot_history",
       [&] {
         return outcome(run(store_->find_available_tasks("worker", 10, std::nullopt)));
       }},
      // the poll's settle of a signal wait: event lock, row lock, request read, instance upsert,
      // history insert, active task upsert, event delete (refused)
      {"find_available_tasks at a signal wait",
       [this] {
         save(in_progress("wf", P::AtSignal{"s", "go", std::nullopt, "t2"}));
         ASSERT_TRUE(run(store_->send_event("wf", "go", bytes("A"))));
       },
       "DELETE", "korvel_workflow_events",
       [&] {
         return outcome(run(store_->find_available_tasks("worker", 10, std::nullopt)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_tables();
    c.setup();
    refuse(c.event, c.table);
    const std::string before = tables();
    EXPECT_EQ(c.op(), "Backend error: error returned from database: refused by the test");
    EXPECT_EQ(tables(), before);
    // The store's connections serve on: a statement whose preparation the failure skipped is
    // prepared when it is next sent.
    exec("DROP TRIGGER refuse ON " + std::string(c.table));
    EXPECT_EQ(c.op(), "succeeded");
    EXPECT_NE(tables(), before);
  }
}

// A write that the server skips (a trigger returning NULL) fails its operation with a storage
// error naming that write, and nothing else of the operation's transaction commits, though the
// COMMIT travels in the same flight as the write and the statements after it.
TEST_F(FailingStatementTest, ASkippedWriteCommitsNothingAndIsNamed) {
  exec(
      "CREATE FUNCTION skip() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RETURN NULL; END $$");
  const std::string history = "INSERT INTO korvel_workflow_snapshot_history";
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* event;
    const char* table;
    std::function<std::string()> op;
    std::string skipped;
  } cases[] = {
      // A plain save's writes are tested by one guard behind them, each in a way of its own.
      {"save_snapshot", [this] { save(at_task("wf", "t1")); }, "INSERT",
       "korvel_workflow_snapshot_history",
       [this] { return save_at_t2(); }, history},
      {"save_snapshot: its instance row", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_snapshots",
       [this] { return save_at_t2(); },
       "INSERT INTO korvel_workflow_snapshots"},
      {"save_snapshot: its task row", [this] { save(at_task("wf", "t1")); }, "INSERT",
       "korvel_workflow_tasks",
       [this] { return save_at_t2(); },
       "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, started_at)"},
      {"save_snapshot under a condition", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_snapshots",
       [this] { return save_at_t2_where_left_at_t1(); },
       "INSERT INTO korvel_workflow_snapshots"},
      {"save_snapshot in one statement", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_snapshots",
       [this] { return save_at_t2_where_columns_show_t1(); },
       "UPDATE korvel_workflow_snapshots"},
      {"save_snapshot in one statement: its history row",
       [this] { save(at_task("wf", "t1")); }, "INSERT", "korvel_workflow_snapshot_history",
       [this] { return save_at_t2_where_columns_show_t1(); }, history},
      {"save_snapshot in one statement: its task row", [this] { save(at_task("wf", "t1")); },
       "INSERT", "korvel_workflow_tasks",
       [this] { return save_at_t2_where_columns_show_t1(); },
       "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, started_at)"},
      {"save_task_result", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_snapshots",
       [this] { return record_t1(); },
       "UPDATE korvel_workflow_snapshots"},
      {"save_task_result's task row", [this] { save(at_task("wf", "t1")); }, "UPDATE",
       "korvel_workflow_tasks",
       [this] { return record_t1(); },
       "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, completed_at)"},
      {"check_and_pause",
       [this] { at_t1_with_requests({SignalKind::Pause}); },
       "DELETE", "korvel_workflow_signals",
       [this] { return apply_pause(); },
       "DELETE FROM korvel_workflow_signals WHERE instance_id = $1 AND kind = $2"},
      {"save_and_check_requests",
       [this] { at_t1_with_requests({SignalKind::Cancel}); },
       "INSERT", "korvel_workflow_snapshot_history",
       [this] { return save_at_t2_and_check(); },
       history},
      {"unpause of a pending pause",
       [this] { at_t1_with_requests({SignalKind::Pause}); },
       "DELETE", "korvel_workflow_signals",
       [&] { return outcome(run(store_->unpause("wf"))); },
       "DELETE FROM korvel_workflow_signals WHERE instance_id = $1 AND kind = $2"},
      {"unpause with a pause pending", [this] { paused_with_a_pause_pending(); }, "DELETE",
       "korvel_workflow_signals",
       [&] { return outcome(run(store_->unpause("wf"))); },
       "DELETE FROM korvel_workflow_signals WHERE instance_id = $1 AND kind = $2"},
      {"take_event", [this] { at_wait_with_event(); }, "DELETE", "korvel_workflow_events",
       [&] { return outcome(take_event_past_wait()); },
       "DELETE FROM korvel_workflow_events WHERE id = $1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_tables();
    c.setup();
    exec(std::string("CREATE TRIGGER skip BEFORE ") + c.event + " ON " + c.table +
         " FOR EACH ROW EXECUTE FUNCTION skip()");
    const std::string before = tables();
    EXPECT_EQ(c.op(), "Backend error: the server wrote no row for a write that must write one: " +
                          c.skipped);
    EXPECT_EQ(tables(), before) << "the skipped write's transaction committed in part";
    exec("DROP TRIGGER skip ON " + std::string(c.table));
  }
}

// A commit that the server refuses (a deferred constraint trigger raises at commit) fails each
// operation with the server's text, whether its COMMIT is a statement of its flight, the end of
// a flight that runs as an implicit transaction, or sent alone; nothing is written, and the
// connections serve on.
TEST_F(FailingStatementTest, ARefusedCommitGivesTheServersText) {
  exec(
      "CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused at commit by the test'; END $$");
  const auto as_backend = [](const auto& result) -> korvel_persistence::BackendResult<void> {
    if (!result) return std::unexpected(to_backend_error(result.error()));
    return {};
  };
  const Query event(
      "INSERT INTO korvel_workflow_events (instance_id, signal_name, payload) "
      "VALUES ('wf', 'go', '')");
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* table;
    std::function<std::string()> op;
  } cases[] = {
      // one statement, committed at the end of its flight
      {"store_signal of a pause", [this] { save(at_task("wf", "t1")); }, "korvel_workflow_signals",
       [&] {
         return outcome(run(store_->store_signal("wf", SignalKind::Pause, request("hold"))));
       }},
      {"store_signal of a cancel", [this] { save(at_task("wf", "t1")); },
       "korvel_workflow_signals",
       [&] {
         return outcome(run(store_->store_signal("wf", SignalKind::Cancel, request("stop"))));
       }},
      {"send_event", [this] { save(at_task("wf", "wait")); }, "korvel_workflow_events",
       [&] { return outcome(run(store_->send_event("wf", "go", bytes("A")))); }},
      {"claim_task", [this] { save(at_task("wf", "t1")); }, "korvel_task_claims",
       [&] { return outcome(run(store_->claim_task("wf", "t1", "worker", std::nullopt))); }},
      // BEGIN, the statements, COMMIT in one flight
      {"save_snapshot", [this] { save(at_task("wf", "t1")); }, "korvel_workflow_snapshots",
       [this] { return save_at_t2(); }},
      {"check_and_pause",
       [this] { at_t1_with_requests({SignalKind::Pause}); },
       "korvel_workflow_snapshots", [this] { return apply_pause(); }},
      // the COMMIT followed by reads in its flight
      {"save_and_check_requests", [this] { save(at_task("wf", "t1")); },
       "korvel_workflow_snapshots",
       [this] { return save_at_t2_and_check(); }},
      // on the fixture's own connection, which must stay usable (it reads the tables after):
      // a statement committed at the end of its flight, and a COMMIT sent alone
      {"a statement alone", [] {}, "korvel_workflow_events",
       [&] { return outcome(as_backend(run(db_->execute(event)))); }},
      {"a COMMIT alone", [] {}, "korvel_workflow_events",
       [&] {
         if (auto begun = run(db_->begin()); !begun) return outcome(as_backend(begun));
         if (auto done = run(db_->execute(event)); !done) return outcome(as_backend(done));
         return outcome(as_backend(run(db_->commit())));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_tables();
    c.setup();
    exec("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT OR UPDATE OR DELETE ON " +
         std::string(c.table) +
         " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()");
    const std::string before = tables();
    EXPECT_EQ(c.op(), "Backend error: error returned from database: refused at commit by the test");
    EXPECT_EQ(tables(), before);
    exec("DROP TRIGGER refuse_at_commit ON " + std::string(c.table));
    EXPECT_EQ(c.op(), "succeeded");
    EXPECT_NE(tables(), before);
  }
}

}  // namespace
}  // namespace korvel_pg_test
