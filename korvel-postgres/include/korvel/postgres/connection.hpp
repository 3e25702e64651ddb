#pragma once

// One PostgreSQL connection driven by Asio: libpq in non-blocking mode, its socket waited on
// through the awaiting coroutine's executor.
//
// Calling convention (as for the store operations):
//  - Every operation is a coroutine that yields its result or a PgError; nothing throws, except
//    that a coroutine whose own cancellation was requested may throw from its next co_await as
//    Asio does.
//  - Reference parameters (a Query, SQL text) are borrowed until the operation ends: await it at
//    once. Build a Query as a named local (g++ 12 corrupts braced temporaries that reach a
//    coroutine), then pass it.
//  - One operation at a time per connection. A connection binds to no io_context: each wait runs
//    on the executor of the coroutine that awaits the operation, so a connection may be opened
//    and used on any runtime, one runtime at a time.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/postgres/error.hpp"
#include "korvel/postgres/query.hpp"
#include "korvel/postgres/settings.hpp"
#include "korvel/postgres/statement_names.hpp"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace korvel_postgres::backend {

using Deadline = std::chrono::steady_clock::time_point;

// What a flight of Connection::commit_then_fetch_each brought back once its commit is known to
// have happened.
struct Committed {
  // The first row (or none) of each statement sent before the COMMIT, in order; empty when the
  // flight lost its place before those results could be trusted (then `reads` is a failure).
  // (Transaction's form leaves out its BEGIN.)
  std::vector<std::optional<Row>> before;
  // The first row (or none) of the last statement sent before the COMMIT: none as well when
  // nothing went before it, or when the flight lost its place.
  std::optional<Row> last_before() const {
    return before.empty() ? std::nullopt : before.back();
  }
  // The first row (or none) of each read, in order; or the failure that followed the COMMIT (a
  // read's, or a lost connection's), which leaves the commit standing.
  PgResult<std::vector<std::optional<Row>>> reads;
};

class Connection {
 public:
  // Opens one connection with `settings` on the awaiting coroutine's executor: libpq's
  // non-blocking connect, each socket wait bounded by `deadline` when one is given. A server
  // error during the login is Database with the server's SQLSTATE and primary message; a failure
  // to reach the server is Io with libpq's text, one line per server tried ('connection to
  // server at "<host>", port <port> failed: Connection refused', its hints left out), or in the
  // same form for what libpq has no words for ("... failed: timed out while connecting" at the
  // deadline). Error texts are scrubbed of passwords.
  static asio::awaitable<PgResult<std::unique_ptr<Connection>>> open(
      ConnectSettings settings, std::optional<Deadline> deadline = std::nullopt);

  // As open, but a refused connection (nothing listening), and the server's 53300 (too many
  // connections) and 57P03 (starting up or shutting down), are tried again after 10 ms, 20 ms,
  // 40 ms, ... (never more than 1 s apart, so a server that is back is reached within about a
  // second) until `deadline`, which then fails with PoolTimedOut naming what the last attempt
  // met, whatever it was, in libpq's words that name the server ('... failed: FATAL:  too many
  // connections for role "x"' for a server's refusal). Any other failure returns at once.
  static asio::awaitable<PgResult<std::unique_ptr<Connection>>> open_retrying(
      ConnectSettings settings, Deadline deadline);

  ~Connection();  // closes the connection (the server rolls back an open transaction)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with typed binary parameters. execute returns the number of rows affected;
  // fetch_all every row; fetch_optional the first row or none; fetch_one the first row or
  // RowNotFound. The whole result is read before the call returns.
  //
  // Each statement is prepared on the connection the first time its text is sent with its
  // parameter types (a named statement, parsed and planned by the server once per connection),
  // and executed by name from then on; the preparation travels with the first execution.
  // BEGIN, COMMIT and ROLLBACK, which have nothing to plan, are sent unnamed. A call that finds
  // a statement gone from the session (26000) or its plan invalidated by a change of what it
  // returns (0A000 "cached plan must not change result type") fails with that error, and the
  // connection forgets every statement it prepared (StatementNames), so that later calls prepare
  // them afresh. Nothing is sent again by itself. The next flight deallocates the forgotten
  // statements first, in the same round trip, so that the session holds no more than one set of
  // statements however often they are invalidated.
  asio::awaitable<PgResult<std::uint64_t>> execute(const Query& query);
  asio::awaitable<PgResult<std::vector<Row>>> fetch_all(const Query& query);
  asio::awaitable<PgResult<std::optional<Row>>> fetch_optional(const Query& query);
  asio::awaitable<PgResult<Row>> fetch_one(const Query& query);

  // The same, with the statements `before` sent ahead of `query` in one flight (libpq's
  // pipeline mode: one write, the results read back in order); their results are only
  // checked. The first failing statement's error is the result, and the server skips every
  // statement after it, as it would have run none of them one at a time. A flight with no BEGIN
  // in it runs as one implicit transaction that its end commits: a failure undoes the
  // statements before it in the flight too, and a commit that the server refuses at the end (a
  // deferred constraint) is the flight's failure, with the server's text.
  asio::awaitable<PgResult<std::uint64_t>> execute(std::span<const Query> before,
                                                   const Query& query);
  asio::awaitable<PgResult<std::vector<Row>>> fetch_all(std::span<const Query> before,
                                                        const Query& query);
  asio::awaitable<PgResult<std::optional<Row>>> fetch_optional(std::span<const Query> before,
                                                               const Query& query);

  // Every statement of `queries` in one flight, with the first row of each (or none), in order;
  // the first failing statement's error is the result, as above.
  asio::awaitable<PgResult<std::vector<std::optional<Row>>>> fetch_optional_each(
      std::span<const Query> queries);

  // Sends `sql`, which may hold several statements, as one simple-query request (no
  // parameters) and reads every result; the first failing statement's error is returned (the
  // server runs nothing after it).
  asio::awaitable<PgResult<void>> simple_query(std::string_view sql);

  // Transaction control. commit fails (Protocol) when the server ended the transaction with a
  // rollback because a statement inside it had failed; the second form sends `before` ahead of
  // the COMMIT in one flight, as execute does.
  asio::awaitable<PgResult<void>> begin();
  asio::awaitable<PgResult<void>> commit();
  asio::awaitable<PgResult<void>> commit(std::span<const Query> before);
  asio::awaitable<PgResult<void>> rollback();
  // As commit(before), with `reads` sent after the COMMIT in the same flight (they run only once
  // it has committed). The result is the commit's: a failure before or of the COMMIT, or one
  // that leaves unknown whether it committed (a connection lost before the COMMIT's result was
  // read). Once the commit is known to have happened, it is what followed (Committed).
  asio::awaitable<PgResult<Committed>> commit_then_fetch_each(std::span<const Query> before,
                                                               std::span<const Query> reads);

  // One exchange with the server (an empty simple query). A failure is Io naming the server as
  // open's texts do ('connection to server at "<host>", port <port> failed: ...'); with a
  // `deadline`, a server that has not answered by then fails it with "... failed: timed out
  // waiting for the server", and the connection is left broken (not idle).
  asio::awaitable<PgResult<void>> ping(std::optional<Deadline> deadline = std::nullopt);

  // True when the connection is usable and at rest: connected, outside any transaction and any
  // pipeline, no result pending, and never left mid-exchange by an interrupted operation. Only
  // such a connection may be reused by someone else.
  bool is_idle() const;
  // Whether anything has arrived on the socket of an idle connection (a server that ended the
  // session sends its notice and closes it), looked at without waiting and without a round trip.
  bool has_unread_input() const;

  // True once this connection has sent a statement with 64 MiB of parameters or more, or
  // received a row of that size. libpq keeps its buffers at the largest size they ever reached
  // (a whole message) for as long as the connection lives, so a pool closes such a connection
  // when it comes back rather than keep that memory.
  bool holds_large_buffers() const { return large_buffers_; }

  // Ends the session at once without waiting for the server: it rolls back an open transaction
  // and frees the session's locks as it sees the connection close. The connection is broken
  // afterwards (never idle again), so its holder closes it instead of reusing it.
  void abandon();

  Deadline opened_at() const { return opened_at_; }

  // Makes this connection forget its prepared statements whenever another connection that
  // shares `generation` forgets its own, and the others when this one does (the pool's
  // connections share one).
  void share_statement_names(std::shared_ptr<StatementNames::Generation> generation) {
    statements_.share(std::move(generation));
  }

 private:
  explicit Connection(pg_conn* conn);

  // Flushes what libpq holds to send, reading meanwhile; then waits until a result can be read
  // without blocking. Each wait is bounded by `deadline` when one is given (then Io "timed out
  // waiting for the server"); a failure of either marks the connection broken.
  asio::awaitable<PgResult<void>> send_all(std::optional<Deadline> deadline);
  // One wait for the socket to be readable (or, with `write`, writable), then reads what came.
  asio::awaitable<PgResult<void>> wait_ready(bool write, std::optional<Deadline> deadline);
  asio::awaitable<PgResult<void>> await_result(std::optional<Deadline> deadline);
  // The next result of the request in flight: none at the end of a statement's results; a
  // null pointer for a result that reports a failure (the first is kept in `first_error`) or a
  // statement skipped after one. COPY marks the connection broken and fails.
  asio::awaitable<PgResult<std::optional<std::shared_ptr<const pg_result>>>> next_result(
      std::optional<Deadline> deadline, std::optional<PgError>& first_error);
  // Sends nothing; waits for and reads every result of the request already sent, each wait
  // bounded by `deadline` when one is given.
  asio::awaitable<PgResult<std::vector<std::shared_ptr<const pg_result>>>> finish_request(
      bool stop_at_first_error, std::optional<Deadline> deadline);

  // What one flight brought back (run_flight).
  struct Flight {
    // The result of each statement read to its end, in order (a null pointer for one that failed
    // or that the server skipped after a failure): every statement's after a success; after a
    // failure, those read before it, or none when the flight did not end where it was
    // synchronised (nothing read in it can be trusted then).
    std::vector<std::shared_ptr<const pg_result>> results;
    // The index of the statement whose failure `error` is: statements.size() for the commit that
    // ends a flight without a BEGIN; none when the failure is the connection's, with no
    // statement to blame.
    std::optional<std::size_t> failed_at;
    // The flight's failure: the first failing statement's, or the connection's; none when every
    // statement succeeded.
    std::optional<PgError> error;
  };
  struct Sent;      // one request of a flight as sent
  struct Outgoing;  // a flight while it is being sent

  // Marks the connection broken; libpq's text of what went wrong, as Io.
  PgError broken_by_client();
  // `statements` in one flight, in libpq's pipeline mode: sent in one write up to a sync, each
  // preparation travelling just ahead of the first execution that needs it, then every result
  // read back in order.
  asio::awaitable<Flight> run_flight(std::span<const Query* const> statements);
  // Sends `statements` up to the flight's sync, headed by the release of the session's
  // statements when this connection forgot some; what it sent, request by request. A failure to
  // send marks the connection broken.
  asio::awaitable<PgResult<std::vector<Sent>>> send_flight(
      std::span<const Query* const> statements);
  // Queues `statement` in the flight `out` (its preparation first, when the connection holds none
  // of it yet), and sends it on at once when its parameters are large; then its guards
  // (Query::guarded_by), each marked as one (`guard`).
  asio::awaitable<PgResult<void>> send_statement(const Query& statement, Outgoing& out,
                                                 bool guard = false);
  // The name `statement` runs under: the connection's, this flight's, or a fresh one whose
  // preparation it queues.
  PgResult<std::string> prepared_name(const Query& statement, Outgoing& out);
  // Reads the results of what send_flight sent, then the flight's end (end_flight).
  asio::awaitable<Flight> read_flight(const std::vector<Sent>& sent);
  // The last result of one request of a flight, read to the request's end: null when it failed
  // (the first failure is kept in `first_error`) or was skipped.
  asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> request_result(
      std::optional<PgError>& first_error);
  // Reads the sync that ends `flight`, and before it the failure of the commit that ends a
  // flight without a BEGIN; records what the session now holds (the preparations that ran,
  // `prepared`, unless the failure lost the session's statements; the release of forgotten
  // ones, `released`); leaves pipeline mode.
  asio::awaitable<void> end_flight(Flight& flight, std::span<const Sent* const> prepared,
                                   bool released);
  // The first row (or none) of `result`.
  static std::optional<Row> first_row(const std::shared_ptr<const pg_result>& result);
  // The first row (or none) of each of `results` from index `from` on, which it moves out.
  static std::vector<std::optional<Row>> first_rows(
      std::vector<std::shared_ptr<const pg_result>>& results, std::size_t from);
  // `before`, then `query`, in one flight: the result of `query`, or the first failure.
  asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> run(std::span<const Query> before,
                                                                  const Query& query);
  asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> run_simple(
      std::string_view sql, std::optional<Deadline> deadline = std::nullopt);
  PgResult<void> usable() const;

  pg_conn* conn_;
  Deadline opened_at_;
  bool broken_ = false;
  StatementNames statements_;
  bool large_buffers_ = false;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::Committed;
using backend::Connection;
using backend::Deadline;
}  // namespace korvel_postgres
