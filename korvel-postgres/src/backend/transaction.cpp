#include "korvel/postgres/transaction.hpp"

#include <utility>

namespace korvel_postgres::backend {

asio::awaitable<PgResult<Transaction>> Transaction::begin(Pool& pool) {
  auto lent = co_await pool.acquire();
  if (!lent) co_return std::unexpected(std::move(lent.error()));
  Connection& connection = **lent;
  if (auto begun = co_await connection.begin(); !begun) {
    co_return std::unexpected(std::move(begun.error()));
  }
  co_return Transaction(std::move(*lent), connection);
}

asio::awaitable<PgResult<Transaction>> Transaction::begin(Connection& connection) {
  if (auto begun = co_await connection.begin(); !begun) {
    co_return std::unexpected(std::move(begun.error()));
  }
  co_return Transaction(std::nullopt, connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : lent_(std::move(other.lent_)), connection_(other.connection_), state_(other.state_) {
  other.state_ = State::Ended;
}

Transaction::~Transaction() {
  if (state_ == State::Open) connection_->abandon();
}

PgError Transaction::ended() { return PgError::protocol("the transaction has already ended"); }

template <class T>
asio::awaitable<PgResult<T>> Transaction::settle(PgResult<T> outcome) {
  if (!outcome) {
    state_ = State::Ended;
    (void)co_await connection_->rollback();
  }
  co_return outcome;
}

asio::awaitable<PgResult<std::uint64_t>> Transaction::execute(const Query& query) {
  if (!is_open()) co_return std::unexpected(ended());
  auto outcome = co_await connection_->execute(query);
  co_return co_await settle(std::move(outcome));
}

asio::awaitable<PgResult<std::vector<Row>>> Transaction::fetch_all(const Query& query) {
  if (!is_open()) co_return std::unexpected(ended());
  auto outcome = co_await connection_->fetch_all(query);
  co_return co_await settle(std::move(outcome));
}

asio::awaitable<PgResult<std::optional<Row>>> Transaction::fetch_optional(const Query& query) {
  if (!is_open()) co_return std::unexpected(ended());
  auto outcome = co_await connection_->fetch_optional(query);
  co_return co_await settle(std::move(outcome));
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
  auto outcome = co_await connection_->simple_query(sql);
  co_return co_await settle(std::move(outcome));
}

asio::awaitable<PgResult<void>> Transaction::commit() {
  if (!is_open()) co_return std::unexpected(ended());
  state_ = State::Ended;
  co_return co_await connection_->commit();
}

asio::awaitable<PgResult<void>> Transaction::rollback() {
  if (!is_open()) co_return std::unexpected(ended());
  state_ = State::Ended;
  co_return co_await connection_->rollback();
}

}  // namespace korvel_postgres::backend
