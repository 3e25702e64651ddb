/*
 * Carries out the steps of opening a store. Settings are parsed from a URL and a pool is opened on
 * the caller's executor. Then the server's server_version_num is read and checked against
 * kMinimumServerVersion before the migrations run. Client PgErrors are turned into BackendErrors
 * with to_backend_error at each step, and the first failure stops the sequence.
 */
#include "backend/startup.hpp"

#include <asio/this_coro.hpp>
#include <limits>

#include "backend/migrations.hpp"

namespace korvel_postgres::backend::detail {

using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;

std::expected<std::uint32_t, std::string> parse_server_version_num(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // A single leading '+' is accepted and dropped, so a text of only "+" then fails as an invalid
  // digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The bound is checked after every digit, so the uint64 accumulator can never overflow. For
    // example, "4294967296" passes 429496729 and fails only at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

BackendResult<void> check_server_version(std::string_view text) {
  auto version = parse_server_version_num(text);
  if (!version) {
    return std::unexpected(BackendError::backend("failed to parse server_version_num '" +
                                                 std::string(text) + "': " + version.error()));
  }
  if (*version < kMinimumServerVersion) {
    return std::unexpected(BackendError::backend(
        "PostgreSQL " + std::to_string(*version / 10000) +
        " is not supported (minimum: " + std::to_string(kMinimumServerVersion / 10000) + ")"));
  }
  return {};
}

asio::awaitable<BackendResult<std::shared_ptr<Pool>>> open_pool(std::string url,
                                                                PoolOptions options) {
  auto settings = ConnectSettings::from_url(url);
  if (!settings) co_return std::unexpected(to_backend_error(settings.error()));
  auto ex = co_await asio::this_coro::executor;
  auto pool = co_await Pool::open(ex, std::move(*settings), options);
  if (!pool) co_return std::unexpected(to_backend_error(pool.error()));
  co_return std::move(*pool);
}

asio::awaitable<BackendResult<void>> initialize_schema(Pool& pool) {
  Query show("SHOW server_version_num");
  auto row = co_await pool.fetch_one(show);
  if (!row) co_return std::unexpected(to_backend_error(row.error()));
  auto text = row->get<std::string>("server_version_num");
  if (!text) co_return std::unexpected(to_backend_error(text.error()));
  auto supported = check_server_version(*text);
  // An unsupported or unreadable version returns before any migration runs.
  if (!supported) co_return supported;
  co_return co_await run_migrations(pool, migrations());
}

}  // namespace korvel_postgres::backend::detail
