// The pool against the test server: the acquire timeout, fairness, and what it refuses to reuse.

#include <asio/co_spawn.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

class PoolTest : public PgTest {
 protected:
  std::shared_ptr<Pool> open_pool(PoolOptions options) {
    auto settings = ConnectSettings::from_url(server_url_);
    EXPECT_TRUE(settings);
    auto pool = run(Pool::open(io_.get_executor(), *settings, options));
    EXPECT_TRUE(pool) << pool.error().message();
    return pool ? *pool : nullptr;
  }

  std::int32_t backend_pid(PooledConnection& conn) {
    Query query("SELECT pg_backend_pid() AS pid");
    return run(conn->fetch_one(query))->get<std::int32_t>("pid").value();
  }
};

TEST_F(PoolTest, AcquireTimesOutWhenAllConnectionsAreLent) {
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = open_pool(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->idle_count(), 1u);  // the first connection, opened by open

  auto held = run(pool->acquire());
  ASSERT_TRUE(held);
  auto second = run(pool->acquire());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "pool timed out while waiting for an open connection");
  EXPECT_EQ(korvel_postgres::to_backend_error(second.error()).message(),
            "Backend error: pool timed out while waiting for an open connection");

  pool->close();
  auto closed = run(pool->acquire());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "attempted to acquire a connection on a closed pool");
}

// Connections are reused only when nothing of the last user's session is left open.
TEST_F(PoolTest, ReusesOnlyIdleConnections) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(options);
  ASSERT_TRUE(pool);

  std::int32_t first_pid = 0;
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    first_pid = backend_pid(*conn);
  }
  struct Case {
    const char* name;
    const char* leftover;  // "" when the connection is handed back idle
    bool reused;
  };
  const Case cases[] = {
      {"idle", "", true},
      {"open transaction", "BEGIN", false},
      {"failed transaction", "BEGIN; SELECT 1/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t pid = 0;
    {
      auto conn = run(pool->acquire());
      ASSERT_TRUE(conn);
      pid = backend_pid(*conn);
      if (*c.leftover) (void)run((*conn)->simple_query(c.leftover));
    }
    EXPECT_EQ(pool->idle_count(), c.reused ? 1u : 0u);
    auto next = run(pool->acquire());
    ASSERT_TRUE(next);
    EXPECT_EQ(backend_pid(*next) == pid, c.reused);
  }
  EXPECT_NE(first_pid, 0);

  // A connection closed on purpose (it may hold a session lock) is not reused either.
  std::int32_t closed_pid = 0;
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    closed_pid = backend_pid(*conn);
    conn->close();
    EXPECT_EQ(pool->size(), 0u);
  }
  auto after = run(pool->acquire());
  ASSERT_TRUE(after);
  EXPECT_NE(backend_pid(*after), closed_pid);
}

asio::awaitable<void> take_turn(std::shared_ptr<Pool> pool, int id, std::vector<int>* order) {
  auto conn = co_await pool->acquire();
  if (conn) order->push_back(id);
}

// Waiters are served first come, first served.
TEST_F(PoolTest, WaitersAreServedInOrder) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(options);
  ASSERT_TRUE(pool);
  std::vector<int> order;
  {
    auto held = run(pool->acquire());
    ASSERT_TRUE(held);
    for (int id = 0; id < 4; ++id) {
      asio::co_spawn(io_, take_turn(pool, id, &order), [](std::exception_ptr) {});
    }
    // Let all four queue up behind the held connection.
    for (int i = 0; i < 20; ++i) io_.poll();
    EXPECT_TRUE(order.empty());
  }
  while (order.size() < 4) io_.run_one();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// The upkeep task closes connections that stayed idle too long; a dead idle connection is
// replaced by the test before acquire.
TEST_F(PoolTest, DropsIdleAndDeadConnections) {
  PoolOptions options;
  options.idle_timeout = std::chrono::milliseconds(1);
  options.upkeep_interval = std::chrono::milliseconds(1);
  auto pool = open_pool(options);
  ASSERT_TRUE(pool);
  while (pool->idle_count() > 0) io_.run_one();
  EXPECT_EQ(pool->size(), 0u);

  PoolOptions keep;
  auto steady = open_pool(keep);
  ASSERT_TRUE(steady);
  std::int32_t pid = 0;
  {
    auto conn = run(steady->acquire());
    ASSERT_TRUE(conn);
    pid = backend_pid(*conn);
  }
  auto killer = connect(server_url_);
  ASSERT_TRUE(killer);
  Query terminate("SELECT pg_terminate_backend($1, $2)");  // waits until it has ended
  terminate.bind_int4(pid).bind_int8(60'000);
  ASSERT_TRUE(run(killer->execute(terminate)));
  auto conn = run(steady->acquire());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE(backend_pid(*conn), pid);
}

}  // namespace
}  // namespace korvel_pg_test
