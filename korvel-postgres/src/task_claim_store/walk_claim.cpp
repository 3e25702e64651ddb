// A durable walk's claim statements (walk_claim.hpp).

#include "task_claim_store/walk_claim.hpp"

#include <string>
#include <string_view>

#include "korvel/core/task_claim.hpp"
#include "korvel/core/time.hpp"
#include "snapshot_store/derived_columns.hpp"
#include "snapshot_store/snapshot_rows.hpp"

namespace korvel_postgres::task_claim_store {

namespace {

// The release: only while the walk holds the claim, so an overtaken walk never removes the claim
// of the walk that took over (the same text as a worker's release).
constexpr const char* kWalkRelease =
    R"(DELETE FROM korvel_task_claims
             WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3)";

// The walk's claim: taken over from another walk, live or not, and from a worker whose claim has
// lapsed; a live worker claim keeps it (no row). The expiry comes from the process clock, as a
// worker's does. `rows` gives (instance, task, holder, expiry, true). With `release`, the walk's
// release of another task ($5) goes first, as a data-modifying part of the same statement (it runs
// whatever the insert does), so a step that gives up one claim and takes the next sends one.
std::string walk_claim_text(std::string_view rows, bool release) {
  std::string text;
  if (release) {
    text += R"(WITH released AS (
                 DELETE FROM korvel_task_claims
                 WHERE instance_id = $1::text AND task_id = $5::text AND worker_id = $3::text
             )
             )";
  }
  text += R"(INSERT INTO korvel_task_claims (instance_id, task_id, worker_id, expires_at, walk)
             )";
  text += rows;
  text += R"(
             ON CONFLICT (instance_id, task_id) DO UPDATE
                SET worker_id = $3, claimed_at = now(), expires_at = $4, walk = true
                WHERE korvel_task_claims.walk
                   OR (korvel_task_claims.expires_at IS NOT NULL
                       AND korvel_task_claims.expires_at < now())
             RETURNING 1 AS taken)";
  return text;
}

constexpr std::string_view kAlways = "VALUES ($1::text, $2::text, $3::text, $4::timestamptz, true)";
// Inside a save's transaction: only when the transaction wrote the instance's row (a row the
// transaction wrote holds its id as xmin).
constexpr std::string_view kAfterWrite =
    R"(SELECT $1::text, $2::text, $3::text, $4::timestamptz, true
             WHERE EXISTS (SELECT 1 FROM korvel_workflow_snapshots
                           WHERE instance_id = $1::text AND xmin = pg_current_xact_id()::xid))";

// The claim taken only while the instance stands where the walk left it: the row (locked by the
// statement before) in progress, of definition $6, at task $7 with $8 results, in the run that
// started at $9 (NULL: untested), as the conditional save tests it. The release ($5, NULL for
// none) runs whatever the test gives. Its one row: whether the row stood there, and whether the
// claim was granted.
std::string conditional_claim_text() {
  std::string claim = walk_claim_text(
      R"(SELECT $1::text, $2::text, $3::text, $4::timestamptz, true FROM standing)", false);
  return R"(WITH released AS (
                 DELETE FROM korvel_task_claims
                 WHERE instance_id = $1::text AND task_id = $5::text AND worker_id = $3::text
             ), standing AS (
                 SELECT 1 FROM korvel_workflow_snapshots
                 WHERE instance_id = $1::text AND )" +
         snapshot_store::stands_where_left("$6", "$7", "$8", "$9") + R"(
             ), claimed AS (
                 )" +
         claim + R"(
             )
             SELECT (SELECT count(*) FROM standing) AS standing,
                    (SELECT count(*) FROM claimed) AS taken)";
}

// Every text of a claim, composed once: [after a write][with a release], and the conditional one.
struct ClaimTexts {
  std::string text[2][2] = {
      {walk_claim_text(kAlways, false), walk_claim_text(kAlways, true)},
      {walk_claim_text(kAfterWrite, false), walk_claim_text(kAfterWrite, true)},
  };
  std::string conditional = conditional_claim_text();
};

const ClaimTexts& claim_texts() {
  static const ClaimTexts texts;
  return texts;
}

const std::string& claim_text(bool after_write, bool release) {
  return claim_texts().text[after_write ? 1 : 0][release ? 1 : 0];
}

// The instance's row locked first, as every save locks it before it changes a walk's claims: so
// two walks change the claims of one instance one after the other, never each holding a claim
// row that the other waits for.
constexpr const char* kInstanceLock =
    R"(SELECT 1 FROM korvel_workflow_snapshots WHERE instance_id = $1::text FOR UPDATE)";

// A timestamptz keeps whole microseconds (see the claim store).
constexpr std::uint32_t kColumnNanos = 1000;

}  // namespace

std::vector<Query> walk_claim_statements(const std::string& instance_id,
                                         const korvel_persistence::WalkClaim& claim,
                                         bool after_write,
                                         const korvel_persistence::WhereLeft* condition) {
  std::vector<Query> statements;
  if (!after_write && (claim.release || claim.take)) {
    Query lock(kInstanceLock);
    lock.bind_text(instance_id);
    statements.push_back(std::move(lock));
  }
  if (!claim.take) {
    if (claim.release) {
      Query release(kWalkRelease);
      release.bind_text(instance_id).bind_text(*claim.release).bind_text(claim.holder);
      statements.push_back(std::move(release));
    }
    return statements;
  }
  // A claim taken again needs no release: the walk takes over its own claim.
  const bool release = claim.release && claim.release != claim.take;
  std::optional<korvel_core::Instant> expires_at;
  if (claim.ttl) {
    expires_at =
        korvel_core::TaskClaim::expiry_after(korvel_core::now(), *claim.ttl, kColumnNanos);
  }
  Query take(condition != nullptr ? claim_texts().conditional : claim_text(after_write, release));
  take.bind_text(instance_id)
      .bind_text(*claim.take)
      .bind_text(claim.holder)
      .bind_optional_timestamptz(expires_at);
  if (condition != nullptr) {
    std::optional<std::string> released;
    if (release) released.emplace(*claim.release);
    take.bind_optional_text(released)
        .bind_text(condition->definition_hash)
        .bind_text(condition->node_id)
        .bind_int4(snapshot_store::clamped_count(condition->results.value_or(0)))
        .bind_optional_timestamptz(condition->start);
  } else if (release) {
    take.bind_text(*claim.release);
  }
  statements.push_back(std::move(take));
  return statements;
}

PgResult<ConditionalClaim> conditional_claim_outcome(const std::optional<Row>& row) {
  if (!row) return std::unexpected(PgError::protocol("the conditional claim sent back no row"));
  auto standing = row->get<std::int64_t>("standing");
  if (!standing) return std::unexpected(std::move(standing.error()));
  auto taken = row->get<std::int64_t>("taken");
  if (!taken) return std::unexpected(std::move(taken.error()));
  return ConditionalClaim{*standing > 0, *taken > 0};
}

std::string claim_parts(int first) {
  const std::string release = "$" + std::to_string(first);
  const std::string holder = "$" + std::to_string(first + 1);
  const std::string take = "$" + std::to_string(first + 2);
  const std::string expiry = "$" + std::to_string(first + 3);
  return R"(, released AS (
                 DELETE FROM korvel_task_claims
                 WHERE instance_id = $1::text AND task_id = )" +
         release + "::text AND worker_id = " + holder + R"(::text
             ), claimed AS (
                 INSERT INTO korvel_task_claims (instance_id, task_id, worker_id, expires_at, walk)
                 SELECT $1::text, )" +
         take + "::text, " + holder + "::text, " + expiry + R"(::timestamptz, true
                 FROM saved WHERE )" +
         take + R"(::text IS NOT NULL
                 ON CONFLICT (instance_id, task_id) DO UPDATE
                    SET worker_id = )" +
         holder + "::text, claimed_at = now(), expires_at = " + expiry + R"(::timestamptz,
                        walk = true
                    WHERE korvel_task_claims.walk
                       OR (korvel_task_claims.expires_at IS NOT NULL
                           AND korvel_task_claims.expires_at < now())
                 RETURNING 1
             ))";
}

void bind_claim_parts(Query& query, const korvel_persistence::WalkClaim& claim) {
  // A claim taken again needs no release (one statement must not delete and take the same row):
  // the walk takes over its own claim.
  std::optional<std::string> release;
  if (claim.release && claim.release != claim.take) release.emplace(*claim.release);
  std::optional<std::string> take;
  if (claim.take) take.emplace(*claim.take);
  std::optional<korvel_core::Instant> expires_at;
  if (claim.take && claim.ttl) {
    expires_at =
        korvel_core::TaskClaim::expiry_after(korvel_core::now(), *claim.ttl, kColumnNanos);
  }
  query.bind_optional_text(release)
      .bind_text(claim.holder)
      .bind_optional_text(take)
      .bind_optional_timestamptz(expires_at);
}

}  // namespace korvel_postgres::task_claim_store
