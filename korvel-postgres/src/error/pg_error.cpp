/*
 * Builds PgError values. Each factory pairs a Kind with a fixed English prefix and appends the
 * detail, recording where the detail starts. to_backend_error maps RowNotFound to a not-found
 * BackendError and every other kind to a generic backend error, both keeping the full message.
 */
#include <string>
#include <string_view>

#include "korvel/postgres/error.hpp"

namespace korvel_postgres::error {

PgError::PgError(Kind kind, std::string_view words, std::string_view detail, std::string sqlstate)
    : kind_(kind), sqlstate_(std::move(sqlstate)), detail_at_(words.size()) {
  message_.reserve(words.size() + detail.size());
  message_.append(words).append(detail);
}

PgError PgError::row_not_found() {
  return {Kind::RowNotFound,
          "no rows returned by a query that expected to return at least one row",
          {}};
}

PgError PgError::pool_timed_out(std::string_view last_failure) {
  // With no last failure, the prefix leaves off its trailing colon and space.
  if (last_failure.empty()) {
    return {Kind::PoolTimedOut, "pool timed out while waiting for an open connection", {}};
  }
  return {Kind::PoolTimedOut, "pool timed out while waiting for an open connection: ",
          last_failure};
}

PgError PgError::pool_closed() {
  return {Kind::PoolClosed, "attempted to acquire a connection on a closed pool", {}};
}

PgError PgError::configuration(std::string_view detail) {
  return {Kind::Configuration, "error with configuration: ", detail};
}

PgError PgError::database(std::string sqlstate, std::string_view server_message) {
  return {Kind::Database, "error returned from database: ", server_message, std::move(sqlstate)};
}

PgError PgError::io(std::string_view detail) {
  return {Kind::Io, "error communicating with database: ", detail};
}

PgError PgError::tls(std::string_view detail) {
  return {Kind::Tls, "error occurred while attempting to establish a TLS connection: ", detail};
}

PgError PgError::protocol(std::string_view detail) {
  return {Kind::Protocol, "encountered unexpected or invalid data: ", detail};
}

PgError PgError::not_written(std::string_view statement) {
  return {Kind::NotWritten, "the server wrote no row for a write that must write one: ",
          statement};
}

PgError PgError::hidden(std::string_view row) {
  return {Kind::Hidden, "the server hides from a locked read a row that a plain read finds: ",
          row};
}

PgError PgError::column_decode(std::string_view column, std::string_view detail) {
  // The column name is quoted and counts as detail. column_decode("id", "bad") gives: error
  // occurred while decoding column "id": bad.
  std::string text = "\"";
  text.append(column).append("\": ").append(detail);
  return {Kind::ColumnDecode, "error occurred while decoding column ", text};
}

korvel_persistence::BackendError to_backend_error(const PgError& error) {
  if (error.kind() == PgError::Kind::RowNotFound) {
    return korvel_persistence::BackendError::not_found(error.message());
  }
  return korvel_persistence::BackendError::backend(error.message());
}

}  // namespace korvel_postgres::error
