#pragma once

// The statements of a poll (PostgresBackend::find_available_tasks) and of a worker's claims, named
// here so that a test can ask the server how it runs them.

#include <string>

namespace korvel_postgres::backend::detail {

// The candidates of a poll, its first page: $1 the most rows (int8), $2 the served definitions (a
// JSON array text; NULL: every one).
const std::string& first_candidates_read();
// A later page: $1 the most rows, $2 and $3 the due time (timestamptz) and instance id (text) of
// the row that ended the previous page, $4 the served definitions.
const std::string& next_candidates_read();

// The instances in progress with a pending request and no live claim: $1 the served definitions.
extern const char* const kIdleWithRequestRead;

// The expired claims deleted at the start of a poll.
extern const char* const kExpiredClaimsDelete;
// The columns the poll selects by written to the row version read: $1 instance, $2 .. $5 those
// columns, $6 the row version (xmin as text).
extern const char* const kReadyColumnsUpdate;
extern const char* const kLeftUpdate;  // $1 instance: left as it stood
extern const char* const kAnyRequest;  // $1 instance: whether a request of any kind is pending

// A worker's claim of a task: $1 instance, $2 task, $3 worker, $4 expiry.
extern const char* const kClaim;
extern const char* const kClaimRead;       // $1 instance, $2 task
extern const char* const kClaimExtend;     // $1 expiry, $2 instance, $3 task, $4 worker
extern const char* const kClaimOwnerRead;  // $1 instance, $2 task
extern const char* const kClaimDelete;     // $1 instance, $2 task, $3 worker

}  // namespace korvel_postgres::backend::detail
