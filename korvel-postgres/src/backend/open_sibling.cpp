#include <asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "korvel/postgres/backend.hpp"

namespace korvel_postgres::backend {

asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> PostgresBackend::open_sibling(
    PoolOptions options) const {
  auto executor = co_await asio::this_coro::executor;
  auto pool = co_await Pool::open(executor, pool_->settings(), options);
  if (!pool) co_return std::unexpected(to_backend_error(pool.error()));
  std::shared_ptr<PostgresBackend> sibling(new PostgresBackend(std::move(*pool), max_row_bytes_));
  co_return sibling;
}

}  // namespace korvel_postgres::backend
