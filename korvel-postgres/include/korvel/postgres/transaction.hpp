#pragma once

// One database transaction on one connection, closed by its owner or by its destructor.
//
// Calling convention: as for Connection (coroutines yielding PgResult, borrowed references, one
// operation at a time).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/error.hpp"
#include "korvel/postgres/pool.hpp"

namespace korvel_postgres::backend {

// A transaction begun on a connection, either lent by a pool for the transaction alone or
// borrowed from a caller that holds one for longer. It ends in exactly one of three ways:
//  - commit() or rollback(), which the owner awaits;
//  - a failed statement: the transaction is rolled back before the failure is returned (the
//    rollback's own failure is dropped: the connection is then not idle, and its holder closes
//    it rather than reuse it);
//  - the destructor, when neither happened (an early return, a cancelled coroutine): it cannot
//    wait for a rollback, so it ends the connection's session, which makes the server roll back
//    and free the locks the transaction held. The connection is unusable afterwards and is
//    never handed on.
// After it has ended, every statement fails. Movable, not copyable.
class Transaction {
 public:
  // A connection from `pool` with a transaction begun on it.
  static asio::awaitable<PgResult<Transaction>> begin(Pool& pool);
  // A transaction begun on `connection`, which must outlive it.
  static asio::awaitable<PgResult<Transaction>> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // As Connection's operations of the same names, inside the transaction.
  asio::awaitable<PgResult<std::uint64_t>> execute(const Query& query);
  asio::awaitable<PgResult<std::vector<Row>>> fetch_all(const Query& query);
  asio::awaitable<PgResult<std::optional<Row>>> fetch_optional(const Query& query);
  asio::awaitable<PgResult<Row>> fetch_one(const Query& query);
  asio::awaitable<PgResult<void>> simple_query(std::string_view sql);

  // Ends the transaction. commit fails (Protocol) when the server rolled it back instead.
  asio::awaitable<PgResult<void>> commit();
  asio::awaitable<PgResult<void>> rollback();

  // True until the transaction has ended.
  bool is_open() const { return state_ == State::Open; }

 private:
  enum class State { Open, Ended };
  Transaction(std::optional<PooledConnection> lent, Connection& connection)
      : lent_(std::move(lent)), connection_(&connection) {}

  // The outcome of a statement: a failure ends the transaction with a rollback first.
  template <class T>
  asio::awaitable<PgResult<T>> settle(PgResult<T> outcome);
  static PgError ended();

  std::optional<PooledConnection> lent_;  // the pool's connection, when lent for this
  Connection* connection_;
  State state_ = State::Open;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::Transaction;
}  // namespace korvel_postgres
