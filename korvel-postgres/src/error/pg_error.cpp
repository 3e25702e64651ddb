#include <string>
#include <string_view>

#include "korvel/postgres/error.hpp"

namespace korvel_postgres::error {

namespace {

std::string joined(std::string_view prefix, std::string_view detail) {
  std::string out;
  out.reserve(prefix.size() + detail.size());
  out.append(prefix).append(detail);
  return out;
}

}  // namespace

PgError PgError::row_not_found() {
  return {Kind::RowNotFound,
          {},
          "no rows returned by a query that expected to return at least one row"};
}

PgError PgError::pool_timed_out() {
  return {Kind::PoolTimedOut, {}, "pool timed out while waiting for an open connection"};
}

PgError PgError::pool_timed_out(const PgError& refusal) {
  PgError timed_out = pool_timed_out();
  timed_out.message_.append("; the last attempt was refused: ").append(refusal.message());
  return timed_out;
}

PgError PgError::pool_closed() {
  return {Kind::PoolClosed, {}, "attempted to acquire a connection on a closed pool"};
}

PgError PgError::configuration(std::string_view detail) {
  return {Kind::Configuration, {}, joined("error with configuration: ", detail)};
}

PgError PgError::database(std::string sqlstate, std::string_view server_message) {
  return {Kind::Database, std::move(sqlstate),
          joined("error returned from database: ", server_message)};
}

PgError PgError::io(std::string_view detail) {
  return {Kind::Io, {}, joined("error communicating with database: ", detail)};
}

PgError PgError::tls(std::string_view detail) {
  return {Kind::Tls,
          {},
          joined("error occurred while attempting to establish a TLS connection: ", detail)};
}

PgError PgError::protocol(std::string_view detail) {
  return {Kind::Protocol, {}, joined("encountered unexpected or invalid data: ", detail)};
}

PgError PgError::not_written(std::string_view statement) {
  return {Kind::NotWritten, {},
          joined("the server wrote no row for a write that must write one: ", statement)};
}

PgError PgError::hidden(std::string_view row) {
  return {Kind::Hidden, {},
          joined("the server hides from a locked read a row that a plain read finds: ", row)};
}

PgError PgError::column_decode(std::string_view column, std::string_view detail) {
  std::string text = "error occurred while decoding column \"";
  text.append(column).append("\": ").append(detail);
  return {Kind::ColumnDecode, {}, std::move(text)};
}

korvel_persistence::BackendError to_backend_error(const PgError& error) {
  if (error.kind() == PgError::Kind::RowNotFound) {
    return korvel_persistence::BackendError::not_found(error.message());
  }
  return korvel_persistence::BackendError::backend(error.message());
}

}  // namespace korvel_postgres::error
