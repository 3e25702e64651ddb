#pragma once

// The fixture of the store operations' tests: a PostgresBackend connected to a fresh database,
// a connection of its own to look at and change the tables directly, and a process clock that
// stands at the current second until a test moves it (the server's now() keeps running, as it
// does between workers).

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <ctime>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/time.hpp"
#include "korvel/postgres/backend.hpp"
#include "pg_test_support.hpp"
#include "store_test_values.hpp"

namespace korvel_pg_test {

using namespace korvel_test;  // snapshots, requests and messages shared with the in-memory tests
using korvel_core::Instant;

class StoreTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    url_ = fresh_database();
    auto store = run(PostgresBackend::connect(url_));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    db_ = connect(url_);
    ASSERT_TRUE(db_);
  }

  void TearDown() override {
    db_.reset();
    store_.reset();  // closes the pool before its database is dropped
    PgTest::TearDown();
  }

  Instant now() const { return clock_->now(); }

  void save(const WorkflowSnapshot& snapshot) {
    auto saved = run(store_->save_snapshot(snapshot));
    ASSERT_TRUE(saved) << saved.error().message();
  }
  WorkflowSnapshot load(const std::string& id) {
    auto loaded = run(store_->load_snapshot(id));
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(WorkflowSnapshot{});
  }

  // Statements on the fixture's own connection, outside the store.
  void exec(const std::string& sql) {
    auto done = run(db_->simple_query(sql));
    ASSERT_TRUE(done) << done.error().message();
  }
  std::vector<Row> rows(const std::string& select) {
    const Query query(select);
    auto found = run(db_->fetch_all(query));
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(std::vector<Row>{});
  }
  // Column `column` of the one row that `select` returns.
  template <class T>
  T value(const std::string& select, const std::string& column) {
    const Query query(select);
    auto row = run(db_->fetch_one(query));
    if (!row) {
      ADD_FAILURE() << select << ": " << row.error().message();
      return T{};
    }
    auto got = row->get<T>(column);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(T{});
  }
  std::int64_t count(const std::string& from_where) {
    return value<std::int64_t>("SELECT count(*) AS n FROM " + from_where, "n");
  }

  // `statement` run under EXPLAIN ANALYZE, its parameters to be bound.
  static Query explained(std::string_view statement) {
    return Query("EXPLAIN (ANALYZE, FORMAT TEXT) " + std::string(statement));
  }
  // The plan that the server reports having run `explain` (explained) by, a line per row.
  std::vector<std::string> plan_of(const Query& explain) {
    auto lines = run(db_->fetch_all(explain));
    EXPECT_TRUE(lines) << lines.error().message();
    std::vector<std::string> plan;
    for (const Row& row : lines.value_or(std::vector<Row>{})) {
      plan.push_back(row.get<std::string>("QUERY PLAN").value_or(""));
    }
    return plan;
  }
  // The rows that `plan` (plan_of) read through its nodes on the relations (tables or indexes)
  // that `relation`, a regular expression, matches: over every such node and all its loops, the
  // rows it returned and those it dropped.
  static std::int64_t rows_read(const std::vector<std::string>& plan, const std::string& relation) {
    const std::regex node(" on (?:" + relation +
                          R"() .*actual time=\S+ rows=(\d+) loops=(\d+))");
    static const std::regex kRemoved(R"(Rows Removed by (?:Filter|Index Recheck): (\d+))");
    std::int64_t read_rows = 0;
    std::int64_t loops = 0;  // of the node above, 0 under a node on another relation
    for (const std::string& line : plan) {
      std::smatch m;
      if (std::regex_search(line, m, node)) {
        loops = std::stoll(m[2]);
        read_rows += std::stoll(m[1]) * loops;
      } else if (line.find("->") != std::string::npos) {
        loops = 0;
      } else if (std::regex_search(line, m, kRemoved)) {
        read_rows += std::stoll(m[1]) * loops;
      }
    }
    return read_rows;
  }

  // Runs the operations at once on the fixture's runtime (each on a pooled connection of its
  // own, up to the pool's limit) and returns their results in order. What they borrow (ids
  // included: a literal passed for a `const std::string&` is a temporary) must outlive the call.
  template <class T>
  std::vector<T> run_together(std::vector<asio::awaitable<T>> ops) {
    std::vector<std::future<std::optional<T>>> futures;
    for (auto& op : ops) {
      futures.push_back(asio::co_spawn(io_, as_optional(std::move(op)), asio::use_future));
    }
    std::vector<T> results;
    for (auto& future : futures) results.push_back(run_until_ready(io_, future));
    return results;
  }

  std::shared_ptr<korvel_core::ManualClock> clock_ = std::make_shared<korvel_core::ManualClock>(
      Instant::from_unix_seconds(static_cast<std::int64_t>(std::time(nullptr))));
  korvel_core::ScopedClock scoped_clock_{clock_};
  std::string url_;
  std::shared_ptr<PostgresBackend> store_;
  std::unique_ptr<Connection> db_;
};

}  // namespace korvel_pg_test
