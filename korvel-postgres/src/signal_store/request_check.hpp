#pragma once

// The one-transaction checks of pending requests, on a connection the caller already holds: for
// callers that run them among statements of their own (the poll), which must not take a second
// connection from the pool while holding one.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "korvel/core/snapshot.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/postgres/connection.hpp"

namespace korvel_postgres::backend {

// check_and_cancel (kind Cancel, with `interrupted_at_task`) or check_and_pause (kind Pause) on
// `connection`, which must be outside any transaction: true when the request was applied
// (committed), false when there was none or the instance is not in progress (the request stays
// pending). The transaction it begins is ended before it returns, whatever the outcome.
asio::awaitable<korvel_persistence::BackendResult<bool>> check_request(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id,
    korvel_core::SignalKind kind, std::optional<std::string> interrupted_at_task);

// check_requests on `connection`, which must be outside any transaction: both requests read in
// one flight, then each one seen applied in the order of requests (check_request's transaction,
// the cancel with `interrupted_at_task`). The kind applied, or none.
asio::awaitable<korvel_persistence::BackendResult<std::optional<korvel_core::SignalKind>>>
check_requests(const PostgresBackend& store, Connection& connection,
               const std::string& instance_id, std::optional<std::string> interrupted_at_task);

}  // namespace korvel_postgres::backend
