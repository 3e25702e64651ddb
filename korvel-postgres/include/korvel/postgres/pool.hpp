#pragma once

// The connection pool of one PostgreSQL store object.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/error.hpp"
#include "korvel/postgres/settings.hpp"
#include "korvel/postgres/statement_names.hpp"

namespace korvel_postgres::backend {

// The pool's limits. The defaults are the store's settings; tests shorten the times.
struct PoolOptions {
  // At most this many connections exist at once (idle, in use, or being opened).
  std::size_t max_connections = 10;
  // Bounds each acquire: the wait for a free connection, the ping of an idle one and the opening
  // of a new one, retries included. Running out fails with PoolTimedOut.
  std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(30);
  // An idle connection left unused this long is closed by the upkeep task.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
  // A connection this old is closed instead of being reused.
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(1800);
  // An idle connection is pinged before it is handed out; a dead one is closed and replaced.
  bool test_before_acquire = true;
  // Except one given back less than this long ago on whose socket nothing has arrived since: it
  // is handed out as a connection given straight from one user to the next is, without the round
  // trip (a session the server ended has sent its notice and closed the socket, which shows).
  std::chrono::steady_clock::duration fresh_for = std::chrono::seconds(1);
  // How often the upkeep task looks for idle and old connections.
  std::chrono::steady_clock::duration upkeep_interval = std::chrono::seconds(1);
};

class Pool;

// A connection lent by the pool to one user. Hands the connection back when destroyed: back to
// the pool when it is idle (Connection::is_idle), not too old and without large buffers
// (Connection::holds_large_buffers), otherwise closed, which also ends whatever the server still
// held for it (an open transaction, advisory locks). Movable, not copyable; must be destroyed
// before the pool's io_context.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

  // Closes the connection now instead of ever returning it to the pool, for a connection that
  // must not be reused even if idle (it may still hold a session-level lock).
  void close();

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
};

// A fair pool of connections opened with one ConnectSettings, bound to one io_context.
//
// Threads: the pool, its connections and every PooledConnection are used from coroutines of the
// io_context given to `open` (its bookkeeping is locked, so a PooledConnection may also be
// dropped on another thread). The upkeep task (closing connections idle longer than
// idle_timeout or older than max_lifetime) is spawned on that io_context and runs only while it
// is driven. The io_context must outlive the pool.
//
// Fairness: acquirers that find no free connection wait in the order in which they asked; a
// returned connection, or room for a new one, goes to the longest waiter.
//
// Lifetime: users hold the pool through std::shared_ptr (each PooledConnection holds one too);
// when the last holder lets go, every idle connection is closed.
//
// Prepared statements: when one connection finds its statements dropped or invalidated by the
// server, every connection of the pool prepares its statements afresh before its next use
// (StatementNames). After a change of the schema, only the calls already under way when it is
// first met may still fail, not one later call per connection.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates a pool on `executor` and opens its first connection (with the retries of
  // Connection::open_retrying, within options.acquire_timeout), which proves that the server can
  // be reached and accepts the login and then stays idle in the pool. On failure nothing stays
  // open.
  static asio::awaitable<PgResult<std::shared_ptr<Pool>>> open(asio::any_io_executor executor,
                                                               ConnectSettings settings,
                                                               PoolOptions options = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller's exclusive use: an idle one (pinged first when
  // test_before_acquire), else a new one while fewer than max_connections exist, else the next
  // one handed back, in order of asking. acquire_timeout bounds all of it, the ping and the
  // opening included: PoolTimedOut when it runs out, naming what the last ping or connect attempt
  // met when the acquire made one. PoolClosed once the pool is closed. Errors of opening a
  // connection that are not retried are returned as they are.
  asio::awaitable<PgResult<PooledConnection>> acquire();

  // One statement on a connection of its own, acquired for the call and handed back after it
  // (as Connection::execute / fetch_optional / fetch_one).
  asio::awaitable<PgResult<std::uint64_t>> execute(const Query& query);
  asio::awaitable<PgResult<std::optional<Row>>> fetch_optional(const Query& query);
  asio::awaitable<PgResult<Row>> fetch_one(const Query& query);

  // Closes every idle connection and fails every waiting and later acquire with PoolClosed;
  // connections in use are closed when they are handed back.
  void close();

  const ConnectSettings& settings() const { return settings_; }
  const PoolOptions& options() const { return options_; }
  // Connections that exist now (idle, in use or being opened), and the idle ones among them.
  std::size_t size() const;
  std::size_t idle_count() const;

 private:
  friend class PooledConnection;
  struct Waiter;
  struct Turn;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Deadline idle_since;
  };

  Pool(asio::any_io_executor executor, ConnectSettings settings, PoolOptions options);
  // Takes back a lent connection: kept when reusable, closed otherwise.
  void release(std::unique_ptr<Connection> connection);
  // One connection fewer exists; its room goes to the longest waiter, if any. Under mu_.
  void forget_one_locked();
  void serve_locked(std::unique_ptr<Connection> connection);
  void remove_waiter(const std::shared_ptr<Waiter>& waiter);

  // The steps of acquire, each bounded by the acquire's `deadline`: what the bookkeeping gives
  // now (an idle connection, room to open one, or a place in the queue);
  Turn take_turn();
  // the wait of a queued acquirer until it is served or the deadline passes;
  asio::awaitable<Turn> wait_turn(std::shared_ptr<Waiter> waiter, Deadline deadline);
  // an idle connection made ready to lend (too old, or dead at its ping: closed, none returned,
  // and what the ping met in `failure`);
  asio::awaitable<std::unique_ptr<Connection>> test_idle(std::unique_ptr<Connection> candidate,
                                                         Deadline idle_since, Deadline deadline,
                                                         std::string& failure);
  // a new connection in the room taken for it (given up again when the opening fails).
  asio::awaitable<PgResult<PooledConnection>> open_new(Deadline deadline);
  bool reusable(const Connection& connection, Deadline now) const;
  static asio::awaitable<void> upkeep(std::weak_ptr<Pool> pool,
                                      std::shared_ptr<asio::steady_timer> timer,
                                      std::chrono::steady_clock::duration interval);

  asio::any_io_executor executor_;
  ConnectSettings settings_;
  PoolOptions options_;
  // Shared by every connection of the pool: they forget their prepared statements together.
  std::shared_ptr<StatementNames::Generation> statement_generation_ =
      std::make_shared<StatementNames::Generation>(0);
  std::weak_ptr<asio::steady_timer> upkeep_timer_;  // owned by the upkeep task

  mutable std::mutex mu_;
  bool closed_ = false;
  std::size_t size_ = 0;
  std::deque<Idle> idle_;  // most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::Pool;
using backend::PooledConnection;
using backend::PoolOptions;
}  // namespace korvel_postgres
