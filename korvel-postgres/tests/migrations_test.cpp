// The version check and the migration run against fresh databases.

#include "backend/migrations.hpp"

#include <string>
#include <thread>
#include <vector>

#include "backend/startup.hpp"
#include "pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

namespace detail = korvel_postgres::backend::detail;
using korvel_persistence::BackendResult;

class MigrationsTest : public PgTest {
 protected:
  // Opens a pool on `url` and runs the version check and the migrations, as a connect does.
  BackendResult<void> connect_and_migrate(const std::string& url) {
    auto pool = run(detail::open_pool(url, PoolOptions{}));
    if (!pool) return std::unexpected(pool.error());
    return run(detail::initialize_schema(**pool));
  }

  // The versions of every migration of the store, joined by ",", as `column` gives them.
  static std::string all_versions() {
    std::string versions;
    for (const auto& m : detail::migrations()) {
      if (!versions.empty()) versions += ",";
      versions += std::to_string(m.version);
    }
    return versions;
  }

  // The texts of the first column of every row of `query`, joined by ",".
  std::string column(const std::string& url, const std::string& query) {
    auto conn = connect(url);
    Query q(query);
    auto rows = run(conn->fetch_all(q));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    for (const Row& row : rows.value_or(std::vector<Row>{})) {
      if (!out.empty()) out += ",";
      out += row.get<std::string>("v").value();
    }
    return out;
  }

  std::string schema(const std::string& url) {
    return column(url,
                  "SELECT c.relkind::text || ':' || c.relname AS v FROM pg_class c "
                  "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' "
                  "ORDER BY 1") +
           " | " +
           column(url,
                  "SELECT table_name || '.' || column_name || ':' || data_type AS v "
                  "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1");
  }

  std::string recorded(const std::string& url) {
    return column(url,
                  "SELECT version || ':' || description || ':' || success || ':' || "
                  "(execution_time >= 0) || ':' || encode(checksum, 'hex') AS v "
                  "FROM korvel_schema_migrations ORDER BY version");
  }
};

TEST_F(MigrationsTest, EmptyDatabaseReachesTheLastVersionOnce) {
  const std::string url = fresh_database();
  auto first = connect_and_migrate(url);
  ASSERT_TRUE(first) << first.error().message();

  std::string expected_rows;
  for (const auto& m : detail::migrations()) {
    if (!expected_rows.empty()) expected_rows += ",";
    expected_rows += std::to_string(m.version) + ":" + std::string(m.description) +
                     ":true:true:" + hex(detail::checksum(m.sql));
  }
  EXPECT_EQ(recorded(url), expected_rows);

  const std::string tables =
      column(url,
             "SELECT c.relname AS v FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
             "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'S') "
             "AND c.relname LIKE 'korvel_%' ORDER BY 1");
  EXPECT_EQ(tables,
            "korvel_schema_migrations,korvel_task_claims,korvel_workflow_events,"
            "korvel_workflow_events_id_seq,korvel_workflow_signals,"
            "korvel_workflow_snapshot_history,korvel_workflow_snapshot_history_id_seq,"
            "korvel_workflow_snapshots,korvel_workflow_tasks");
  EXPECT_EQ(column(url,
                   "SELECT indexname AS v FROM pg_indexes WHERE schemaname = 'public' "
                   "AND indexname LIKE 'idx_%' ORDER BY 1"),
            "idx_claims_expires,idx_claims_worker,idx_events_instance_signal,idx_history_instance,"
            "idx_snapshots_position,idx_snapshots_ready,idx_snapshots_status,idx_snapshots_task,"
            "idx_snapshots_updated,idx_tasks_active,idx_tasks_status");

  // A second connect applies nothing and changes nothing.
  const std::string before = schema(url) + recorded(url) +
                             column(url,
                                    "SELECT installed_on::text AS v FROM "
                                    "korvel_schema_migrations ORDER BY version");
  auto second = connect_and_migrate(url);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(schema(url) + recorded(url) +
                column(url,
                       "SELECT installed_on::text AS v FROM korvel_schema_migrations "
                       "ORDER BY version"),
            before);
}

// A database at version 1 gains the later migrations; its existing rows get NULL in the added
// columns, except that an instance in progress is made due to the poll at once, in the order of
// its last save, under the id of its current task (a poll that finds it waiting writes what for).
TEST_F(MigrationsTest, OlderDatabaseIsBroughtUpToDate) {
  const std::string url = fresh_database();
  auto pool = run(detail::open_pool(url, PoolOptions{}));
  ASSERT_TRUE(pool);
  auto first_only = run(detail::run_migrations(**pool, detail::migrations().first(1)));
  ASSERT_TRUE(first_only) << first_only.error().message();
  sql(url,
      "INSERT INTO korvel_workflow_snapshots (instance_id, status, current_task_id, data) "
      "VALUES ('old', 'InProgress', 't', '\\x7b7d'), ('done', 'Completed', NULL, '\\x7b7d')");

  auto rest = connect_and_migrate(url);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(column(url, "SELECT version::text AS v FROM korvel_schema_migrations ORDER BY 1"),
            all_versions());
  EXPECT_EQ(column(url,
                   "SELECT instance_id || ':' || (position_kind IS NULL AND delay_wake_at IS NULL "
                   "AND awaited_signal IS NULL)::text || ':' || "
                   "COALESCE((ready_at = updated_at)::text, 'never') || ':' || "
                   "COALESCE(offered_task_id, 'none') AS v "
                   "FROM korvel_workflow_snapshots ORDER BY instance_id"),
            "done:true:never:none,old:true:true:t");
}

// What earlier runs recorded is checked before anything is applied; a mismatch changes nothing.
TEST_F(MigrationsTest, RecordedHistoryMustMatch) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  const Case cases[] = {
      {"unknown version",
       "INSERT INTO korvel_schema_migrations (version, description, success, checksum, "
       "execution_time) VALUES (9, 'later', true, '\\x00', 1)",
       "migration 9 was previously applied but is missing in the resolved migrations"},
      {"modified text", "UPDATE korvel_schema_migrations SET checksum = '\\x00' WHERE version = 2",
       "migration 2 was previously applied but has been modified"},
      {"unfinished run",
       "UPDATE korvel_schema_migrations SET success = false WHERE version = 2; "
       "DELETE FROM korvel_schema_migrations WHERE version = 3; DROP TABLE korvel_workflow_events",
       "migration 2 is partially applied; fix it by hand, then remove its row from the "
       "korvel_schema_migrations table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = fresh_database();
    ASSERT_TRUE(connect_and_migrate(url));
    sql(url, c.tamper);
    const std::string before = schema(url) + recorded(url);
    auto again = connect_and_migrate(url);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), std::string("Backend error: migration failed: ") + c.error);
    EXPECT_EQ(schema(url) + recorded(url), before);
  }
}

// A statement of a migration that fails rolls its whole migration back, and the run's
// connection (holding the lock) is closed, so the next run is not blocked.
TEST_F(MigrationsTest, FailingMigrationLeavesNothingBehind) {
  const std::string url = fresh_database();
  auto pool = run(detail::open_pool(url, PoolOptions{}));
  ASSERT_TRUE(pool);
  std::vector<detail::Migration> list(detail::migrations().begin(), detail::migrations().end());
  const std::int64_t broken = list.back().version + 1;
  list.push_back(
      {broken, "broken", "CREATE TABLE korvel_half (v int);\nSELECT no_such_function();\n"});

  auto failed = run(detail::run_migrations(**pool, list));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Backend error: migration failed: while executing migration " +
                std::to_string(broken) +
                ": error returned from database: function no_such_function() does not exist");
  EXPECT_EQ(column(url, "SELECT version::text AS v FROM korvel_schema_migrations ORDER BY 1"),
            all_versions());
  EXPECT_EQ(column(url, "SELECT relname::text AS v FROM pg_class WHERE relname = 'korvel_half'"),
            "");
  EXPECT_EQ((*pool)->size(), 0u);  // the run's connection was closed, not pooled

  // A runner on another pool gets the lock at once: the failed run's session is gone.
  auto again = connect_and_migrate(url);
  EXPECT_TRUE(again) << again.error().message();
}

// Simultaneous first connects are serialised by the advisory lock: all succeed and every
// migration is applied exactly once.
TEST_F(MigrationsTest, ConcurrentFirstConnects) {
  const std::string url = fresh_database();
  constexpr int kRunners = 6;
  std::vector<std::string> outcomes(kRunners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunners; ++i) {
    threads.emplace_back([&url, &outcomes, i] {
      asio::io_context io;
      auto pool = drive(io, detail::open_pool(url, PoolOptions{}));
      if (!pool) {
        outcomes[i] = pool.error().message();
        return;
      }
      auto done = drive(io, detail::initialize_schema(**pool));
      outcomes[i] = done ? "ok" : done.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(column(url, "SELECT version::text AS v FROM korvel_schema_migrations ORDER BY 1"),
            all_versions());
}

}  // namespace
}  // namespace korvel_pg_test
