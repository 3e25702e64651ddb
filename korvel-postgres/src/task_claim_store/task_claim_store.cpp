// The task claim store: claims on tasks, and the poll for tasks that are ready to run, which also
// moves on the parked instances whose delay is over or whose signal wait may be settled.
//
// Two clocks meet here. The statements compare claims with the server's now(), and read the
// candidates whose ready time it has reached; the process clock gives a new claim's expiry and
// decides whether a delay or a retry that is read is due.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "backend/nul_refusal.hpp"
#include "korvel/core/json_text.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/postgres/backend.hpp"
#include "signal_store/event_take.hpp"
#include "signal_store/request_check.hpp"
#include "snapshot_store/snapshot_rows.hpp"
#include "task_claim_store/poll_reads.hpp"
#include "task_claim_store/walk_claim.hpp"

namespace korvel_postgres::backend {

using korvel_core::AvailableTask;
using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::SignedDuration;
using korvel_core::TaskClaim;
using korvel_core::WorkflowSnapshot;
using snapshot_store::failure;

namespace detail {

// The claim's times are read back as timestamptz whatever the columns' types: an operator may
// have made them timestamps without time zone, which the client does not read as instants (and
// whose epoch would ignore the session's time zone). The cast places such a value in the
// session's time zone, in which the server stored it.
constexpr const char* kClaim =
    R"(INSERT INTO korvel_task_claims (instance_id, task_id, worker_id, expires_at)
             VALUES ($1, $2, $3, $4)
             ON CONFLICT (instance_id, task_id) DO UPDATE
                SET worker_id = $3, claimed_at = now(), expires_at = $4, walk = false
                WHERE korvel_task_claims.expires_at IS NOT NULL AND korvel_task_claims.expires_at < now()
             RETURNING instance_id, task_id, worker_id,
                       EXTRACT(EPOCH FROM claimed_at::timestamptz)::BIGINT AS claimed_epoch,
                       expires_at::timestamptz AS expires_at)";

constexpr const char* kClaimRead =
    R"(SELECT worker_id, expires_at::timestamptz AS expires_at FROM korvel_task_claims
             WHERE instance_id = $1 AND task_id = $2)";

// Moves the expiry only while the caller still holds the claim: another worker may have taken
// an expired claim over since it was read.
constexpr const char* kClaimExtend =
    R"(UPDATE korvel_task_claims SET expires_at = $1
             WHERE instance_id = $2 AND task_id = $3 AND worker_id = $4)";

constexpr const char* kClaimOwnerRead =
    R"(SELECT worker_id FROM korvel_task_claims WHERE instance_id = $1 AND task_id = $2)";

constexpr const char* kClaimDelete =
    R"(DELETE FROM korvel_task_claims
             WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3)";


constexpr const char* kExpiredClaimsDelete =
    R"(DELETE FROM korvel_task_claims WHERE expires_at IS NOT NULL AND expires_at < now())";

}  // namespace detail

namespace detail {

namespace {

// The candidate read, in which `@served` stands for the served definitions' placeholder and
// `@after_ready` / `@after_event` for each part's condition that it starts after the previous
// page's last row (empty for the first page).
//
// The served definitions are a JSON array of definition hashes, NULL for every definition.
//
// The instances in progress of the served definitions that can yield a task now, without a
// pending request, read a page at a time in the order of the time from which each could ($1 rows
// at most). What waits is left out by the index on ready_at, never read: a delay or a wait's
// timeout or a retry time ahead, a signal wait without timeout, an instance left as it stood
// (NULL). Which rows are read is told by the server's clock (a row made ready now holds the
// server's time of its write); whether a delay or a retry that is read is due, by the process
// clock (examine). A signal wait whose timeout lies ahead is read only with an event of its own
// signal buffered (`by_event`), found from the events (each buffered signal of an instance looks
// up its row by the key: the LIMIT keeps the server from turning that around into a scan of the
// instances), in the order of its last save. A candidate is left out by a live claim on the id
// under which it is offered (its task, or its join): another claim of the instance (a finished
// task's, not yet released) keeps nothing out. The instance id breaks ties, so a page boundary
// never skips or repeats a row; each part reads at most a page, in the order of its index, and
// the page is the first $1 of both.
//
// No part of the text depends on a parameter's value for its plan (the server's clock is read by
// the statement, the first page has a text of its own), so that the server plans it once per
// connection instead of at every poll.
//
// The columns that the poll selects by are read back (with the row version, xmin), so that a row
// whose columns no longer tell what its snapshot does (saved before they existed) is written right.
constexpr std::string_view kCandidateTemplate =
    R"(SELECT c.instance_id, c.data, c.due_at, c.by_event, c.ready_at, c.awaited_signal,
                    c.offered_task_id, c.row_version
             FROM ((SELECT s.instance_id, s.data, s.ready_at AS due_at, FALSE AS by_event,
                           s.ready_at, s.awaited_signal, s.offered_task_id,
                           s.xmin::text AS row_version
                    FROM korvel_workflow_snapshots s
                    WHERE s.status = 'InProgress'
                      AND s.ready_at <= now()@after_ready
                      AND (@served::text IS NULL OR s.definition_hash IN (
                          SELECT jsonb_array_elements_text(@served::jsonb)))
                      AND NOT EXISTS (
                          SELECT 1 FROM korvel_task_claims c
                          WHERE c.instance_id = s.instance_id
                            AND c.task_id = s.offered_task_id
                            AND (c.expires_at IS NULL OR c.expires_at > now())
                      )
                      AND NOT EXISTS (
                          SELECT 1 FROM korvel_workflow_signals sig
                          WHERE sig.instance_id = s.instance_id
                      )
                    ORDER BY s.ready_at ASC, s.instance_id ASC
                    LIMIT $1::int8)
                   UNION ALL
                   (SELECT s.instance_id, s.data, s.updated_at AS due_at, TRUE AS by_event,
                           s.ready_at, s.awaited_signal, s.offered_task_id, s.row_version
                    FROM (SELECT DISTINCT e.instance_id, e.signal_name
                          FROM korvel_workflow_events e) AS e
                    CROSS JOIN LATERAL (
                        SELECT w.instance_id, w.data, w.updated_at, w.ready_at, w.awaited_signal,
                               w.offered_task_id, w.xmin::text AS row_version
                        FROM korvel_workflow_snapshots w
                        WHERE w.instance_id = e.instance_id AND w.awaited_signal = e.signal_name
                          AND w.status = 'InProgress'
                          AND (w.ready_at IS NULL OR w.ready_at > now())
                          AND (@served::text IS NULL OR w.definition_hash IN (
                              SELECT jsonb_array_elements_text(@served::jsonb)))
                          AND NOT EXISTS (
                              SELECT 1 FROM korvel_workflow_signals sig
                              WHERE sig.instance_id = w.instance_id
                          )
                        LIMIT 1
                    ) AS s@after_event
                    ORDER BY s.updated_at ASC, s.instance_id ASC
                    LIMIT $1::int8)) AS c
             ORDER BY c.due_at ASC, c.instance_id ASC
             LIMIT $1::int8)";

std::string candidate_read(std::string_view served, std::string_view after_ready,
                           std::string_view after_event) {
  std::string text(kCandidateTemplate);
  auto replace_all = [&text](std::string_view token, std::string_view by) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), by);
      at += by.size();
    }
  };
  replace_all("@served", served);
  replace_all("@after_ready", after_ready);
  replace_all("@after_event", after_event);
  return text;
}

}  // namespace

const std::string& first_candidates_read() {
  static const std::string text = candidate_read("$2", "", "");
  return text;
}

const std::string& next_candidates_read() {
  static const std::string text = candidate_read(
      "$4", "\n                      AND (s.ready_at, s.instance_id) > ($2::timestamptz, $3::text)",
      "\n                    WHERE (s.updated_at, s.instance_id) > ($2::timestamptz, $3::text)");
  return text;
}

// The instances in progress of the served definitions ($1) that have a pending request and no
// live claim on any of their tasks: nothing runs them, so nothing else would apply the request.
// Read from the requests, each looking up its instance's row by the key (the LIMIT keeps the
// server from turning that around into a scan of the instances), so that a poll without any
// request reads no row.
const char* const kIdleWithRequestRead =
    R"(SELECT s.instance_id, s.data
             FROM (SELECT DISTINCT sig.instance_id FROM korvel_workflow_signals sig) AS r
             CROSS JOIN LATERAL (
                 SELECT w.instance_id, w.data
                 FROM korvel_workflow_snapshots w
                 WHERE w.instance_id = r.instance_id
                   AND w.status = 'InProgress'
                   AND ($1::text IS NULL OR w.definition_hash IN (
                       SELECT jsonb_array_elements_text($1::jsonb)))
                   AND NOT EXISTS (
                       SELECT 1 FROM korvel_task_claims c
                       WHERE c.instance_id = w.instance_id
                         AND (c.expires_at IS NULL OR c.expires_at > now())
                   )
                 LIMIT 1
             ) AS s)";

}  // namespace detail

namespace detail {

// Writes the columns that the poll selects by ($2 .. $5, as bind_ready_columns binds them) to the
// row version ($6, its xmin) that the poll read, and to no later one: a write made since wrote
// them itself.
constexpr const char* kReadyColumnsUpdate =
    R"(UPDATE korvel_workflow_snapshots
             SET ready_at = CASE WHEN $3 THEN now() ELSE $2 END,
                 awaited_signal = $4, offered_task_id = $5
             WHERE instance_id = $1 AND xmin::text = $6::text)";

// An instance left as it stood is due by time never again; its next write makes it due anew.
constexpr const char* kLeftUpdate =
    R"(UPDATE korvel_workflow_snapshots SET ready_at = NULL WHERE instance_id = $1)";

constexpr const char* kAnyRequest =
    R"(SELECT 1 AS pending FROM korvel_workflow_signals WHERE instance_id = $1 LIMIT 1)";

}  // namespace detail

namespace {

// Rows per candidate read after the first, which reads no more than the limit asks for (one row
// for a worker's poll whose first candidate is ready). Bounds the memory and the time of one
// read however many instances are ready.
constexpr std::size_t kCandidatePageRows = 100;

Query for_claim(const char* sql, const std::string& instance_id, const std::string& task_id) {
  Query query(sql);
  query.bind_text(instance_id).bind_text(task_id);
  return query;
}

// The claim row of (instance id, task id) that `read` selects, when `worker_id` holds it; the
// refusals every store gives otherwise: the claim missing, or held by another worker.
asio::awaitable<BackendResult<Row>> read_own_claim(Pool& pool, const char* read,
                                                   const std::string& instance_id,
                                                   const std::string& task_id,
                                                   const std::string& worker_id) {
  const Query query = for_claim(read, instance_id, task_id);
  auto found = co_await pool.fetch_optional(query);
  if (!found) co_return failure(found.error());
  if (!*found) {
    co_return std::unexpected(korvel_persistence::backend::claim_not_found(instance_id, task_id));
  }
  auto holder = (*found)->get<std::string>("worker_id");
  if (!holder) co_return failure(holder.error());
  if (*holder != worker_id) {
    co_return std::unexpected(korvel_persistence::backend::claim_owned_by_other(*holder));
  }
  co_return std::move(**found);
}

// A timestamptz keeps whole microseconds: an expiry is rounded up to one, so the column never
// holds an earlier instant than the lifetime asked for, and never a later one by a microsecond.
constexpr std::uint32_t kColumnNanos = 1000;

// The steps shared by the poll's moves of a parked instance, inside their transaction. The
// candidate was read without a lock, so the row is locked and read again, and `move` is given the
// stored snapshot: it moves the instance on and answers true only while it still stands where the
// candidate did (in progress, parked at the same node, still due). Only an instance without a
// pending request is saved, as save_snapshot saves it. None (roll back, nothing written) when any
// of that no longer holds.
asio::awaitable<BackendResult<std::optional<WorkflowSnapshot>>> move_locked_instance(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    std::function<bool(WorkflowSnapshot&)> move) {
  using Moved = std::optional<WorkflowSnapshot>;
  auto locked = co_await snapshot_store::lock_instance_row(transaction, instance_id);
  if (!locked) co_return failure(locked.error());
  if (!*locked) co_return Moved();
  auto snapshot = snapshot_store::decode_data(store, **locked);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (!move(*snapshot)) co_return Moved();

  Query request(detail::kAnyRequest);
  request.bind_text(instance_id);
  auto pending = co_await transaction.fetch_optional(request);
  if (!pending) co_return failure(pending.error());
  if (*pending) co_return Moved();

  // An instance moved on too large to store would be refused at every poll, failing each one: it
  // ends Failed with the refusal's text, as a walk ends an instance the store refuses.
  auto row = snapshot_store::to_row_or_failed(store, *snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  snapshot_store::write_snapshot_rows(transaction, snapshot->instance_id,
                                      snapshot->definition_hash, *row);
  co_return Moved(std::move(*snapshot));
}

// A due delay's wake: moved past the delay, only while still parked there and due at `now`.
asio::awaitable<BackendResult<std::optional<WorkflowSnapshot>>> wake_locked_delay(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& delay_id, Instant now) {
  co_return co_await move_locked_instance(
      store, transaction, instance_id, [&](WorkflowSnapshot& snapshot) {
        return korvel_core::parked_at<ExecutionPosition::AtDelay>(snapshot, delay_id) != nullptr &&
               korvel_core::parked_due(snapshot, now, false) ==
                   korvel_core::ParkedDue::DelayOver &&
               korvel_core::move_past_parked_node(snapshot, delay_id);
      });
}

// A signal wait's settling: the oldest event of its signal taken (locked first, in the order of
// every take) and recorded as the wait's result, or, with none buffered, an empty result once the
// timeout has come at `now`; only while the instance is still parked at that wait. The event
// leaves its queue in the same transaction that saves its use (or the instance's end, when the
// settled instance is too large to store, as a walk's refused take ends it), so a settle that
// does not commit leaves it buffered, and a concurrent take waits and then sees the next event.
asio::awaitable<BackendResult<std::optional<WorkflowSnapshot>>> settle_locked_wait(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& signal_id, const std::string& signal_name, Instant now) {
  auto event = co_await lock_oldest_event(transaction, instance_id, signal_name);
  if (!event) co_return std::unexpected(std::move(event.error()));
  auto settled = co_await move_locked_instance(
      store, transaction, instance_id, [&](WorkflowSnapshot& snapshot) {
        const auto* wait =
            korvel_core::parked_at<ExecutionPosition::AtSignal>(snapshot, signal_id);
        if (wait == nullptr || wait->signal_name != signal_name ||
            korvel_core::parked_due(snapshot, now, event->has_value()) ==
                korvel_core::ParkedDue::NotDue) {
          return false;
        }
        Bytes payload = *event ? std::move((*event)->payload) : Bytes{};
        return korvel_core::settle_signal_wait(snapshot, signal_id, std::move(payload));
      });
  if (settled && *settled && *event) queue_event_delete(transaction, (*event)->id);
  co_return settled;
}

// A parked instance moved on by `steps` in a transaction of its own on the poll's connection,
// committed when it was moved.
template <class Steps>
asio::awaitable<BackendResult<std::optional<WorkflowSnapshot>>> in_transaction(
    Connection& connection, Steps steps) {
  Transaction transaction = Transaction::begin(connection);
  auto moved = co_await steps(transaction);
  const bool commit = moved && moved->has_value();
  co_return co_await snapshot_store::finish(transaction, std::move(moved), commit);
}

// The filter as the statements bind it: a JSON array of the hashes, or NULL for every definition.
std::optional<std::string> filter_parameter(
    const korvel_persistence::DefinitionHashFilter& definition_hashes) {
  if (!definition_hashes) return std::nullopt;
  std::string json = "[";
  for (const std::string& hash : *definition_hashes) {
    if (json.size() > 1) json.push_back(',');
    korvel_core::append_json_string(json, hash);
  }
  json.push_back(']');
  return json;
}

// Applies the pending requests of the served instances that nothing runs, each through the
// store's one-transaction checks on the poll's own connection, in the order of requests (a
// cancel interrupts the node the instance stands at). A row that cannot be decoded, and an
// instance whose request is refused as too large to apply, are passed over.
asio::awaitable<BackendResult<void>> apply_idle_requests(const PostgresBackend& store,
                                                         Connection& connection,
                                                         const std::optional<std::string>& served) {
  Query read(detail::kIdleWithRequestRead);
  read.bind_optional_text(served);
  auto rows = co_await connection.fetch_all(read);
  if (!rows) co_return failure(rows.error());
  for (const Row& row : *rows) {
    auto snapshot = snapshot_store::decode_data(store, row);
    if (!snapshot) continue;
    auto applied = co_await check_requests(store, connection, snapshot->instance_id,
                                           korvel_core::current_node_id(*snapshot));
    // A request refused as too large to apply ended its own instance (check_requests): the other
    // instances are served all the same.
    if (!applied && applied.error().kind != korvel_persistence::BackendError::Kind::Serialization) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  co_return BackendResult<void>{};
}

// What one candidate yields: its ready task; or, for a due delay or a signal wait that may be
// settled (`by_event`: read for an event of its own signal), the next task of the instance moved
// on, offered at once (the claim then decides); or nothing.
asio::awaitable<BackendResult<std::optional<AvailableTask>>> examine(const PostgresBackend& store,
                                                                     Connection& connection,
                                                                     bool by_event,
                                                                     const WorkflowSnapshot& seen,
                                                                     Instant now) {
  using Offer = std::optional<AvailableTask>;
  using korvel_core::ParkedDue;
  if (auto task = korvel_core::ready_task(seen, now)) co_return Offer(std::move(*task));

  const auto* wait = korvel_core::parked_at<ExecutionPosition::AtSignal>(seen);
  const ParkedDue due = korvel_core::parked_due(seen, now, wait != nullptr && by_event);
  if (due == ParkedDue::NotDue) co_return Offer();

  const std::string& id = seen.instance_id;
  BackendResult<std::optional<WorkflowSnapshot>> moved;
  if (due == ParkedDue::DelayOver) {
    const std::string delay_id = korvel_core::parked_at<ExecutionPosition::AtDelay>(seen)->delay_id;
    moved = co_await in_transaction(connection, [&](Transaction& transaction) {
      return wake_locked_delay(store, transaction, id, delay_id, now);
    });
  } else {
    moved = co_await in_transaction(connection, [&](Transaction& transaction) {
      return settle_locked_wait(store, transaction, id, wait->signal_id, wait->signal_name, now);
    });
  }
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (!*moved) co_return Offer();
  const auto* in_progress =
      std::get_if<korvel_core::WorkflowSnapshotState::InProgress>(&(*moved)->state.kind);
  if (in_progress == nullptr) co_return Offer();  // nothing followed the wait: completed
  const auto* at = std::get_if<ExecutionPosition::AtTask>(&in_progress->position.kind);
  if (at == nullptr) co_return Offer();
  co_return korvel_core::build_available_task(**moved, at->task_id);
}

// An instant as a timestamptz column holds it: whole microseconds.
Instant in_column(Instant t) { return Instant{t.secs, t.nanos / kColumnNanos * kColumnNanos}; }

// Whether the columns that the poll selects by, read with a candidate, tell what its snapshot does
// (`derived`). A row saved before those columns existed was made due at once, whatever it waits
// for; one that a process without them saved holds what an earlier write left there.
BackendResult<bool> ready_columns_hold(const Row& row,
                                       const snapshot_store::DerivedColumns& derived) {
  auto ready_at = row.get<std::optional<Instant>>("ready_at");
  if (!ready_at) return failure(ready_at.error());
  auto awaited = row.get<std::optional<std::string>>("awaited_signal");
  if (!awaited) return failure(awaited.error());
  auto offered = row.get<std::optional<std::string>>("offered_task_id");
  if (!offered) return failure(offered.error());
  const bool ready_holds =
      derived.ready_now ? ready_at->has_value()
                        : (derived.ready_at ? *ready_at == in_column(*derived.ready_at)
                                            : !ready_at->has_value());
  return ready_holds && *awaited == derived.awaited_signal && *offered == derived.offered_task_id;
}

// Writes the columns that the poll selects by to the candidate's row as `seen` gives them, unless
// the row was written since it was read.
asio::awaitable<BackendResult<void>> write_ready_columns(Connection& connection, const Row& row,
                                                         const WorkflowSnapshot& seen) {
  auto version = row.get<std::string>("row_version");
  if (!version) co_return failure(version.error());
  Query update(detail::kReadyColumnsUpdate);
  update.bind_text(seen.instance_id);
  snapshot_store::bind_ready_columns(update, snapshot_store::derive_columns(seen));
  update.bind_text(*version);
  if (auto done = co_await connection.execute(update); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

// The row of `left`'s instance locked and read again; while its snapshot still shows what the
// mark remembers, the update that leaves it out of the polls is queued (true).
asio::awaitable<BackendResult<bool>> mark_left(const PostgresBackend& store,
                                               Transaction& transaction,
                                               const korvel_persistence::LeftInstance& left) {
  auto locked = co_await snapshot_store::lock_instance_row(transaction, left.instance_id);
  if (!locked) co_return failure(locked.error());
  if (!*locked) co_return false;
  // A row that no longer decodes shows nothing the mark remembers.
  auto stored = snapshot_store::decode_data(store, **locked);
  if (!stored || korvel_persistence::left_mark(*stored) != left) co_return false;
  Query update(detail::kLeftUpdate);
  update.bind_text(left.instance_id);
  transaction.queue(std::move(update));
  co_return true;
}

}  // namespace

asio::awaitable<BackendResult<std::optional<TaskClaim>>> PostgresBackend::claim_task(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    std::optional<SignedDuration> ttl) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Worker, worker_id}})) {
    co_return *refused;
  }
  // The expiry comes from this process's clock, by the rule every store shares; one outside the
  // time range means no expiry.
  std::optional<Instant> expires_at;
  if (ttl) expires_at = TaskClaim::expiry_after(korvel_core::now(), *ttl, kColumnNanos);
  Query claim = for_claim(detail::kClaim, instance_id, task_id);
  claim.bind_text(worker_id).bind_optional_timestamptz(expires_at);
  auto found = co_await pool_->fetch_optional(claim);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::optional<TaskClaim>();  // a live claim exists

  const Row& row = **found;
  TaskClaim granted;
  auto id = row.get<std::string>("instance_id");
  auto task = row.get<std::string>("task_id");
  auto worker = row.get<std::string>("worker_id");
  auto claimed = row.get<std::int64_t>("claimed_epoch");
  auto expires = row.get<std::optional<Instant>>("expires_at");
  if (!id) co_return failure(id.error());
  if (!task) co_return failure(task.error());
  if (!worker) co_return failure(worker.error());
  if (!claimed) co_return failure(claimed.error());
  if (!expires) co_return failure(expires.error());
  granted.instance_id = std::move(*id);
  granted.task_id = std::move(*task);
  granted.worker_id = std::move(*worker);
  granted.claimed_at = static_cast<std::uint64_t>(*claimed);
  granted.expires_at = *expires;
  co_return std::optional<TaskClaim>(std::move(granted));
}

asio::awaitable<BackendResult<void>> PostgresBackend::extend_task_claim(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    SignedDuration additional) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Worker, worker_id}})) {
    co_return *refused;
  }
  auto own = co_await read_own_claim(*pool_, detail::kClaimRead, instance_id, task_id, worker_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto stored = own->get<std::optional<Instant>>("expires_at");
  if (!stored) co_return failure(stored.error());
  if (!*stored) co_return BackendResult<void>{};  // a claim without expiry keeps none

  // Counted from the stored expiry, not from now: an expired claim extended by less than the
  // time since its expiry stays expired.
  auto extended = TaskClaim::expiry_after(**stored, additional, kColumnNanos);
  if (!extended) {
    co_return std::unexpected(
        BackendError::backend(korvel_persistence::backend::kTimeOverflowText));
  }
  Query update(detail::kClaimExtend);
  update.bind_timestamptz(*extended)
      .bind_text(instance_id)
      .bind_text(task_id)
      .bind_text(worker_id);
  if (auto done = co_await pool_->execute(update); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> PostgresBackend::release_task_claim(
    const std::string& instance_id, const std::string& task_id,
    const std::string& worker_id) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Worker, worker_id}})) {
    co_return *refused;
  }
  auto own =
      co_await read_own_claim(*pool_, detail::kClaimOwnerRead, instance_id, task_id, worker_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  Query remove = for_claim(detail::kClaimDelete, instance_id, task_id);
  remove.bind_text(worker_id);
  if (auto done = co_await pool_->execute(remove); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<bool>> PostgresBackend::change_walk_claim(
    const std::string& instance_id, korvel_persistence::WalkClaim& claim,
    const korvel_persistence::WhereLeft* condition) const {
  claim.taken = false;
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  const bool conditional = condition != nullptr && task_claim_store::takes(claim);
  if (conditional && !snapshot_store::tested_by_columns(*condition)) {
    co_return co_await change_walk_claim_where_read(instance_id, claim, *condition);
  }
  const std::vector<Query> statements = task_claim_store::walk_claim_statements(
      instance_id, claim, /*after_write=*/false, conditional ? condition : nullptr);
  if (statements.empty()) co_return true;
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  // One flight, one implicit transaction: the release and the claim commit together.
  auto rows = co_await (*connection)->fetch_optional_each(statements);
  if (!rows) co_return failure(rows.error());
  if (!task_claim_store::takes(claim)) co_return true;
  const std::optional<Row>& last = rows->empty() ? std::nullopt : rows->back();
  if (!conditional) {
    claim.taken = last.has_value();
    co_return true;
  }
  // The conditional claim always sends back its one row: whether the instance stood where the
  // walk left it, and whether the claim was granted.
  auto outcome = task_claim_store::conditional_claim_outcome(last);
  if (!outcome) co_return failure(outcome.error());
  claim.taken = outcome->taken;
  co_return outcome->standing;
}

asio::awaitable<BackendResult<bool>> PostgresBackend::change_walk_claim_where_read(
    const std::string& instance_id, korvel_persistence::WalkClaim& claim,
    const korvel_persistence::WhereLeft& condition) const {
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  Transaction transaction = Transaction::begin(**connection);
  // The row stays locked until the claim commits: no save of the instance lands between.
  auto stored = co_await snapshot_store::lock_stored_snapshot(*this, transaction, instance_id);
  if (!stored && stored.error().kind != BackendError::Kind::NotFound) {
    co_return co_await snapshot_store::finish(
        transaction, BackendResult<bool>(std::unexpected(std::move(stored.error()))));
  }
  const bool met = stored && korvel_persistence::backend::meets(*stored, condition);
  korvel_persistence::WalkClaim change{claim.holder, claim.ttl, claim.release,
                                       met ? claim.take : std::nullopt};
  std::vector<Query> statements =
      task_claim_store::walk_claim_statements(instance_id, change, /*after_write=*/false);
  for (Query& statement : statements) transaction.queue(std::move(statement));
  auto committed = co_await transaction.commit_then_fetch_each({});
  if (!committed) co_return failure(committed.error());
  claim.taken = met && !committed->before.empty() && committed->before.back().has_value();
  co_return met;
}

asio::awaitable<BackendResult<void>> PostgresBackend::leave_instance(
    const korvel_persistence::LeftInstance& left) const {
  if (auto refused = nul_refusal({{IdKind::Instance, left.instance_id}})) co_return *refused;
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  Transaction transaction = Transaction::begin(**connection);
  auto marked = co_await mark_left(*this, transaction, left);
  const bool commit = marked && *marked;
  auto ended = co_await snapshot_store::finish(transaction, std::move(marked), commit);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::vector<AvailableTask>>> PostgresBackend::find_available_tasks(
    const std::string& worker_id, std::size_t limit,
    const korvel_persistence::TaskFilter& filter) const {
  // The worker id is sent nowhere; one that no claim could hold is refused all the same, before
  // the poll changes anything (a woken delay, an applied request) for a worker that cannot claim.
  if (auto refused = nul_refusal({{IdKind::Worker, worker_id}})) co_return *refused;
  // One connection serves the whole poll; each statement runs on its own, and each wake of a
  // delay or settling of a signal wait in a transaction of its own (as each applied request).
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  const Query purge(detail::kExpiredClaimsDelete);
  if (auto done = co_await (*connection)->execute(purge); !done) co_return failure(done.error());
  const std::optional<std::string> served = filter_parameter(filter.definition_hashes);
  auto applied = co_await apply_idle_requests(*this, **connection, served);
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  const Instant now = korvel_core::now();
  std::vector<AvailableTask> tasks;
  // A row saved during the poll (a woken delay or settled wait included) may come again in a
  // later page; each instance is examined once.
  std::unordered_set<std::string> examined;
  std::optional<Instant> after_due_at;
  std::string after_instance_id;
  std::size_t page_rows = std::min(limit, kCandidatePageRows);
  while (tasks.size() < limit) {
    Query read(after_due_at ? detail::next_candidates_read() : detail::first_candidates_read());
    read.bind_int8(static_cast<std::int64_t>(page_rows));
    if (after_due_at) read.bind_timestamptz(*after_due_at).bind_text(after_instance_id);
    read.bind_optional_text(served);
    auto rows = co_await (*connection)->fetch_all(read);
    if (!rows) co_return failure(rows.error());

    for (const Row& row : *rows) {
      // The instance is who the snapshot says it is; the row's id only orders the pages. A row
      // that cannot be decoded is passed over: one broken instance must not stop every worker.
      auto snapshot = snapshot_store::decode_data(*this, row);
      if (!snapshot) continue;
      if (!examined.insert(snapshot->instance_id).second) continue;
      auto holds = ready_columns_hold(row, snapshot_store::derive_columns(*snapshot));
      if (!holds) co_return std::unexpected(std::move(holds.error()));
      if (!*holds) {
        auto written = co_await write_ready_columns(**connection, row, *snapshot);
        if (!written) co_return std::unexpected(std::move(written.error()));
      }
      auto by_event = row.get<bool>("by_event");
      if (!by_event) co_return failure(by_event.error());
      auto offer = co_await examine(*this, **connection, *by_event, *snapshot, now);
      if (!offer) co_return std::unexpected(std::move(offer.error()));
      if (*offer) tasks.push_back(std::move(**offer));
      if (tasks.size() >= limit) break;
    }
    if (tasks.size() >= limit || rows->size() < page_rows) break;

    const Row& last = rows->back();
    auto due_at = last.get<Instant>("due_at");
    if (!due_at) co_return failure(due_at.error());
    auto instance_id = last.get<std::string>("instance_id");
    if (!instance_id) co_return failure(instance_id.error());
    after_due_at = *due_at;
    after_instance_id = std::move(*instance_id);
    page_rows = kCandidatePageRows;
  }
  co_return tasks;
}

}  // namespace korvel_postgres::backend
