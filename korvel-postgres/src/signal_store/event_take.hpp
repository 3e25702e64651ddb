#pragma once

// The take of a buffered event inside a transaction, in the pieces that every taker shares:
// take_event, and the poll that settles a signal wait. Both lock the event row before the
// instance row, so two takers of one queue never wait on each other in opposite orders, and the
// second of them finds the event gone and sees the next one.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/core/bytes.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/postgres/transaction.hpp"

namespace korvel_postgres::backend {

struct LockedEvent {
  std::int64_t id = 0;
  korvel_core::Bytes payload;
};

// The oldest event buffered for (`instance_id`, `signal_name`), locked until the transaction
// ends; none when the queue is empty. A concurrent take of the same event waits for this
// transaction, and then sees the next event.
asio::awaitable<korvel_persistence::BackendResult<std::optional<LockedEvent>>> lock_oldest_event(
    Transaction& transaction, const std::string& instance_id, const std::string& signal_name);

// Queues the delete of the event that lock_oldest_event locked, which must land: a delete the
// server skips rolls back the whole transaction, the write that recorded the event's use
// included.
void queue_event_delete(Transaction& transaction, std::int64_t event_id);

// The statements on events, named here so that a test can ask the server how it runs them.
namespace detail {

extern const char* const kEventInsert;  // $1 instance, $2 signal, $3 payload
extern const char* const kEventTake;    // $1 instance, $2 signal: consume_event
extern const char* const kEventLock;    // $1 instance, $2 signal: lock_oldest_event
extern const char* const kEventDelete;  // $1 event id
extern const char* const kEventGone;    // $1 event id: the guard of the delete

}  // namespace detail

}  // namespace korvel_postgres::backend
