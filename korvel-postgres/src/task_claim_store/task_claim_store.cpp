// The task claim store: claims on tasks, and the poll for tasks that are ready to run, which also
// moves on the parked instances whose delay is over or whose signal wait may be settled.
//
// Two clocks meet here. The statements compare claims with the server's now(); the process clock
// gives a new claim's expiry and decides whether a delay or a retry is due.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "korvel/core/json_text.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/postgres/backend.hpp"
#include "signal_store/event_take.hpp"
#include "signal_store/request_check.hpp"
#include "snapshot_store/snapshot_rows.hpp"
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

namespace {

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

// The served definitions ($4, $1 below) are a JSON array of definition hashes, NULL for every
// definition.
//
// The instances in progress of the served definitions ($4) without a pending request and without
// a live claim on their current task, least recently saved first, read a page at a time: $1 rows
// at most, after the row ($2 updated_at, $3 instance_id) that ended the previous page ($2 NULL for
// the first page). The instance id breaks ties of updated_at, so a page boundary never skips or
// repeats a row. An instance at a join (left there by a durable walk) is offered under the join's
// id, which no column holds: any live claim keeps it out. Nothing else of such an instance is
// claimed (a worker that runs a fork goes on to its join in memory), so a live claim on it is a
// claim on the join, or a stale one that delays the join only until it is released or lapses.
//
// A signal wait is a candidate only once it may be settled: its timeout (delay_wake_at) has come
// by the process clock ($5), or an event is buffered for its instance. Every other wait is left
// out by the index on the events, so waits that wait cost a poll nothing. Of a wait that is read,
// `buffered` names the signals with buffered events, a JSON array, from which the poll tells
// whether one is the wait's own (the snapshot alone names the wait's signal).
constexpr const char* kCandidates =
    R"(SELECT s.instance_id, s.data, s.updated_at,
                    CASE WHEN s.position_kind = 'AtSignal' THEN
                        (SELECT json_agg(DISTINCT e.signal_name)::text
                         FROM korvel_workflow_events e WHERE e.instance_id = s.instance_id)
                    END AS buffered
             FROM korvel_workflow_snapshots s
             WHERE s.status = 'InProgress'
               AND ($4::text IS NULL OR s.definition_hash IN (
                   SELECT jsonb_array_elements_text($4::jsonb)))
               AND NOT EXISTS (
                   SELECT 1 FROM korvel_task_claims c
                   WHERE c.instance_id = s.instance_id
                     AND (c.task_id = s.current_task_id OR s.position_kind = 'AtJoin')
                     AND (c.expires_at IS NULL OR c.expires_at > now())
               )
               AND NOT EXISTS (
                   SELECT 1 FROM korvel_workflow_signals sig
                   WHERE sig.instance_id = s.instance_id
               )
               AND (s.position_kind IS DISTINCT FROM 'AtSignal'
                    OR s.delay_wake_at <= $5::timestamptz
                    OR EXISTS (SELECT 1 FROM korvel_workflow_events e
                               WHERE e.instance_id = s.instance_id))
               AND ($2::timestamptz IS NULL
                    OR (s.updated_at, s.instance_id) > ($2::timestamptz, $3::text))
             ORDER BY s.updated_at ASC, s.instance_id ASC
             LIMIT $1::int8)";

// The instances in progress of the served definitions ($1) that have a pending request and no
// live claim on any of their tasks: nothing runs them, so nothing else would apply the request.
constexpr const char* kIdleWithRequest =
    R"(SELECT s.instance_id, s.data
             FROM korvel_workflow_snapshots s
             WHERE s.status = 'InProgress'
               AND ($1::text IS NULL OR s.definition_hash IN (
                   SELECT jsonb_array_elements_text($1::jsonb)))
               AND EXISTS (
                   SELECT 1 FROM korvel_workflow_signals sig
                   WHERE sig.instance_id = s.instance_id
               )
               AND NOT EXISTS (
                   SELECT 1 FROM korvel_task_claims c
                   WHERE c.instance_id = s.instance_id
                     AND (c.expires_at IS NULL OR c.expires_at > now())
               ))";

constexpr const char* kAnyRequest =
    R"(SELECT 1 AS pending FROM korvel_workflow_signals WHERE instance_id = $1 LIMIT 1)";

// Rows per candidate read after the first, which reads no more than the limit asks for, plus one
// row for each instance that the filter may pass over (one row for a worker's poll whose first
// candidate is ready and that left nothing). Bounds the memory and the time of one read
// however many instances are parked.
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

  Query request(kAnyRequest);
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
  Query read(kIdleWithRequest);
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

// Whether `buffered`, the candidate read's JSON array of the signals with buffered events of an
// instance, names `signal_name`. A text that is not such an array names nothing.
bool names_signal(std::string_view buffered, std::string_view signal_name) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < buffered.size() && korvel_core::is_json_whitespace(buffered[pos])) ++pos;
  };
  skip_space();
  if (pos >= buffered.size() || buffered[pos] != '[') return false;
  ++pos;
  for (;;) {
    skip_space();
    if (pos >= buffered.size() || buffered[pos] != '"') return false;
    ++pos;
    std::string name;
    if (!korvel_core::read_json_string_body(buffered, pos, name,
                                            korvel_core::JsonStringForm::kText)) {
      return false;
    }
    if (name == signal_name) return true;
    skip_space();
    if (pos >= buffered.size() || buffered[pos] != ',') return false;
    ++pos;
  }
}

// What one candidate yields: its ready task; or, for a due delay or a signal wait that may be
// settled (`row` tells whether an event of its signal is buffered), the next task of the instance
// moved on, offered at once (the claim then decides); or nothing.
asio::awaitable<BackendResult<std::optional<AvailableTask>>> examine(const PostgresBackend& store,
                                                                     Connection& connection,
                                                                     const Row& row,
                                                                     const WorkflowSnapshot& seen,
                                                                     Instant now) {
  using Offer = std::optional<AvailableTask>;
  using korvel_core::ParkedDue;
  if (auto task = korvel_core::ready_task(seen, now)) co_return Offer(std::move(*task));

  const auto* wait = korvel_core::parked_at<ExecutionPosition::AtSignal>(seen);
  bool event_buffered = false;
  if (wait != nullptr) {
    auto buffered = row.get<std::optional<std::string>>("buffered");
    if (!buffered) co_return failure(buffered.error());
    event_buffered = *buffered && names_signal(**buffered, wait->signal_name);
  }
  const ParkedDue due = korvel_core::parked_due(seen, now, event_buffered);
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

}  // namespace

asio::awaitable<BackendResult<std::optional<TaskClaim>>> PostgresBackend::claim_task(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    std::optional<SignedDuration> ttl) const {
  // The expiry comes from this process's clock, by the rule every store shares; one outside the
  // time range means no expiry.
  std::optional<Instant> expires_at;
  if (ttl) expires_at = TaskClaim::expiry_after(korvel_core::now(), *ttl, kColumnNanos);
  Query claim = for_claim(kClaim, instance_id, task_id);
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
  auto own = co_await read_own_claim(*pool_, kClaimRead, instance_id, task_id, worker_id);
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
  Query update(kClaimExtend);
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
  auto own = co_await read_own_claim(*pool_, kClaimOwnerRead, instance_id, task_id, worker_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  Query remove = for_claim(kClaimDelete, instance_id, task_id);
  remove.bind_text(worker_id);
  if (auto done = co_await pool_->execute(remove); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> PostgresBackend::change_walk_claim(
    const std::string& instance_id, korvel_persistence::WalkClaim& claim) const {
  claim.taken = false;
  const std::vector<Query> statements =
      task_claim_store::walk_claim_statements(instance_id, claim, /*after_write=*/false);
  if (statements.empty()) co_return BackendResult<void>{};
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  // One flight, one implicit transaction: the release and the claim commit together.
  auto rows = co_await (*connection)->fetch_optional_each(statements);
  if (!rows) co_return failure(rows.error());
  claim.taken = task_claim_store::takes(claim) && !rows->empty() && rows->back().has_value();
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::vector<AvailableTask>>> PostgresBackend::find_available_tasks(
    const std::string& /*worker_id*/, std::size_t limit,
    const korvel_persistence::TaskFilter& filter) const {
  // One connection serves the whole poll; each statement runs on its own, and each wake of a
  // delay or settling of a signal wait in a transaction of its own (as each applied request).
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  const Query purge(kExpiredClaimsDelete);
  if (auto done = co_await (*connection)->execute(purge); !done) co_return failure(done.error());
  const std::optional<std::string> served = filter_parameter(filter.definition_hashes);
  auto applied = co_await apply_idle_requests(*this, **connection, served);
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  const Instant now = korvel_core::now();
  std::vector<AvailableTask> tasks;
  // A row saved during the poll (a woken delay or settled wait included) comes again in a later
  // page; each instance is examined once.
  std::unordered_set<std::string> examined;
  std::optional<Instant> after_updated_at;
  std::string after_instance_id;
  // The first read takes one row more for each instance that the filter may pass over, so that
  // the instances the worker left do not make it read a page more.
  const std::size_t left = std::min(filter.left.size(), kCandidatePageRows);
  std::size_t page_rows = std::min(limit, kCandidatePageRows - left) + left;
  while (tasks.size() < limit) {
    Query read(kCandidates);
    read.bind_int8(static_cast<std::int64_t>(page_rows))
        .bind_optional_timestamptz(after_updated_at)
        .bind_text(after_instance_id)
        .bind_optional_text(served)
        .bind_timestamptz(now);
    auto rows = co_await (*connection)->fetch_all(read);
    if (!rows) co_return failure(rows.error());

    for (const Row& row : *rows) {
      // The instance is who the snapshot says it is; the row's id only orders the pages. A row
      // that cannot be decoded is passed over: one broken instance must not stop every worker.
      auto snapshot = snapshot_store::decode_data(*this, row);
      if (!snapshot) continue;
      if (!examined.insert(snapshot->instance_id).second || filter.passes_over(*snapshot)) continue;
      auto offer = co_await examine(*this, **connection, row, *snapshot, now);
      if (!offer) co_return std::unexpected(std::move(offer.error()));
      if (*offer) tasks.push_back(std::move(**offer));
      if (tasks.size() >= limit) break;
    }
    if (tasks.size() >= limit || rows->size() < page_rows) break;

    const Row& last = rows->back();
    auto updated_at = last.get<Instant>("updated_at");
    if (!updated_at) co_return failure(updated_at.error());
    auto instance_id = last.get<std::string>("instance_id");
    if (!instance_id) co_return failure(instance_id.error());
    after_updated_at = *updated_at;
    after_instance_id = std::move(*instance_id);
    page_rows = kCandidatePageRows;
  }
  co_return tasks;
}

}  // namespace korvel_postgres::backend
