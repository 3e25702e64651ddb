#pragma once

// The steps of PostgresBackend::connect: opening the pool, the server-version check and the
// migration run.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/persistence/backend.hpp"
#include "korvel/postgres/pool.hpp"

namespace korvel_postgres::backend::detail {

// The lowest `server_version_num` the store works with (PostgreSQL 13.0).
inline constexpr std::uint32_t kMinimumServerVersion = 130000;

// Reads a `server_version_num` text: an optional "+", then decimal digits, at most 4294967295.
// On failure, the reason: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
std::expected<std::uint32_t, std::string> parse_server_version_num(std::string_view text);

// The version check of a `server_version_num` text: nothing when the server is recent enough,
// else BackendError::Backend "failed to parse server_version_num '{}': {}" or
// "PostgreSQL {} is not supported (minimum: 13)".
korvel_persistence::BackendResult<void> check_server_version(std::string_view text);

// Settings from `url`, then a pool on the awaiting coroutine's executor with its first
// connection open. Client errors are converted with to_backend_error.
asio::awaitable<korvel_persistence::BackendResult<std::shared_ptr<Pool>>> open_pool(
    std::string url, PoolOptions options);

// The version check ("SHOW server_version_num" on the pool) followed by the migration run.
asio::awaitable<korvel_persistence::BackendResult<void>> initialize_schema(Pool& pool);

}  // namespace korvel_postgres::backend::detail
