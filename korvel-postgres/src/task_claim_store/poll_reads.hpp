#pragma once

// The reads of a poll (PostgresBackend::find_available_tasks), named here so that a test can ask
// the server how it runs them.

namespace korvel_postgres::backend::detail {

// The candidates of a poll, one page: $1 the most rows (int8), $2 and $3 the due time
// (timestamptz) and instance id (text) of the row that ended the previous page ($2 NULL for the
// first page), $4 the served definitions (a JSON array text; NULL: every one), $5 the process
// clock's now (timestamptz).
extern const char* const kCandidateRead;

// The instances in progress with a pending request and no live claim: $1 the served definitions.
extern const char* const kIdleWithRequestRead;

}  // namespace korvel_postgres::backend::detail
