#include "backend/migrations.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <vector>

#include "korvel/postgres/transaction.hpp"

namespace korvel_postgres::backend::detail {

using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;

namespace {

// The key is computed by the server from the database's name, so every run against one
// database, from any process, contends for the same lock and no name is spliced into SQL.
constexpr std::string_view kLockKey =
    "('x' || left(md5('korvel-migrations:' || current_database()), 16))::bit(64)::bigint";

// Why the run stopped: one of the run's own texts, or a client error ("while executing ...").
struct RunStop {
  std::string text;
};

RunStop client_stop(const PgError& error) {
  return {"while executing migrations: " + error.message()};
}

std::string sql_with_table(std::string_view before, std::string_view after) {
  std::string sql(before);
  sql.append(kMigrationsTable).append(after);
  return sql;
}

struct Recorded {
  std::int64_t version;
  korvel_core::Bytes checksum;
};

// Reads what earlier runs recorded and checks it against `list`; the versions of `list` not yet
// applied, in order, when the database may be migrated.
asio::awaitable<std::expected<std::vector<const Migration*>, RunStop>> pending_migrations(
    Connection& conn, std::span<const Migration> list) {
  Query partial(
      sql_with_table("SELECT version FROM ", " WHERE NOT success ORDER BY version LIMIT 1"));
  auto failed = co_await conn.fetch_optional(partial);
  if (!failed) co_return std::unexpected(client_stop(failed.error()));
  if (*failed) {
    auto version = (*failed)->get<std::int64_t>("version");
    if (!version) co_return std::unexpected(client_stop(version.error()));
    co_return std::unexpected(RunStop{"migration " + std::to_string(*version) +
                                      " is partially applied; fix it by hand, then "
                                      "remove its row from the " +
                                      std::string(kMigrationsTable) + " table"});
  }

  Query applied(sql_with_table("SELECT version, checksum FROM ", " ORDER BY version"));
  auto rows = co_await conn.fetch_all(applied);
  if (!rows) co_return std::unexpected(client_stop(rows.error()));
  std::vector<Recorded> recorded;
  for (const Row& row : *rows) {
    auto version = row.get<std::int64_t>("version");
    if (!version) co_return std::unexpected(client_stop(version.error()));
    auto sum = row.get<korvel_core::Bytes>("checksum");
    if (!sum) co_return std::unexpected(client_stop(sum.error()));
    recorded.push_back(Recorded{*version, std::move(*sum)});
  }

  for (const Recorded& r : recorded) {
    bool known = false;
    for (const Migration& m : list) known = known || m.version == r.version;
    if (!known) {
      co_return std::unexpected(RunStop{"migration " + std::to_string(r.version) +
                                        " was previously applied but is missing in the resolved "
                                        "migrations"});
    }
  }
  std::vector<const Migration*> pending;
  for (const Migration& m : list) {
    const Recorded* found = nullptr;
    for (const Recorded& r : recorded) {
      if (r.version == m.version) found = &r;
    }
    if (found == nullptr) {
      pending.push_back(&m);
    } else if (found->checksum.view() != checksum(m.sql)) {
      co_return std::unexpected(RunStop{"migration " + std::to_string(m.version) +
                                        " was previously applied but has been modified"});
    }
  }
  co_return pending;
}

// Applies one migration in its own transaction with its bookkeeping row, then records how long
// that took.
asio::awaitable<std::expected<void, RunStop>> apply(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  Transaction transaction = Transaction::begin(conn);
  // A failed statement rolls the transaction back; after any failure the caller closes the
  // connection all the same (it holds the advisory lock).
  auto ran = co_await transaction.simple_query(m.sql);
  if (!ran) {
    co_return std::unexpected(RunStop{"while executing migration " + std::to_string(m.version) +
                                      ": " + ran.error().message()});
  }
  Query record(sql_with_table(
      "INSERT INTO ",
      " (version, description, success, checksum, execution_time) VALUES ($1, $2, TRUE, $3, -1)"));
  const std::string sum = checksum(m.sql);
  record.bind_int8(m.version).bind_text(m.description).bind_bytea(korvel_core::Bytes(sum));
  transaction.queue(std::move(record));
  auto committed = co_await transaction.commit();
  if (!committed) co_return std::unexpected(client_stop(committed.error()));

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  Query timing(sql_with_table("UPDATE ", " SET execution_time = $1 WHERE version = $2"));
  timing.bind_int8(elapsed.count()).bind_int8(m.version);
  auto timed = co_await conn.execute(timing);
  if (!timed) co_return std::unexpected(client_stop(timed.error()));
  co_return std::expected<void, RunStop>();
}

asio::awaitable<std::expected<void, RunStop>> run_on(Connection& conn,
                                                     std::span<const Migration> list) {
  Query lock("SELECT pg_advisory_lock(" + std::string(kLockKey) + ")");
  auto locked = co_await conn.execute(lock);
  if (!locked) co_return std::unexpected(client_stop(locked.error()));

  Query create(sql_with_table("CREATE TABLE IF NOT EXISTS ", R"( (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))"));
  auto created = co_await conn.execute(create);
  if (!created) co_return std::unexpected(client_stop(created.error()));

  auto pending = co_await pending_migrations(conn, list);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  for (const Migration* m : *pending) {
    auto applied = co_await apply(conn, *m);
    if (!applied) co_return applied;
  }

  Query unlock("SELECT pg_advisory_unlock(" + std::string(kLockKey) + ")");
  auto unlocked = co_await conn.execute(unlock);
  if (!unlocked) co_return std::unexpected(client_stop(unlocked.error()));
  co_return std::expected<void, RunStop>();
}

}  // namespace

std::string checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest, &size, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

asio::awaitable<BackendResult<void>> run_migrations(Pool& pool, std::span<const Migration> list) {
  auto conn = co_await pool.acquire();
  if (!conn) {
    co_return std::unexpected(
        BackendError::backend("migration failed: " + client_stop(conn.error()).text));
  }
  auto ran = co_await run_on(**conn, list);
  if (!ran) {
    // The connection may still hold the advisory lock (or a failed transaction): never pooled.
    conn->close();
    co_return std::unexpected(BackendError::backend("migration failed: " + ran.error().text));
  }
  co_return BackendResult<void>();
}

}  // namespace korvel_postgres::backend::detail
