#pragma once

// The schema migrations and the migration run of every connect.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/persistence/backend.hpp"
#include "korvel/postgres/pool.hpp"

namespace korvel_postgres::backend::detail {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // sent as one simple-query request
};

// The bookkeeping table of the migration run: one row per applied migration.
inline constexpr std::string_view kMigrationsTable = "korvel_schema_migrations";

// The store's migrations, in ascending version order.
std::span<const Migration> migrations();

// The SHA-384 digest (48 bytes) of `sql`, the checksum recorded for an applied migration.
std::string checksum(std::string_view sql);

// Brings the database up to date with `list` (ascending versions), serialised with every other
// run on the same database by a session-level advisory lock whose key the server derives from
// current_database(). Each missing migration runs in a transaction of its own together with its
// bookkeeping row. Failures are BackendError::Backend "migration failed: {}" with:
//  - "migration {} is partially applied; ..." for a recorded run marked unsuccessful,
//  - "migration {} was previously applied but is missing in the resolved migrations",
//  - "migration {} was previously applied but has been modified",
//  - "while executing migration {}: {}" when a statement of that migration's text fails (its
//    transaction rolled back), "while executing migrations: {}" for any other client error.
// After a failure the run's connection is closed, never pooled: closing it frees the lock.
asio::awaitable<korvel_persistence::BackendResult<void>> run_migrations(
    Pool& pool, std::span<const Migration> list);

}  // namespace korvel_postgres::backend::detail
