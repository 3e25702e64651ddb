#pragma once

// The statements with which a durable walk changes its claims (korvel_persistence::WalkClaim),
// sent alone (change_walk_claim) or in the flight of one of the walk's saves, inside its
// transaction after the save's statements.

#include <optional>
#include <string>
#include <vector>

#include "korvel/persistence/backend.hpp"
#include "korvel/postgres/query.hpp"

namespace korvel_postgres::task_claim_store {

// The statements of `claim` for `instance_id`: the release while the walk holds the claim, then
// the claim by the walk's rule (refused only by a live worker claim), each only when asked for;
// both in one statement when the walk gives up one claim and takes another.
// Every change holds the instance's row locked first, so two walks of one instance change their
// claims one after the other: alone, a statement of their own locks it; `after_write`, they go in
// the transaction of a save, which holds it already, and the claim is taken only when that
// transaction wrote the instance's row (a save refused for its condition writes none). The claim
// statement, when there is one, is the last and sends back one row when granted.
//
// With `condition` (alone only, and snapshot_store::tested_by_columns must hold), the claim is taken only while
// the instance's row, locked by the statement before it, meets the condition, tested by its
// derived columns in the claim's own statement; that statement then always sends back one row
// (conditional_claim_outcome).
std::vector<Query> walk_claim_statements(const std::string& instance_id,
                                         const korvel_persistence::WalkClaim& claim,
                                         bool after_write,
                                         const korvel_persistence::WhereLeft* condition = nullptr);

// What the conditional claim's one row says: whether the instance met the condition, and whether
// the claim was granted. No row, or one without those columns, is the server breaking the
// protocol.
struct ConditionalClaim {
  bool standing = false;
  bool taken = false;
};
PgResult<ConditionalClaim> conditional_claim_outcome(const std::optional<Row>& row);

// The same change as parts of a save's one statement (the conditional save): the release and the
// claim as data-modifying parts (`released`, `claimed`) that follow the save's part `saved` (the
// instance's row as updated, none when it was not), the claim taken only from a `saved` row; the
// placeholders numbered from `first`: release, holder, take, expiry. bind_claim_parts binds them
// in that order. The statement then reports `(SELECT count(*) FROM claimed)`: 1 when granted.
std::string claim_parts(int first);
void bind_claim_parts(Query& query, const korvel_persistence::WalkClaim& claim);

// Whether `claim` asks for a claim statement (walk_claim_statements sends one).
inline bool takes(const korvel_persistence::WalkClaim& claim) { return claim.take.has_value(); }

}  // namespace korvel_postgres::task_claim_store
