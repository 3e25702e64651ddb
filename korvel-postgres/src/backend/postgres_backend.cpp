#include "backend/startup.hpp"
#include "korvel/postgres/backend.hpp"

namespace korvel_postgres::backend {

asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> PostgresBackend::connect(
    std::string url, StoreOptions options) {
  auto pool = co_await detail::open_pool(std::move(url), options.pool);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  std::shared_ptr<PostgresBackend> store(
      new PostgresBackend(std::move(*pool), options.max_row_bytes));
  // The version check followed by the migration run, once per new store.
  auto ready = co_await detail::initialize_schema(*store->pool_);
  if (!ready) co_return std::unexpected(std::move(ready.error()));  // the pool closes with it
  co_return store;
}

PostgresBackend::~PostgresBackend() { pool_->close(); }

}  // namespace korvel_postgres::backend
