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

}  // namespace korvel_postgres::backend
