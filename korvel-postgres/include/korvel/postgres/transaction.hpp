#pragma once

// One database transaction on one connection, closed by its owner or by its destructor.
//
// Calling convention: as for Connection (coroutines yielding PgResult, borrowed references, one
// operation at a time).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/error.hpp"
#include "korvel/postgres/pool.hpp"

namespace korvel_postgres::backend {

// A transaction on a connection, either lent by a pool for the transaction alone or borrowed
// from a caller that holds one for longer.
//
// Its statements travel together: BEGIN waits for the first statement, and a statement whose
// result is only checked (`queue`) waits for the next one that must be read, or for the COMMIT;
// each such group goes to the server in one flight (Connection's pipelined forms). A failure is
// reported by the operation that sent the failing statement, with the text it would have had
// alone, and the server runs nothing after it.
//
// It ends in exactly one of three ways:
//  - commit() or rollback(), which the owner awaits;
//  - a failed statement: the transaction is rolled back before the failure is returned (the
//    rollback's own failure is dropped: the connection is then not idle, and its holder closes
//    it rather than reuse it);
//  - the destructor, when neither happened (an early return, a cancelled coroutine): it cannot
//    wait for a rollback, so it ends the connection's session, which makes the server roll back
//    and free the locks the transaction held. The connection is unusable afterwards and is
//    never handed on. A transaction that never sent anything leaves its connection as it was.
// After it has ended, every statement fails. Movable, not copyable.
class Transaction {
 public:
  // A connection from `pool` for a transaction of its own.
  static asio::awaitable<PgResult<Transaction>> begin(Pool& pool);
  // A transaction on `connection`, which must outlive it.
  static Transaction begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Runs `query` with the next flight; its result is only checked.
  void queue(Query query);

  // As Connection's operations of the same names, inside the transaction, sending what waits
  // with them.
  asio::awaitable<PgResult<std::vector<Row>>> fetch_all(const Query& query);
  asio::awaitable<PgResult<std::optional<Row>>> fetch_optional(const Query& query);
  asio::awaitable<PgResult<Row>> fetch_one(const Query& query);
  // Several statements in one simple-query request: what waits goes in a flight of its own
  // first, since such a request cannot join one.
  asio::awaitable<PgResult<void>> simple_query(std::string_view sql);

  // Ends the transaction: commit sends what waits together with the COMMIT, and fails
  // (Protocol) when the server rolled back instead; rollback drops what waits.
  asio::awaitable<PgResult<void>> commit();
  asio::awaitable<PgResult<void>> rollback();
  // As commit, with `reads` after the COMMIT in the same flight, outside the transaction: the
  // result is the commit's, and once the commit is known to have happened, the reads' with the
  // first row of the last statement queued, and of each statement queued
  // (Connection::commit_then_fetch_each; the BEGIN left out). The transaction has ended whatever
  // the outcome.
  asio::awaitable<PgResult<Committed>> commit_then_fetch_each(std::span<const Query> reads);

  // True until the transaction has ended.
  bool is_open() const { return state_ != State::Ended; }

 private:
  // NotBegun: nothing sent yet (BEGIN waits in `waiting_`); Open: BEGIN sent.
  enum class State { NotBegun, Open, Ended };
  Transaction(std::optional<PooledConnection> lent, Connection& connection);

  // The outcome of a flight: a failure ends the transaction with a rollback first.
  template <class T>
  asio::awaitable<PgResult<T>> settle(PgResult<T> outcome);
  static PgError ended();

  std::optional<PooledConnection> lent_;  // the pool's connection, when lent for this
  Connection* connection_;
  State state_ = State::NotBegun;
  std::vector<Query> waiting_;  // statements for the next flight
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::Transaction;
}  // namespace korvel_postgres
