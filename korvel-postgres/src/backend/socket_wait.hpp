#pragma once

// Waiting for libpq's socket on the awaiting coroutine's executor.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <system_error>

#include "korvel/postgres/connection.hpp"

namespace korvel_postgres::backend::detail {

enum class SocketEvent { Readable, Writable, TimedOut };

// Waits until `fd` is readable (when `read`) or writable (when `write`), or until `deadline`
// passes. The descriptor belongs to libpq: it is wrapped for the wait only and released, never
// closed, however the wait ends (libpq may replace the socket between waits while it connects).
// An error of the wait itself, the awaiting coroutine's cancellation included, is returned as is.
asio::awaitable<std::expected<SocketEvent, std::error_code>> wait_socket(
    int fd, bool read, bool write, std::optional<Deadline> deadline);

}  // namespace korvel_postgres::backend::detail
