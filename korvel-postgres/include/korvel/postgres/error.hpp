#pragma once

// The PostgreSQL client's error, and its one conversion into the storage error.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "korvel/persistence/backend.hpp"

namespace korvel_postgres::error {

// One failure of the PostgreSQL client (connection settings, the pool, the network, the server,
// decoding a column). `message()` is the full client text; its beginning names the kind:
//
//   RowNotFound   "no rows returned by a query that expected to return at least one row"
//   PoolTimedOut  "pool timed out while waiting for an open connection", followed by ": {}"
//                 when the acquire's last try of the server failed: what it met, as libpq words
//                 it (naming the server: 'connection to server at "{host}", port {port} failed:
//                 Connection refused')
//   PoolClosed    "attempted to acquire a connection on a closed pool"
//   Configuration "error with configuration: {}"
//   Database      "error returned from database: {}"  (the server's primary message)
//   Io            "error communicating with database: {}"
//   Tls           "error occurred while attempting to establish a TLS connection: {}"
//   Protocol      "encountered unexpected or invalid data: {}"
//   ColumnDecode  "error occurred while decoding column {}: {}"
//   NotWritten    "the server wrote no row for a write that must write one: {}" (the statement)
//   Hidden        "the server hides from a locked read a row that a plain read finds: {}" (the row)
//
// No message ever contains a password: every text that a connect path produces is scrubbed of
// the passwords the connection settings carry before it becomes a PgError.
class PgError {
 public:
  enum class Kind {
    RowNotFound,
    PoolTimedOut,
    PoolClosed,
    Configuration,
    Database,
    Io,
    Tls,
    Protocol,
    ColumnDecode,
    NotWritten,
    Hidden,
  };

  static PgError row_not_found();
  // `last_failure` is what the acquire's last try of the server met (a connect attempt, the
  // ping of an idle connection), the only word on why a caller who gives up waited in vain;
  // empty when nothing was tried (every connection was lent for the whole wait).
  static PgError pool_timed_out(std::string_view last_failure = {});
  static PgError pool_closed();
  static PgError configuration(std::string_view detail);
  // `sqlstate` is the server's five-character error code ("" when unknown).
  static PgError database(std::string sqlstate, std::string_view server_message);
  static PgError io(std::string_view detail);
  static PgError tls(std::string_view detail);
  static PgError protocol(std::string_view detail);
  static PgError column_decode(std::string_view column, std::string_view detail);
  // A write that must insert or change a row and whose command reported none: the server
  // skipped it (a trigger that returned NULL, a row-level security policy). `statement` names it.
  static PgError not_written(std::string_view statement);
  // A read that locks a row (FOR UPDATE) found none where a plain read finds it: the server
  // hides it from updates (a row-level security policy), so no write can follow. `row` names it.
  static PgError hidden(std::string_view row);

  Kind kind() const { return kind_; }
  // The server's SQLSTATE for Database errors, empty for every other kind.
  const std::string& sqlstate() const { return sqlstate_; }
  // The full client message (see the table above).
  const std::string& message() const { return message_; }
  // The message without the fixed words that name its kind (empty for a kind whose whole text
  // is fixed): the server's message of a Database error, the client's text of an Io error.
  std::string_view detail() const { return std::string_view(message_).substr(detail_at_); }

  friend bool operator==(const PgError&, const PgError&) = default;

 private:
  // `words` (naming the kind), then `detail`.
  PgError(Kind kind, std::string_view words, std::string_view detail, std::string sqlstate = {});

  Kind kind_;
  std::string sqlstate_;
  std::string message_;
  std::size_t detail_at_;  // where the detail begins in message_
};

template <class T>
using PgResult = std::expected<T, PgError>;

// The storage error for a client error: RowNotFound becomes BackendError::NotFound, every other
// kind BackendError::Backend; either carries `message()` unchanged. Every PostgreSQL store
// operation converts its client errors here and nowhere else.
korvel_persistence::BackendError to_backend_error(const PgError& error);

}  // namespace korvel_postgres::error

namespace korvel_postgres {
using error::PgError;
using error::PgResult;
using error::to_backend_error;
}  // namespace korvel_postgres
