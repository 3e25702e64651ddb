#pragma once

// The reads of a poll (PostgresBackend::find_available_tasks), named here so that a test can ask
// the server how it runs them.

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

}  // namespace korvel_postgres::backend::detail
