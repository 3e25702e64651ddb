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
