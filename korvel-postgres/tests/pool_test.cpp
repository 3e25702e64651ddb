// The pool against the test server: the acquire timeout, fairness, and what it refuses to reuse;
// and against stand-ins for a server that stops answering or keeps refusing logins.

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/startup.hpp"
#include "korvel/postgres/transaction.hpp"
#include "pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

class PoolTest : public PgTest {
 protected:
  std::shared_ptr<Pool> open_pool(PoolOptions options, const std::string& url = "") {
    auto settings = ConnectSettings::from_url(url.empty() ? server_url_ : url);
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

// libpq keeps a connection's buffers at the largest size they reached, so a connection that sent
// or received a value of tens of megabytes (a large snapshot) is closed rather than kept.
TEST_F(PoolTest, ConnectionsThatCarriedLargeValuesAreNotReused) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(options);
  ASSERT_TRUE(pool);
  constexpr std::int32_t kLarge = 64 << 20;
  const korvel_core::Bytes large(std::string(kLarge, 'x'));
  struct Case {
    const char* name;
    std::function<Query()> statement;
  };
  const Case cases[] = {
      {"sent",
       [&] {
         Query query("SELECT length($1) AS n");
         query.bind_bytea(large);
         return query;
       }},
      {"received",
       [&] {
         Query query("SELECT decode(repeat('78', $1), 'hex') AS b");
         query.bind_int4(kLarge);
         return query;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t pid = 0;
    {
      auto conn = run(pool->acquire());
      ASSERT_TRUE(conn);
      pid = backend_pid(*conn);
      const Query query = c.statement();
      auto row = run((*conn)->fetch_one(query));
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_TRUE((*conn)->holds_large_buffers());
    }
    EXPECT_EQ(pool->idle_count(), 0u);
    auto next = run(pool->acquire());
    ASSERT_TRUE(next);
    EXPECT_NE(backend_pid(*next), pid);
  }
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

// A change of the schema that invalidates a statement's plan reaches every connection that
// prepared it; once one of them has met it, the others prepare their statements afresh too
// instead of failing once each.
TEST_F(PoolTest, ConnectionsForgetTheirStatementsTogether) {
  const std::string url = fresh_database();
  sql(url, "CREATE TABLE t (note text); INSERT INTO t VALUES ('one')");
  auto pool = open_pool(PoolOptions{}, url);
  ASSERT_TRUE(pool);
  const Query read("SELECT note FROM t");
  auto first = run(pool->acquire());
  auto second = run(pool->acquire());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run((*first)->fetch_one(read)));
  ASSERT_TRUE(run((*second)->fetch_one(read)));

  sql(url, "ALTER TABLE t ALTER COLUMN note TYPE varchar");
  auto failed = run((*first)->fetch_one(read));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error returned from database: cached plan must not change result type");
  auto sibling = run((*second)->fetch_one(read));
  EXPECT_TRUE(sibling) << sibling.error().message();
  auto again = run((*first)->fetch_one(read));
  EXPECT_TRUE(again) << again.error().message();
}

// The statements that connections forget are deallocated by their next flight: however often
// the server invalidates them, each session holds one set of the statements in use. That holds
// for the connection that met the invalidation (alone or inside a transaction) and for a sibling
// that forgot with it, and when the flight that deallocates fails: the deallocation stands, and
// so do the preparations that ran after it.
TEST_F(PoolTest, ForgottenStatementsLeaveTheSession) {
  const std::string url = fresh_database();
  sql(url, "CREATE TABLE t (note text); INSERT INTO t VALUES ('one')");
  auto pool = open_pool(PoolOptions{}, url);
  ASSERT_TRUE(pool);
  auto first = run(pool->acquire());
  auto second = run(pool->acquire());
  ASSERT_TRUE(first && second);
  const Query read("SELECT note FROM t");
  Query divide_by_zero("SELECT 1 / $1 AS q");
  divide_by_zero.bind_int4(0);
  Query divide_by_one("SELECT 1 / $1 AS q");
  divide_by_one.bind_int4(1);
  const Query held("SELECT count(*) AS n FROM pg_prepared_statements");
  // The statements used in the test, this count among them.
  constexpr std::int64_t kInUse = 3;
  const auto use_all = [&](Connection& conn) {
    ASSERT_TRUE(run(conn.fetch_one(read)));
    ASSERT_TRUE(run(conn.fetch_one(divide_by_one)));
  };
  const auto prepared_in_session = [&](Connection& conn) -> std::int64_t {
    auto row = run(conn.fetch_one(held));
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->get<std::int64_t>("n").value() : -1;
  };
  use_all(**first);
  use_all(**second);

  int changes = 0;
  for (const bool in_transaction : {false, true}) {
    for (const bool next_fails : {false, true}) {
      SCOPED_TRACE(std::string(in_transaction ? "invalidated in a transaction" : "alone") +
                   (next_fails ? ", the next flight fails" : ", the next flight succeeds"));
      sql(url, std::string("ALTER TABLE t ALTER COLUMN note TYPE ") +
                   (changes++ % 2 == 0 ? "varchar" : "text"));
      std::optional<PgError> failed;
      if (in_transaction) {
        Transaction transaction = Transaction::begin(**first);
        auto row = run(transaction.fetch_one(read));
        if (!row) failed = row.error();
      } else {
        auto row = run((*first)->fetch_one(read));
        if (!row) failed = row.error();
      }
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->sqlstate(), "0A000");
      if (next_fails) {
        auto row = run((*first)->fetch_one(divide_by_zero));
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error().sqlstate(), "22012");
      }
      for (PooledConnection* conn : {&*first, &*second}) {
        use_all(**conn);
        EXPECT_EQ(prepared_in_session(**conn), kInUse);
      }
    }
  }
}

// A stand-in for a server on 127.0.0.1, run on the test's runtime (its coroutines end with that
// runtime). It records when each connection came and answers each as its script says, the last
// answer repeating:
//  - Welcome: lets the login in, then answers nothing more, like a host that vanished without
//    resetting its connections (it reads whatever reaches it);
//  - StartingUp: refuses the login with 57P03, as a server that is still starting;
//  - Silent: takes the connection and never says a word;
//  - Gone: stops listening, so this connection and every later one are refused.
class FakeServer {
 public:
  enum class Answer { Welcome, StartingUp, Silent, Gone };

  FakeServer(asio::io_context& io, std::vector<Answer> script)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io, accept_all(acceptor_, std::move(script), arrivals_),
                   [](std::exception_ptr) {});
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& password = "") const {
    return "postgresql://korvel" + (password.empty() ? "" : ":" + password) + "@127.0.0.1:" +
           std::to_string(port_) + "/korvel";
  }
  const std::vector<std::chrono::steady_clock::time_point>& arrivals() const {
    return *arrivals_;
  }

 private:
  using Arrivals = std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>>;

  static asio::awaitable<void> accept_all(asio::ip::tcp::acceptor& acceptor,
                                          std::vector<Answer> script, Arrivals arrivals) {
    for (;;) {
      const Answer answer = script[std::min(arrivals->size(), script.size() - 1)];
      if (answer == Answer::Gone) {
        acceptor.close();
        co_return;
      }
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      arrivals->push_back(std::chrono::steady_clock::now());
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), answer),
                     [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> serve(asio::ip::tcp::socket socket, Answer answer) {
    if (answer != Answer::Silent) {
      // The startup message: its length (counting itself), then the rest.
      std::array<unsigned char, 4> length{};
      co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
      std::vector<char> rest((std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                              std::size_t{length[2]} << 8 | std::size_t{length[3]}) -
                             4);
      co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
      // AuthenticationOk and ReadyForQuery (idle); or an ErrorResponse with its fields.
      static constexpr char kWelcome[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
      static constexpr char kFields[] =
          "SFATAL\0VFATAL\0C57P03\0Mthe database system is starting up\0";
      std::string reply;
      if (answer == Answer::Welcome) {
        reply.assign(kWelcome, sizeof kWelcome);
      } else {
        const std::size_t size = 4 + sizeof kFields;  // the fields, their NULs and the final one
        reply = {'E', 0, 0, static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
        reply.append(kFields, sizeof kFields);
      }
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    }
    std::array<char, 4096> ignored{};
    for (;;) co_await socket.async_read_some(asio::buffer(ignored), asio::use_awaitable);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  Arrivals arrivals_ = std::make_shared<Arrivals::element_type>();
};

// What a failure of the server on `port` reads as in libpq's words.
std::string failed_at(std::uint16_t port, const std::string& what) {
  return "connection to server at \"127.0.0.1\", port " + std::to_string(port) +
         " failed: " + what;
}

constexpr char kTimedOut[] = "pool timed out while waiting for an open connection";

// Everything an acquire sends is bounded by the acquire timeout: the ping of an idle connection
// and the login of a new one, as well as the first login of a pool being opened. (Unbounded, the
// first acquire would wait for ever: the peer is alive, so no TCP timeout ends it.) Giving up
// names the exchange that went unanswered.
TEST(PoolAgainstFakeServerTest, AcquireTimeoutBoundsEveryExchange) {
  asio::io_context io;
  FakeServer server(io, {FakeServer::Answer::Welcome, FakeServer::Answer::Silent});
  auto settings = ConnectSettings::from_url(server.url());
  ASSERT_TRUE(settings) << settings.error().message();
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(300);
  options.fresh_for = {};  // the idle connection is pinged however recently it was given back
  auto pool = drive(io, Pool::open(io.get_executor(), *settings, options));
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_EQ((*pool)->idle_count(), 1u);

  const std::string unanswered_ping =
      std::string(kTimedOut) + ": " + failed_at(server.port(), "timed out waiting for the server");
  const std::string unanswered_login =
      std::string(kTimedOut) + ": " + failed_at(server.port(), "timed out while connecting");
  for (const std::string& expected : {unanswered_ping, unanswered_login}) {
    SCOPED_TRACE(expected);
    auto acquired = drive(io, (*pool)->acquire());
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().message(), expected);
    EXPECT_EQ((*pool)->size(), 0u);  // the unanswered connection was closed, not kept
  }

  auto another = drive(io, Pool::open(io.get_executor(), *settings, options));
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().message(), unanswered_login);
}

// Giving up names what the last try met, in libpq's words that name the server, and never the
// password: on the store's first connect, and on an acquire that opens a new connection after
// the server went away. The last try decides, not an earlier refusal. A host name that does not
// resolve is not tried again: its failure comes at once.
TEST(PoolAgainstFakeServerTest, GivingUpNamesTheLastTrysFailure) {
  using Answer = FakeServer::Answer;
  const std::string password = "S3cr%2Ft-pw";  // the client reads "S3cr/t-pw"
  struct Case {
    const char* cause;
    // How the server answers the tries (after the first connect's login, when acquiring); none
    // for a host name that does not resolve.
    std::vector<Answer> script;
    // What the last try met, in the words that follow the server's name; with no server, the
    // start of the whole text.
    std::string met;
  };
  const std::vector<Case> cases = {
      {"nothing listens", {Answer::Gone}, "Connection refused"},
      {"the server refuses logins",
       {Answer::StartingUp},
       "FATAL:  the database system is starting up"},
      {"the server never answers", {Answer::Silent}, "timed out while connecting"},
      {"a refusal, then no answer",
       {Answer::StartingUp, Answer::Silent},
       "timed out while connecting"},
      {"a refusal, then nothing listens",
       {Answer::StartingUp, Answer::Gone},
       "Connection refused"},
      {"the host name does not resolve",
       {},
       "error communicating with database: could not translate host name "
       "\"korvel-no-such-host.invalid\" to address: "},
  };
  for (const Case& c : cases) {
    for (const bool acquiring : {false, true}) {
      if (acquiring && c.script.empty()) continue;  // a pool needs a server to open
      SCOPED_TRACE(std::string(c.cause) + (acquiring ? ", acquiring" : ", first connect"));
      asio::io_context io;
      std::optional<FakeServer> server;
      std::string url = "postgresql://korvel:" + password + "@korvel-no-such-host.invalid/korvel";
      std::string expected = "Backend error: " + c.met;
      if (!c.script.empty()) {
        std::vector<Answer> script = c.script;
        if (acquiring) script.insert(script.begin(), Answer::Welcome);
        server.emplace(io, std::move(script));
        url = server->url(password);
        expected = "Backend error: " + std::string(kTimedOut) + ": " +
                   failed_at(server->port(), c.met);
      }
      PoolOptions options;
      options.acquire_timeout = std::chrono::milliseconds(300);
      std::string text;
      if (!acquiring) {
        auto opened = drive(io, korvel_postgres::backend::detail::open_pool(url, options));
        ASSERT_FALSE(opened);
        text = opened.error().message();
      } else {
        auto settings = ConnectSettings::from_url(url);
        ASSERT_TRUE(settings) << settings.error().message();
        auto pool = drive(io, Pool::open(io.get_executor(), *settings, options));
        ASSERT_TRUE(pool) << pool.error().message();
        auto lent = drive(io, (*pool)->acquire());
        ASSERT_TRUE(lent) << lent.error().message();
        lent->close();  // the next acquire must open a connection
        auto acquired = drive(io, (*pool)->acquire());
        ASSERT_FALSE(acquired);
        text = korvel_postgres::to_backend_error(acquired.error()).message();
      }
      EXPECT_TRUE(text.starts_with(expected)) << text;
      EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
    }
  }
}

// A connection given back a moment ago, on whose socket nothing has arrived since, is handed out
// without the ping's round trip (as one handed straight from one user to the next is): here the
// server would never answer a ping, so the acquire succeeds only without one. Past `fresh_for` it
// is pinged again.
TEST(PoolAgainstFakeServerTest, AFreshIdleConnectionIsHandedOutWithoutAPing) {
  asio::io_context io;
  FakeServer server(io, {FakeServer::Answer::Welcome, FakeServer::Answer::Silent});
  auto settings = ConnectSettings::from_url(server.url());
  ASSERT_TRUE(settings) << settings.error().message();
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(300);
  options.fresh_for = std::chrono::milliseconds(200);
  auto pool = drive(io, Pool::open(io.get_executor(), *settings, options));
  ASSERT_TRUE(pool) << pool.error().message();
  {
    auto fresh = drive(io, (*pool)->acquire());
    ASSERT_TRUE(fresh) << fresh.error().message();
  }
  ASSERT_EQ((*pool)->idle_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto stale = drive(io, (*pool)->acquire());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            std::string(kTimedOut) + ": " +
                failed_at(server.port(), "timed out waiting for the server"));
}

// A server that keeps refusing logins as still starting is tried again and again until the
// acquire timeout, the pauses doubling from 10 ms but never longer than a second: a server that
// comes back is reached within about a second, however long it was gone.
TEST(PoolAgainstFakeServerTest, ConnectRetriesComeAtLeastEverySecond) {
  asio::io_context io;
  FakeServer server(io, {FakeServer::Answer::StartingUp});
  auto settings = ConnectSettings::from_url(server.url());
  ASSERT_TRUE(settings) << settings.error().message();
  PoolOptions options;
  options.acquire_timeout = std::chrono::seconds(6);  // uncapped, the pause would reach 2.56 s
  auto pool = drive(io, Pool::open(io.get_executor(), *settings, options));
  ASSERT_FALSE(pool);
  // The timeout names the server's refusal, which the caller would otherwise never see.
  EXPECT_EQ(pool.error().message(),
            std::string(kTimedOut) + ": " +
                failed_at(server.port(), "FATAL:  the database system is starting up"));

  const auto& arrivals = server.arrivals();
  ASSERT_GE(arrivals.size(), 10u);
  auto longest = std::chrono::steady_clock::duration::zero();
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  }
  // One second plus the attempt itself, generously.
  EXPECT_LT(longest, std::chrono::seconds(2));
}

}  // namespace
}  // namespace korvel_pg_test
