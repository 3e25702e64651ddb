#pragma once

// The check of an instance's pending requests on a connection the caller already holds: for
// callers that run it among statements of their own (the poll), which must not take a second
// connection from the pool while holding one.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "korvel/core/snapshot.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/postgres/connection.hpp"

namespace korvel_postgres::backend {

// check_requests on `connection`, which must be outside any transaction: both requests read in
// one flight, then each one seen applied in the order of requests, in a transaction of its own
// that ends before the next (the cancel with `interrupted_at_task`). The kind applied, or none.
asio::awaitable<korvel_persistence::RequestCheck> check_requests(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task);

// The signal store's statements on requests, named here so that a test can ask the server how it
// runs them.
namespace detail {

extern const char* const kStatusRead;     // $1 instance
extern const char* const kRequestUpsert;  // $1 instance, $2 kind, $3 reason, $4 requested by
extern const char* const kRequestRead;    // $1 instance, $2 kind
extern const char* const kRequestLock;    // $1 instance, $2 kind
extern const char* const kRequestDelete;  // $1 instance, $2 kind
extern const char* const kRequestGone;    // $1 instance, $2 kind: the guard of the delete
// Both kinds at once, a column each: $1 instance, then the kinds in the order of requests.
const std::string& pending_requests_read();
// The instance row paused or unpaused: $1 data, $2 status, $3 current task, $4 count,
// $5 position kind, $6 wake time, $7 instance, $8 .. $11 the columns the poll selects by.
extern const char* const kPauseUpdate;
// The instance row cancelled: $1 data, $2 status, $3 error, $4 position kind, $5 wake time,
// $6 instance, $7 .. $10 the columns the poll selects by.
extern const char* const kCancelUpdate;
extern const char* const kTaskCancel;  // $1 instance: its active task rows

}  // namespace detail

}  // namespace korvel_postgres::backend
