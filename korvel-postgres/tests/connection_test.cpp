// One connection against the test server: typed binary parameters and columns by name,
// transactions, simple queries, and the errors of logins and unreachable servers.

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "backend/startup.hpp"
#include "korvel/postgres/transaction.hpp"
#include "pg_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Bytes;
using korvel_core::Instant;

class ConnectionTest : public PgTest {};

TEST_F(ConnectionTest, ValuesRoundTripInBinary) {
  auto conn = connect(server_url_);
  ASSERT_TRUE(conn);
  const std::string text = "h\xc3\xa9llo";
  const Bytes bytes(std::string("\x00\x01\xff", 3));
  const Instant before_2000{-1, 999'999'000};  // negative micros since the server's epoch
  const Instant later{1'767'225'603, 123'456'789};

  Query query(
      "SELECT $1::text AS t, $2::int4 AS i4, $3::int8 AS i8, $4::bytea AS b, $5::bool AS f, "
      "$6::timestamptz AS early, $7::timestamptz AS late, $8::text AS nothing, "
      "$9::timestamptz AS no_time, $10::bytea AS empty");
  query.bind_text(text)
      .bind_int4(-2147483647 - 1)
      .bind_int8(9'007'199'254'740'993)
      .bind_bytea(bytes)
      .bind_bool(true)
      .bind_timestamptz(before_2000)
      .bind_timestamptz(later)
      .bind_optional_text(std::nullopt)
      .bind_optional_timestamptz(std::nullopt)
      .bind_bytea(Bytes());
  auto row = run(conn->fetch_one(query));
  ASSERT_TRUE(row) << row.error().message();

  EXPECT_EQ(row->get<std::string>("t").value(), text);
  EXPECT_EQ(row->get<std::int32_t>("i4").value(), -2147483647 - 1);
  EXPECT_EQ(row->get<std::int64_t>("i4").value(), -2147483647 - 1);  // widened
  EXPECT_EQ(row->get<std::int64_t>("i8").value(), 9'007'199'254'740'993);
  EXPECT_EQ(row->get<Bytes>("b").value(), bytes);
  EXPECT_TRUE(row->get<bool>("f").value());
  EXPECT_EQ(row->get<Instant>("early").value(), before_2000);
  EXPECT_EQ(row->get<Instant>("late").value(), (Instant{1'767'225'603, 123'456'000}));
  EXPECT_EQ(row->get<std::optional<std::string>>("nothing").value(), std::nullopt);
  EXPECT_EQ(row->get<std::optional<Instant>>("no_time").value(), std::nullopt);
  EXPECT_EQ(row->get<std::optional<Bytes>>("empty").value(), std::optional<Bytes>(Bytes()));

  // Columns are found by their exact name; a wrong type or a NULL is refused, not guessed.
  EXPECT_EQ(row->get<std::string>("T").error().message(),
            "error occurred while decoding column \"T\": no column of that name in the result");
  EXPECT_EQ(row->get<std::string>("nothing").error().message(),
            "error occurred while decoding column \"nothing\": unexpected NULL");
  EXPECT_EQ(row->get<std::int32_t>("i8").error().kind(), PgError::Kind::ColumnDecode);
  EXPECT_EQ(row->get<std::string>("b").error().kind(), PgError::Kind::ColumnDecode);
}

// A NUL inside a text parameter reaches the server whole, which refuses it; nothing is cut.
TEST_F(ConnectionTest, TextWithNulIsRefusedNotTruncated) {
  auto conn = connect(server_url_);
  ASSERT_TRUE(conn);
  Query query("SELECT $1::text AS t");
  query.bind_text(std::string("id\0tail", 7));
  auto row = run(conn->fetch_one(query));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind(), PgError::Kind::Database);
  EXPECT_EQ(row.error().sqlstate(), "22021");
  EXPECT_EQ(row.error().message(),
            "error returned from database: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_TRUE(conn->is_idle());  // the failed statement left nothing open
}

TEST_F(ConnectionTest, TransactionsAndSimpleQueries) {
  const std::string url = fresh_database();
  auto conn = connect(url);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->simple_query("CREATE TABLE t (v int); INSERT INTO t VALUES (1)")));
  Query count("SELECT count(*) AS n FROM t");

  // Rolled back: gone. Committed: kept.
  ASSERT_TRUE(run(conn->begin()));
  EXPECT_FALSE(conn->is_idle());
  Query insert("INSERT INTO t VALUES ($1), ($2)");
  insert.bind_int4(2).bind_int4(3);
  EXPECT_EQ(run(conn->execute(insert)).value(), 2u);
  ASSERT_TRUE(run(conn->rollback()));
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 1);
  ASSERT_TRUE(run(conn->begin()));
  ASSERT_TRUE(run(conn->execute(insert)));
  ASSERT_TRUE(run(conn->commit()));
  EXPECT_TRUE(conn->is_idle());
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 3);

  // A commit after a failed statement is the server's rollback, reported as a failure.
  ASSERT_TRUE(run(conn->begin()));
  ASSERT_TRUE(run(conn->execute(insert)));
  Query broken("SELECT 1 / 0");
  auto failed = run(conn->execute(broken));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error returned from database: division by zero");
  auto committed = run(conn->commit());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), PgError::Kind::Protocol);
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 3);

  // Several statements in one request stop at the first failure.
  auto stopped =
      run(conn->simple_query("INSERT INTO t VALUES (9); SELECT nope; INSERT INTO t VALUES (9)"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "error returned from database: column \"nope\" does not exist");
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 3);

  Query none("SELECT v FROM t WHERE v > 100");
  EXPECT_EQ(run(conn->fetch_one(none)).error(), PgError::row_not_found());
  EXPECT_EQ(run(conn->fetch_optional(none)).value(), std::nullopt);
  EXPECT_TRUE(run(conn->fetch_all(none))->empty());

  // Reads in one flight: each one's first row or none, in order; a failure among them is the
  // result, and the connection serves on.
  Query least("SELECT min(v) AS v FROM t");
  std::vector<Query> reads{none, least, none};
  auto each = run(conn->fetch_optional_each(reads));
  ASSERT_TRUE(each);
  ASSERT_EQ(each->size(), 3u);
  EXPECT_FALSE((*each)[0]);
  EXPECT_EQ((*each)[1]->get<std::int32_t>("v").value(), 1);
  EXPECT_FALSE((*each)[2]);
  reads[1] = broken;
  auto failing = run(conn->fetch_optional_each(reads));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "error returned from database: division by zero");
  EXPECT_TRUE(conn->is_idle());
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 3);

  // Reads after a COMMIT in its flight: a failing read leaves the commit standing and is the
  // inner result; a failure before the COMMIT is the outer one, with nothing committed.
  const std::vector<Query> writes{Query("BEGIN"), insert};
  const std::vector<Query> after{least};
  auto read = run(conn->commit_then_fetch_each(writes, after));
  ASSERT_TRUE(read && read->reads);
  EXPECT_EQ((*read->reads)[0]->get<std::int32_t>("v").value(), 1);
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 5);
  const std::vector<Query> failing_read{broken};
  auto read_failed = run(conn->commit_then_fetch_each(writes, failing_read));
  ASSERT_TRUE(read_failed);
  ASSERT_FALSE(read_failed->reads);
  EXPECT_EQ(read_failed->reads.error().message(),
            "error returned from database: division by zero");
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 7);
  const std::vector<Query> failing_write{Query("BEGIN"), insert, broken};
  auto write_failed = run(conn->commit_then_fetch_each(failing_write, after));
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().message(), "error returned from database: division by zero");
  ASSERT_TRUE(run(conn->rollback()));  // the explicit transaction stays open, failed
  EXPECT_TRUE(conn->is_idle());
  EXPECT_EQ(run(conn->fetch_one(count))->get<std::int64_t>("n").value(), 7);
}

// Passes bytes between one client and the test server, on the test's runtime. Once cut() is
// called (with the connection at rest, so the server's bytes start at a message), it reads the
// server's messages and closes both sides right after passing on the report of a completed
// COMMIT: the client has read the commit, and nothing that follows it.
class CuttingProxy {
 public:
  CuttingProxy(asio::io_context& io, const std::string& url)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        url_(url) {
    std::smatch at;
    EXPECT_TRUE(std::regex_search(url_, at, std::regex("@([^:/]+):([0-9]+)/"))) << url_;
    server_ = asio::ip::tcp::endpoint(asio::ip::make_address(at[1].str()),
                                      static_cast<unsigned short>(std::stoi(at[2].str())));
    url_.replace(at.position(1), at.length(1) + 1 + at.length(2),
                 "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
    asio::co_spawn(io, accept(acceptor_, server_, pair_), [](std::exception_ptr) {});
  }

  const std::string& url() const { return url_; }
  void cut() { pair_->cutting = true; }

 private:
  struct Pair {
    explicit Pair(const asio::any_io_executor& executor) : client(executor), server(executor) {}
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
    bool cutting = false;
  };

  static asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor,
                                      asio::ip::tcp::endpoint server, std::shared_ptr<Pair>& pair) {
    auto client = co_await acceptor.async_accept(asio::use_awaitable);
    pair = std::make_shared<Pair>(acceptor.get_executor());
    pair->client = std::move(client);
    co_await pair->server.async_connect(server, asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), to_server(pair), [](std::exception_ptr) {});
    asio::co_spawn(acceptor.get_executor(), to_client(pair), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> to_server(std::shared_ptr<Pair> pair) {
    std::array<char, 8192> buffer{};
    for (;;) {
      const std::size_t n =
          co_await pair->client.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(pair->server, asio::buffer(buffer.data(), n),
                                 asio::use_awaitable);
    }
  }

  static asio::awaitable<void> to_client(std::shared_ptr<Pair> pair) {
    std::array<char, 8192> buffer{};
    std::string held;  // the server's bytes not yet passed on, once cutting
    for (;;) {
      const std::size_t n =
          co_await pair->server.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      held.append(buffer.data(), n);
      if (!pair->cutting) {
        co_await asio::async_write(pair->client, asio::buffer(held), asio::use_awaitable);
        held.clear();
        continue;
      }
      // Whole messages: a type byte, then a length that counts itself.
      std::size_t end = 0;
      bool commit = false;
      while (!commit && held.size() - end >= 5) {
        const auto* p = reinterpret_cast<const unsigned char*>(held.data() + end + 1);
        const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 |
                                   std::size_t{p[2]} << 8 | std::size_t{p[3]};
        if (held.size() - end < 1 + length) break;
        commit = held[end] == 'C' && held.compare(end + 5, 7, std::string("COMMIT\0", 7)) == 0;
        end += 1 + length;
      }
      co_await asio::async_write(pair->client, asio::buffer(held.data(), end),
                                 asio::use_awaitable);
      held.erase(0, end);
      if (commit) {
        pair->client.shutdown(asio::ip::tcp::socket::shutdown_send);
        pair->client.close();
        pair->server.close();
        co_return;
      }
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint server_;
  std::string url_;
  std::shared_ptr<Pair> pair_;
};

// A connection lost once the COMMIT's result has been read leaves the commit standing: that is
// the failure of what follows the COMMIT (the inner result), with the rows of the last statement
// before it, not the failure of the commit.
TEST_F(ConnectionTest, ConnectionLostAfterTheCommitWasReadIsNoFailureOfTheCommit) {
  const std::string url = fresh_database();
  sql(url, "CREATE TABLE t (v int)");
  CuttingProxy proxy(io_, url);
  auto conn = connect(proxy.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->simple_query("SELECT 1")));
  proxy.cut();

  Query insert("INSERT INTO t VALUES ($1) RETURNING v");
  insert.bind_int4(7);
  const std::vector<Query> writes{Query("BEGIN"), insert};
  const std::vector<Query> reads{Query("SELECT 1 AS one")};
  auto read = run(conn->commit_then_fetch_each(writes, reads));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->reads);
  const std::optional<Row> inserted = read->last_before();
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->get<std::int32_t>("v").value(), 7);
  EXPECT_FALSE(conn->is_idle());

  auto check = connect(url);
  ASSERT_TRUE(check);
  const Query count("SELECT count(*) AS n FROM t");
  EXPECT_EQ(run(check->fetch_one(count))->get<std::int64_t>("n").value(), 1);
}

// A statement that the session no longer holds, or whose plan the server invalidated because
// what it returns changed, fails the call that meets it, alone or inside a transaction. The
// connection then forgets every statement it prepared, so the calls after it prepare afresh.
TEST_F(ConnectionTest, StatementsDroppedOrInvalidatedByTheServerArePreparedAgain) {
  const std::string url = fresh_database();
  sql(url, "CREATE TABLE t (v int, note text); INSERT INTO t VALUES (1, 'one')");
  auto conn = connect(url);
  auto other = connect(url);
  ASSERT_TRUE(conn && other);
  const Query read("SELECT v, note FROM t");
  const Query count("SELECT count(*) AS n FROM t");  // returns nothing that changes
  // The read's SQLSTATE, "" when it succeeded.
  const auto read_fails_with = [&](bool in_transaction) -> std::string {
    if (!in_transaction) {
      auto row = run(conn->fetch_one(read));
      return row ? "" : row.error().sqlstate();
    }
    Transaction transaction = Transaction::begin(*conn);
    auto row = run(transaction.fetch_one(read));
    if (!row) return row.error().sqlstate();
    auto done = run(transaction.commit());
    return done ? "" : done.error().sqlstate();
  };
  int changes = 0;
  const struct {
    const char* name;
    std::function<void()> change;
    const char* sqlstate;
  } cases[] = {
      {"a column of the result changes its type",
       [&] {
         const std::string type = changes++ % 2 == 0 ? "varchar" : "text";
         ASSERT_TRUE(run(other->simple_query("ALTER TABLE t ALTER COLUMN note TYPE " + type)));
       },
       "0A000"},
      // as a proxy that resets sessions does
      {"the session's statements are dropped",
       [&] { ASSERT_TRUE(run(conn->simple_query("DEALLOCATE ALL"))); }, "26000"},
  };
  for (const auto& c : cases) {
    for (const bool in_transaction : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_transaction ? ", in a transaction" : ", alone"));
      ASSERT_EQ(read_fails_with(in_transaction), "");
      ASSERT_TRUE(run(conn->fetch_one(count)));
      c.change();
      EXPECT_EQ(read_fails_with(in_transaction), c.sqlstate);
      EXPECT_TRUE(conn->is_idle());
      // Every statement is prepared again, not only the one that failed: the server may hold
      // none of them.
      EXPECT_TRUE(run(conn->fetch_one(count)));
      EXPECT_EQ(read_fails_with(in_transaction), "");
    }
  }
}

// A connection that forgot its statements inside a transaction, which the failure aborted,
// leaves their deallocation to a flight after the transaction: a COMMIT sent there still ends it
// as the server's rollback, and the flight after it deallocates them.
TEST_F(ConnectionTest, ForgottenStatementsAreReleasedAfterAFailedTransaction) {
  const std::string url = fresh_database();
  sql(url, "CREATE TABLE t (note text); INSERT INTO t VALUES ('one')");
  auto conn = connect(url);
  ASSERT_TRUE(conn);
  const Query read("SELECT note FROM t");
  ASSERT_TRUE(run(conn->fetch_one(read)));
  sql(url, "ALTER TABLE t ALTER COLUMN note TYPE varchar");
  ASSERT_TRUE(run(conn->begin()));
  auto failed = run(conn->fetch_one(read));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate(), "0A000");
  auto committed = run(conn->commit(std::span<const Query>()));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(),
            "encountered unexpected or invalid data: the server rolled the transaction back "
            "instead of committing it");
  EXPECT_TRUE(conn->is_idle());

  ASSERT_TRUE(run(conn->fetch_one(read)));
  const Query held("SELECT count(*) AS n FROM pg_prepared_statements");
  auto count = run(conn->fetch_one(held));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->get<std::int64_t>("n").value(), 2);  // the read and this count
}

// The session settings every connection gets.
TEST_F(ConnectionTest, SessionSettings) {
  auto conn = connect(server_url_);
  ASSERT_TRUE(conn);
  Query query(
      "SELECT current_setting('TimeZone') AS tz, current_setting('DateStyle') AS ds, "
      "current_setting('client_encoding') AS enc");
  auto row = run(conn->fetch_one(query));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->get<std::string>("tz").value(), "UTC");
  EXPECT_TRUE(row->get<std::string>("ds").value().starts_with("ISO"));
  EXPECT_EQ(row->get<std::string>("enc").value(), "UTF8");
}

// A rejected login fails at once with the server's message, and no password shows.
TEST_F(ConnectionTest, RejectedLoginShowsNoPassword) {
  std::string url = server_url_;
  url.replace(url.find("postgres@"), 9, "nobody_here:Sup3r%2Fsecret@");
  auto pool = run(korvel_postgres::backend::detail::open_pool(url, PoolOptions{}));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(),
            "Backend error: error returned from database: role \"nobody_here\" does not exist");

  auto settings = ConnectSettings::from_url(url + "?port=notaport");
  ASSERT_TRUE(settings);
  auto conn = run(Connection::open(*settings));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), PgError::Kind::Configuration) << conn.error().message();
  EXPECT_EQ(conn.error().message().find("Sup3r"), std::string::npos) << conn.error().message();
  EXPECT_EQ(conn.error().message().find("secret"), std::string::npos) << conn.error().message();
}

// The TLS modes that allow plain text connect; the default is one of them.
TEST_F(ConnectionTest, PlainTextForTlsModesThatAllowIt) {
  for (const char* mode : {"", "?sslmode=prefer", "?sslmode=allow", "?sslmode=disable"}) {
    SCOPED_TRACE(mode);
    auto settings = ConnectSettings::from_url(server_url_ + mode);
    ASSERT_TRUE(settings);
    auto conn = run(Connection::open(*settings));
    ASSERT_TRUE(conn) << conn.error().message();
    Query query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    auto row = run((*conn)->fetch_one(query));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_FALSE(row->get<bool>("ssl").value());
  }
}

}  // namespace
}  // namespace korvel_pg_test
