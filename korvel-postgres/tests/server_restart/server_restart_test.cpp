// The test server stopped and started again under a live pool. Stops the shared server, so it
// runs alone (RUN_SERIAL).

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

using Clock = std::chrono::steady_clock;

// How a call spawned on the test's runtime ended, and when.
struct Answer {
  bool came = false;
  std::optional<PgResult<Row>> row;  // none when the call ended by an exception
  Clock::time_point at;
};

std::shared_ptr<Answer> spawn_call(asio::io_context& io, asio::awaitable<PgResult<Row>> call) {
  auto answer = std::make_shared<Answer>();
  asio::co_spawn(io, as_optional(std::move(call)),
                 [answer](std::exception_ptr, std::optional<PgResult<Row>> row) {
                   answer->came = true;
                   answer->row = std::move(row);
                   answer->at = Clock::now();
                 });
  return answer;
}

// `query` on a connection from `pool`, which the call keeps alive while it runs.
asio::awaitable<PgResult<Row>> fetch_from(std::shared_ptr<Pool> pool, Query query) {
  co_return co_await pool->fetch_one(query);
}

// `query` on a new connection of its own.
asio::awaitable<PgResult<Row>> fetch_on_new_connection(ConnectSettings settings, Query query) {
  auto conn = co_await Connection::open(std::move(settings));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await (*conn)->fetch_one(query);
}

class ServerRestartTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* script = std::getenv("KORVEL_TEST_PG_SERVER");
    if (script == nullptr || *script == '\0') {
      KORVEL_SKIP_UNLESS_CI("KORVEL_TEST_PG_SERVER is not set");
    }
    script_ = script;
  }

  // Brings the server back even when the test fails half-way.
  void TearDown() override {
    if (down_) server("up");
    PgTest::TearDown();
  }

  void server(const char* command) {
    const std::string line = "\"" + script_ + "\" " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    down_ = std::string(command) == "down";
  }

  // Runs the test's runtime, and so the calls spawned on it, for `span`.
  void drive_for(Clock::duration span) {
    if (io_.stopped()) io_.restart();
    io_.run_for(span);
  }

  // Runs the test's runtime until `done()` holds or `limit` has passed; whether it holds.
  bool drive_until(const std::function<bool()>& done, Clock::duration limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= until) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_until(until);
    }
    return true;
  }

  std::string script_;
  bool down_ = false;
};

TEST_F(ServerRestartTest, OperationsFailWhileDownAndWorkAgainAfter) {
  auto settings = ConnectSettings::from_url(server_url_);
  ASSERT_TRUE(settings);
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(300);
  auto pool = run(Pool::open(io_.get_executor(), *settings, options));
  ASSERT_TRUE(pool) << pool.error().message();
  Query ping("SELECT 1 AS one");
  ASSERT_TRUE(run((*pool)->fetch_one(ping)));

  auto held = run((*pool)->acquire());
  ASSERT_TRUE(held);
  server("down");

  // The idle connection fails its test, new ones are refused until the acquire timeout, which
  // names the refusal and where it came from.
  auto while_down = run((*pool)->fetch_one(ping));
  ASSERT_FALSE(while_down);
  const std::string port_on = server_url_.substr(server_url_.rfind(':') + 1);  // "5432/db"
  const std::string port = port_on.substr(0, port_on.find('/'));
  EXPECT_EQ(while_down.error().message(),
            "pool timed out while waiting for an open connection: connection to server at "
            "\"127.0.0.1\", port " + port + " failed: Connection refused");
  // A connection lent before the stop fails with the client's error and is not kept.
  auto on_held = run((*held)->fetch_one(ping));
  ASSERT_FALSE(on_held);
  EXPECT_TRUE(on_held.error().kind() == PgError::Kind::Io ||
              on_held.error().kind() == PgError::Kind::Database)
      << on_held.error().message();
  EXPECT_FALSE((*held)->is_idle());
  held = run((*pool)->acquire());  // still down: a fresh attempt times out
  EXPECT_FALSE(held);
  EXPECT_EQ((*pool)->size(), 0u);

  server("up");
  auto after = run((*pool)->fetch_one(ping));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->get<std::int32_t>("one").value(), 1);
}

// Two short outages in a row, the server back only briefly in between. A call made when the first
// began keeps trying to connect no more than about a second apart, so it gets through soon after
// the server is back for good instead of waiting out ever longer pauses that miss it.
//
// The call runs only while the server is down; it stands still (its runtime is not driven) while
// the server comes and goes, so it cannot land in the brief return, where a login would be cut by
// the stop that follows and a call that got through would never meet the second outage. "Soon
// after" is counted from the answer to a call made on a new connection once the server is back,
// which takes what logging in and asking take at the machine's present pace: what is left is the
// outage call's own pause.
TEST_F(ServerRestartTest, CallMadeAtAnOutageGetsThroughRepeatedOutages) {
  auto settings = ConnectSettings::from_url(server_url_);
  ASSERT_TRUE(settings);
  auto pool = run(Pool::open(io_.get_executor(), *settings));  // the store's settings
  ASSERT_TRUE(pool) << pool.error().message();
  const Query ping("SELECT 1 AS one");

  server("down");
  auto at_outage = spawn_call(io_, fetch_from(*pool, ping));
  drive_for(std::chrono::seconds(2));
  server("up");
  server("down");
  drive_for(std::chrono::seconds(2));
  server("up");
  auto when_back = spawn_call(io_, fetch_on_new_connection(*settings, ping));
  // Bounds a hang only: once the server is back, each call needs about a second at most.
  ASSERT_TRUE(
      drive_until([&] { return at_outage->came && when_back->came; }, std::chrono::seconds(15)))
      << (at_outage->came ? "the call made when the server was back"
                          : "the call made at the outage")
      << " has not ended 15 s after the server came back for good";

  ASSERT_TRUE(when_back->row && *when_back->row)
      << (when_back->row ? when_back->row->error().message() : "ended by an exception");
  ASSERT_TRUE(at_outage->row && *at_outage->row)
      << (at_outage->row ? at_outage->row->error().message() : "ended by an exception");
  EXPECT_EQ((*at_outage->row)->get<std::int32_t>("one").value(), 1);
  // Within about a second of the call made when the server was back (generously bounded).
  EXPECT_LT(at_outage->at - when_back->at, std::chrono::seconds(3));
}

}  // namespace
}  // namespace korvel_pg_test
