/*
 * Opens another PostgresBackend on a fresh pool that has this backend's connection settings and
 * row-size limit but pool options of the caller's choosing.
 */
#include <asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "korvel/postgres/backend.hpp"

namespace korvel_postgres::backend {

// Captures everything a sibling needs, so the second overload can open one from these settings
// alone.
PostgresBackend::SiblingSettings PostgresBackend::sibling_settings() const {
  return SiblingSettings{pool_->settings(), max_row_bytes_};
}

asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> PostgresBackend::open_sibling(
    PoolOptions options) const {
  SiblingSettings settings = sibling_settings();
  co_return co_await open_sibling(std::move(settings), std::move(options));
}

asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> PostgresBackend::open_sibling(
    SiblingSettings settings, PoolOptions options) {
  // The pool is opened on the executor running this coroutine, so the new pool and its upkeep task
  // run where the caller awaits.
  auto executor = co_await asio::this_coro::executor;
  auto pool = co_await Pool::open(executor, std::move(settings.connect), options);
  if (!pool) co_return std::unexpected(to_backend_error(pool.error()));
  std::shared_ptr<PostgresBackend> sibling(
      new PostgresBackend(std::move(*pool), settings.max_row_bytes));
  co_return sibling;
}

}  // namespace korvel_postgres::backend
