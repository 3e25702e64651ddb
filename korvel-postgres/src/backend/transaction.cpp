/*
 * Runs a transaction on a connection that is either lent by a pool and held in lent_, or borrowed
 * from the caller. BEGIN and queued statements wait in waiting_ and are handed to the connection
 * with the next statement the transaction sends. settle then moves NotBegun to Open on success, or
 * any state to Ended with a rollback on failure. A transaction still Open at destruction calls
 * abandon on its connection.
 */
#include "korvel/postgres/transaction.hpp"

#include <utility>

namespace korvel_postgres::backend {

Transaction::Transaction(std::optional<PooledConnection> lent, Connection& connection)
    : lent_(std::move(lent)), connection_(&connection) {
  // BEGIN is only queued here and leads the first flight. A transaction rolled back before sending
  // anything therefore sends nothing.
  waiting_.emplace_back("BEGIN");
}

asio::awaitable<PgResult<Transaction>> Transaction::begin(Pool& pool) {
  auto lent = co_await pool.acquire();
  if (!lent) co_return std::unexpected(std::move(lent.error()));
  Connection& connection = **lent;
  co_return Transaction(std::move(*lent), connection);
}

Transaction Transaction::begin(Connection& connection) {
  return Transaction(std::nullopt, connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : lent_(std::move(other.lent_)),
      connection_(other.connection_),
      state_(other.state_),
      waiting_(std::move(other.waiting_)) {
  // The moved-from object is marked Ended, so its destructor does not abandon the connection.
  other.state_ = State::Ended;
}

Transaction::~Transaction() {
  if (state_ == State::Open) connection_->abandon();
}

PgError Transaction::ended() { return PgError::protocol("the transaction has already ended"); }

void Transaction::queue(Query query) { waiting_.push_back(std::move(query)); }

template <class T>
asio::awaitable<PgResult<T>> Transaction::settle(PgResult<T> outcome) {
  // The waiting statements went with this flight whether it succeeded or not, so they are cleared
  // either way.
  waiting_.clear();
  if (outcome) {
    if (state_ == State::NotBegun) state_ = State::Open;
    co_return outcome;
  }
  // Any failure ends the transaction. The rollback's own result is discarded, and the original
  // error is returned.
  state_ = State::Ended;
  (void)co_await connection_->rollback();
  co_return outcome;
}

asio::awaitable<PgResult<std::vector<Row>>> Transaction::fetch_all(const Query& query) {
  if (!is_open()) co_return std::unexpected(ended());
  auto rows = co_await connection_->fetch_all(waiting_, query);
  co_return co_await settle(std::move(rows));
}

asio::awaitable<PgResult<std::optional<Row>>> Transaction::fetch_optional(const Query& query) {
  if (!is_open()) co_return std::unexpected(ended());
  auto row = co_await connection_->fetch_optional(waiting_, query);
  co_return co_await settle(std::move(row));
}

asio::awaitable<PgResult<Row>> Transaction::fetch_one(const Query& query) {
  auto row = co_await fetch_optional(query);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // No row is no statement failure: the transaction stays open for its owner to end.
  if (!*row) co_return std::unexpected(PgError::row_not_found());
  co_return std::move(**row);
}

asio::awaitable<PgResult<void>> Transaction::simple_query(std::string_view sql) {
  if (!is_open()) co_return std::unexpected(ended());
  // The last waiting statement becomes the flight's own statement, and the rest go before it. For
  // example, waiting [BEGIN, A] sends BEGIN and then executes A, before the SQL text runs in a
  // flight of its own.
  if (!waiting_.empty()) {
    const Query last = std::move(waiting_.back());
    waiting_.pop_back();
    auto sent = co_await connection_->execute(waiting_, last);
    sent = co_await settle(std::move(sent));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  auto ran = co_await connection_->simple_query(sql);
  co_return co_await settle(std::move(ran));
}

asio::awaitable<PgResult<void>> Transaction::commit() {
  if (!is_open()) co_return std::unexpected(ended());
  // A statement that failed before the COMMIT leaves the transaction aborted on the server, to
  // be rolled back (after a failed COMMIT itself, the rollback finds nothing left to do).
  auto committed = co_await connection_->commit(waiting_);
  committed = co_await settle(std::move(committed));
  // Ended even on success: a committed transaction accepts nothing further.
  state_ = State::Ended;
  co_return committed;
}

asio::awaitable<PgResult<Committed>> Transaction::commit_then_fetch_each(
    std::span<const Query> reads) {
  if (!is_open()) co_return std::unexpected(ended());
  const bool with_begin = state_ == State::NotBegun;
  auto committed = co_await connection_->commit_then_fetch_each(waiting_, reads);
  committed = co_await settle(std::move(committed));
  // When BEGIN led this flight, its result is the first entry of before. It is dropped so that
  // before matches the caller's queued statements.
  if (committed && with_begin && !committed->before.empty()) {
    committed->before.erase(committed->before.begin());
  }
  state_ = State::Ended;
  co_return committed;
}

asio::awaitable<PgResult<void>> Transaction::rollback() {
  if (!is_open()) co_return std::unexpected(ended());
  waiting_.clear();
  const bool begun = state_ == State::Open;
  state_ = State::Ended;
  // Nothing has reached the server yet, so there is nothing to roll back there.
  if (!begun) co_return PgResult<void>();
  co_return co_await connection_->rollback();
}

}  // namespace korvel_postgres::backend
