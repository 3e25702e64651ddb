// How the server runs the statements of a step, a poll and a claim on a store full of parked
// instances that it has not analysed yet (a fresh database, a bulk load, a restore), and once it
// has: each must reach the rows of the one instance it names by a key or a selective index, never
// by reading an index or a table whole.

#include <functional>

#include "korvel/core/transitions.hpp"
#include "signal_store/event_take.hpp"
#include "signal_store/request_check.hpp"
#include "snapshot_store/snapshot_rows.hpp"
#include "store_test_support.hpp"
#include "task_claim_store/poll_reads.hpp"
#include "task_claim_store/walk_claim.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::SignedDuration;
using P = ExecutionPosition;
using snapshot_store::SnapshotRow;
using snapshot_store::detail::SaveStatement;
namespace store = korvel_postgres::backend::detail;
namespace snapshots = korvel_postgres::snapshot_store::detail;

// Of each kind that parks (a delay, a signal wait, a retry ahead), this many instances, each with
// its history row and its active task row, as the store leaves them.
constexpr int kParkedOfEachKind = 2000;
// Every statement names one instance, which holds a row or two in each table: any plan that reads
// more has read rows of other instances.
constexpr std::int64_t kFewRows = 10;
// The store's tables and their indexes, as a plan names them.
constexpr const char* kStoreRelations = R"(korvel_\w+|idx_\w+)";

// A statement of the store, with what to bind for the instance "subject".
struct Planned {
  std::string what;
  std::string text;
  std::function<void(Query&)> bind;
  std::string before = {};  // run first in the same transaction (the writes a guard tests)
};

class StatementPlansTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // The server's upkeep must not analyse the tables while the test runs.
    for (const char* table : {"korvel_workflow_snapshots", "korvel_workflow_snapshot_history",
                              "korvel_workflow_tasks", "korvel_workflow_signals",
                              "korvel_workflow_events", "korvel_task_claims"}) {
      exec(std::string("ALTER TABLE ") + table + " SET (autovacuum_enabled = false)");
    }
    park_instances();
    // The instance the statements name: at task t1, claimed, a pause pending, an event buffered.
    save(at_task("subject", "t1"));
    ASSERT_TRUE(run(store_->claim_task("subject", "t1", "w1", SignedDuration{60, 0})).value());
    ASSERT_TRUE(run(store_->store_signal("subject", SignalKind::Pause, request("hold"))));
    ASSERT_TRUE(run(store_->send_event("subject", "go", bytes("A"))));
    event_id_ = value<std::int64_t>("SELECT id FROM korvel_workflow_events", "id");
  }

  // One instance of each kind that parks saved by the store (a run that starts parked marks its
  // node's task row active), then copied with its rows.
  void park_instances() {
    const Instant later = Instant::from_unix_seconds(now().secs + 3600);
    WorkflowSnapshot delay = in_progress("delay-0", P::AtDelay{"d", now(), later, "t2"});
    delay.mark_task_completed("d", bytes("delayed"));
    WorkflowSnapshot retry = at_task("retry-0", "t1");
    retry.record_retry("t1", korvel_core::RetryPolicy{3, {3600, 0}, 1.0f, {}}, "e", "w1");
    ASSERT_TRUE(run(store_->save_run_start(delay)));
    ASSERT_TRUE(
        run(store_->save_run_start(in_progress("wait-0", P::AtSignal{"s", "go", later, "t2"}))));
    save(retry);
    auto copy = [&](const std::string& table, const std::string& columns) {
      exec("INSERT INTO " + table + " (instance_id, " + columns +
           ") SELECT split_part(instance_id, '-', 1) || '-' || g, " + columns + " FROM " + table +
           ", generate_series(1, " + std::to_string(kParkedOfEachKind - 1) +
           ") AS g WHERE instance_id LIKE '%-0'");
    };
    copy("korvel_workflow_snapshots",
         "status, definition_hash, current_task_id, completed_task_count, data, position_kind, "
         "delay_wake_at, ready_at, awaited_signal, offered_task_id");
    copy("korvel_workflow_snapshot_history", "version, status, current_task_id, data");
    copy("korvel_workflow_tasks", "task_id, status, started_at");
  }

  SnapshotRow row_of(const WorkflowSnapshot& snapshot) {
    auto row = snapshot_store::to_row(*store_, snapshot);
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(SnapshotRow{});
  }

  // The values that `statement` binds, as the literal arguments of an EXECUTE: "(v1, v2, ...)",
  // empty when it binds none.
  std::string literal_arguments(const Planned& statement) {
    Query counted(statement.text);
    statement.bind(counted);
    if (counted.param_count() == 0) return "";
    std::string select = "SELECT ";
    for (std::size_t k = 1; k <= counted.param_count(); ++k) {
      select += (k > 1 ? ", quote_nullable($" : "quote_nullable($") + std::to_string(k) +
                ") AS p" + std::to_string(k);
    }
    Query quoted(select);
    statement.bind(quoted);
    auto row = run(db_->fetch_one(quoted));
    EXPECT_TRUE(row) << row.error().message();
    std::string arguments;
    for (std::size_t k = 1; row && k <= counted.param_count(); ++k) {
      arguments += (k > 1 ? ", " : "(") + row->get<std::string>("p" + std::to_string(k)).value();
    }
    return arguments + ")";
  }

  // The plan by which the server runs `statement`, in a transaction rolled back afterwards: with
  // its parameters' values known (a custom plan), or `generic`, as a prepared statement runs once
  // the server has settled on a plan for any values (the values then given as literals, since an
  // EXECUTE under EXPLAIN takes no parameters).
  std::vector<std::string> plan_of(const Planned& statement, bool generic) {
    Query explain = explained(statement.text);
    if (generic) {
      explain = explained("EXECUTE plan_probe" + literal_arguments(statement));
      exec("PREPARE plan_probe AS " + statement.text);
    } else {
      statement.bind(explain);
    }
    exec("BEGIN");
    if (generic) exec("SET LOCAL plan_cache_mode = force_generic_plan");
    if (!statement.before.empty()) exec(statement.before);
    std::vector<std::string> plan = StoreTest::plan_of(explain);
    exec("ROLLBACK");
    if (generic) exec("DEALLOCATE plan_probe");
    return plan;
  }

  std::int64_t event_id_ = 0;
};

Query& bind_subject(Query& query) { return query.bind_text("subject"); }

// The rows of the instance that a statement's guard tests, written in its transaction.
constexpr const char* kSubjectWritten =
    "UPDATE korvel_workflow_snapshots SET updated_at = now() WHERE instance_id = 'subject'; "
    "INSERT INTO korvel_workflow_snapshot_history (instance_id, version, status, data) "
    "VALUES ('subject', 2, 'InProgress', '\\x00'); "
    "UPDATE korvel_workflow_tasks SET completed_at = now() WHERE instance_id = 'subject'; "
    "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status) "
    "VALUES ('subject', 't2', 'active')";

TEST_F(StatementPlansTest, EveryStatementReachesItsInstanceByAKeyWithOrWithoutStatistics) {
  WorkflowSnapshot next = at_task("subject", "t2");
  next.mark_task_completed("t1", bytes("out"));
  WorkflowSnapshot done = next;
  done.mark_completed(bytes("out"));
  const SnapshotRow going_on = row_of(next);
  const SnapshotRow final_row = row_of(done);
  const SnapshotRow paused = row_of(in_state("subject", "Paused"));
  const SnapshotRow cancelled = row_of(in_state("subject", "Cancelled"));
  const Instant expiry = Instant::from_unix_seconds(now().secs + 60);
  const korvel_persistence::WalkClaim step_claim{"walk", SignedDuration{60, 0}, "t1", "t2"};
  const korvel_persistence::WalkClaim final_claim{"walk", SignedDuration{60, 0}, "t1"};

  auto save = [](SaveStatement statement) { return snapshots::save_statement(statement); };
  // The conditional save of `row`, standing at t1 with no results; a final one closes its tasks.
  auto conditional = [](const SnapshotRow& row, bool final,
                        const korvel_persistence::WalkClaim* claim) {
    return [&row, final, claim](Query& query) {
      snapshot_store::bind_instance_columns(query, "subject", "hash", row)
          .bind_text("t1")
          .bind_int4(0)
          .bind_null(ParamType::Timestamptz);
      if (final) query.bind_text("completed");
      if (claim != nullptr) task_claim_store::bind_claim_parts(query, *claim);
    };
  };
  auto request_kind = [](const char* kind) {
    return [kind](Query& query) { bind_subject(query).bind_text(kind); };
  };
  auto event = [this](Query& query) { query.bind_int8(event_id_); };

  std::vector<Planned> statements = {
      // A step's saves and reads of the instance.
      {"load", snapshots::kInstanceRead, bind_subject},
      {"instance lock", snapshots::kInstanceLock, bind_subject},
      {"instance lock alone", snapshots::kInstanceLockOnly, bind_subject},
      {"instance seen", snapshots::kInstanceSeen, bind_subject},
      {"instance upsert", save(SaveStatement::InstanceUpsert),
       [&](Query& q) { snapshot_store::bind_instance_columns(q, "subject", "hash", going_on); }},
      {"run start upsert", save(SaveStatement::RunStartUpsert),
       [&](Query& q) { snapshot_store::bind_instance_columns(q, "subject", "hash", going_on); }},
      {"history insert", save(SaveStatement::HistoryInsert),
       [&](Query& q) {
         bind_subject(q).bind_text("InProgress").bind_text("t2").bind_bytea(going_on.data);
       }},
      {"active task upsert", save(SaveStatement::ActiveTaskUpsert),
       [](Query& q) { bind_subject(q).bind_text("t2"); }},
      {"task close", save(SaveStatement::TaskClose),
       [](Query& q) { q.bind_text("completed").bind_null(ParamType::Text).bind_text("subject"); }},
      {"save guard", save(SaveStatement::Guard), [](Query& q) { bind_subject(q).bind_text("t2"); },
       kSubjectWritten},
      {"conditional save", save(SaveStatement::GoingOn), conditional(going_on, false, nullptr)},
      {"conditional save with a claim", save(SaveStatement::GoingOnClaimed),
       conditional(going_on, false, &step_claim)},
      {"final conditional save", save(SaveStatement::Final), conditional(final_row, true, nullptr)},
      {"final conditional save with a release", save(SaveStatement::FinalClaimed),
       conditional(final_row, true, &final_claim)},
      {"instance written guard", snapshot_store::instance_written("subject").sql(), bind_subject,
       kSubjectWritten},
      {"result update", snapshots::kResultUpdate,
       [&](Query& q) {
         q.bind_bytea(going_on.data).bind_text("InProgress").bind_text("t2").bind_int4(1);
         snapshot_store::bind_ready_columns(bind_subject(q), going_on.columns);
       }},
      {"completed task upsert", snapshots::kCompletedTaskUpsert,
       [](Query& q) { bind_subject(q).bind_text("t1"); }},
      {"result guard", save(SaveStatement::ResultGuard),
       [](Query& q) { bind_subject(q).bind_text("t1"); }, kSubjectWritten},
      // Requests: the read after a save, and applying one.
      {"pending requests", store::pending_requests_read(),
       [](Query& q) {
         bind_subject(q);
         for (const SignalKind kind : korvel_core::kRequestOrder) {
           q.bind_text(korvel_core::signal_kind_name(kind));
         }
       }},
      {"status read", store::kStatusRead, bind_subject},
      {"request upsert", store::kRequestUpsert,
       [](Query& q) { bind_subject(q).bind_text("Pause").bind_text("hold").bind_text("ops"); }},
      {"request read", store::kRequestRead, request_kind("Pause")},
      {"request lock", store::kRequestLock, request_kind("Pause")},
      {"request delete", store::kRequestDelete, request_kind("Pause")},
      {"request gone guard", store::kRequestGone, request_kind("Pause"),
       "DELETE FROM korvel_workflow_signals"},
      {"pause update", store::kPauseUpdate,
       [&](Query& q) {
         q.bind_bytea(paused.data).bind_text("Paused").bind_null(ParamType::Text).bind_int4(0);
         snapshot_store::bind_optional_name(q, paused.columns.position_kind)
             .bind_null(ParamType::Timestamptz)
             .bind_text("subject");
         snapshot_store::bind_ready_columns(q, paused.columns);
       }},
      {"cancel update", store::kCancelUpdate,
       [&](Query& q) {
         q.bind_bytea(cancelled.data).bind_text("Cancelled").bind_null(ParamType::Text);
         snapshot_store::bind_optional_name(q, cancelled.columns.position_kind)
             .bind_null(ParamType::Timestamptz)
             .bind_text("subject");
         snapshot_store::bind_ready_columns(q, cancelled.columns);
       }},
      {"task cancel", store::kTaskCancel, bind_subject},
      // Events: a signal wait's take, and the poll's settle.
      {"event insert", store::kEventInsert,
       [](Query& q) { bind_subject(q).bind_text("go").bind_bytea(bytes("B")); }},
      {"event take", store::kEventTake, [](Query& q) { bind_subject(q).bind_text("go"); }},
      {"event lock", store::kEventLock, [](Query& q) { bind_subject(q).bind_text("go"); }},
      {"event delete", store::kEventDelete, event},
      {"event gone guard", store::kEventGone, event, "DELETE FROM korvel_workflow_events"},
      // A poll's statements besides its reads of candidates, which have a test of their own.
      {"expired claims delete", store::kExpiredClaimsDelete, [](Query&) {}},
      {"ready columns update", store::kReadyColumnsUpdate,
       [&](Query& q) {
         snapshot_store::bind_ready_columns(bind_subject(q), going_on.columns).bind_text("0");
       }},
      {"left update", store::kLeftUpdate, bind_subject},
      {"any request", store::kAnyRequest, bind_subject},
      // A worker's claim, its extension and its release.
      {"claim", store::kClaim,
       [&](Query& q) { bind_subject(q).bind_text("t1").bind_text("w2").bind_timestamptz(expiry); }},
      {"claim read", store::kClaimRead, [](Query& q) { bind_subject(q).bind_text("t1"); }},
      {"claim extend", store::kClaimExtend,
       [&](Query& q) {
         bind_subject(q.bind_timestamptz(expiry)).bind_text("t1").bind_text("w1");
       }},
      {"claim owner read", store::kClaimOwnerRead,
       [](Query& q) { bind_subject(q).bind_text("t1"); }},
      {"claim delete", store::kClaimDelete,
       [](Query& q) { bind_subject(q).bind_text("t1").bind_text("w1"); }},
  };
  // A walk's claim changes, alone and after a save: the instance lock, the release, the claim with
  // a release. Their parameters, as many as each takes: the instance, a task, the walk, the
  // expiry, the task released.
  for (const bool after_write : {false, true}) {
    for (const auto& claim : {step_claim, final_claim}) {
      for (const Query& statement :
           task_claim_store::walk_claim_statements("subject", claim, after_write)) {
        const std::size_t params = statement.param_count();
        statements.push_back(
            {"walk claim change", statement.sql(), [params, expiry](Query& q) {
               bind_subject(q);
               if (params > 1) q.bind_text("t1");
               if (params > 2) q.bind_text("walk");
               if (params > 3) q.bind_timestamptz(expiry);
               if (params > 4) q.bind_text("t1");
             }});
      }
    }
  }

  // The claim a walk takes alone only where the instance stands as its copy says: the claim with
  // the test of the row's derived columns, after the lock.
  const korvel_persistence::WhereLeft standing{"hash", std::nullopt, "t1", true, false, 0};
  for (const Query& statement :
       task_claim_store::walk_claim_statements("subject", step_claim, false, &standing)) {
    const std::size_t params = statement.param_count();
    statements.push_back({"conditional walk claim", statement.sql(), [params, expiry](Query& q) {
                            bind_subject(q);
                            if (params == 1) return;
                            q.bind_text("t2").bind_text("walk").bind_timestamptz(expiry);
                            q.bind_text("t1").bind_text("hash").bind_text("t1").bind_int4(0);
                            q.bind_optional_timestamptz(std::nullopt);
                          }});
  }

  for (const bool analyzed : {false, true}) {
    if (analyzed) exec("ANALYZE");
    for (const Planned& statement : statements) {
      for (const bool generic : {false, true}) {
        SCOPED_TRACE(statement.what + (generic ? ", generic plan" : ", custom plan") +
                     (analyzed ? ", analyzed" : ", not analyzed"));
        const std::vector<std::string> plan = plan_of(statement, generic);
        std::string shown;
        for (const std::string& line : plan) shown += line + "\n";
        EXPECT_LE(rows_read(plan, kStoreRelations), kFewRows) << statement.text << "\n" << shown;
      }
    }
  }
}

}  // namespace
}  // namespace korvel_pg_test
