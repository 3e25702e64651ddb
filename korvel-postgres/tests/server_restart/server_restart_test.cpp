// The test server stopped and started again under a live pool. Stops the shared server, so it
// runs alone (RUN_SERIAL).

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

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
TEST_F(ServerRestartTest, CallMadeAtAnOutageGetsThroughRepeatedOutages) {
  using Clock = std::chrono::steady_clock;
  auto settings = ConnectSettings::from_url(server_url_);
  ASSERT_TRUE(settings);
  auto pool = run(Pool::open(io_.get_executor(), *settings));  // the store's settings
  ASSERT_TRUE(pool) << pool.error().message();

  server("down");
  Clock::time_point back_for_good;
  std::thread outages([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server("up");
    server("down");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server("up");
    back_for_good = Clock::now();
  });
  Query ping("SELECT 1 AS one");
  auto answered = run((*pool)->fetch_one(ping));
  const Clock::time_point ended = Clock::now();
  outages.join();

  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->get<std::int32_t>("one").value(), 1);
  // Within about a second of the server's return (generously bounded).
  EXPECT_LT(ended - back_for_good, std::chrono::seconds(3));
}

}  // namespace
}  // namespace korvel_pg_test
