// The signal store: pending pause and cancel requests, buffered signal events, and the
// one-transaction forms of applying a request and of unpausing.
//
// Lock order: the compound forms (unpause among them, with the pause request) lock the request
// row before the instance row, and the take of an event (here and in the poll's settling of a
// signal wait) locks the event row before the instance row; the snapshot store and the poll's wake
// of a delay lock only the instance row. So two checks of one request run one after the other and
// the request is applied once.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/nul_refusal.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/postgres/backend.hpp"
#include "signal_store/event_take.hpp"
#include "signal_store/request_check.hpp"
#include "snapshot_store/snapshot_rows.hpp"

namespace korvel_postgres::backend {

using korvel_core::Bytes;
using korvel_core::Instant;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;
using snapshot_store::bind_optional_name;
using snapshot_store::failure;

namespace detail {

constexpr const char* kStatusRead =
    R"(SELECT status FROM korvel_workflow_snapshots WHERE instance_id = $1)";

constexpr const char* kRequestUpsert =
    R"(INSERT INTO korvel_workflow_signals (instance_id, kind, reason, requested_by)
             VALUES ($1, $2, $3, $4)
             ON CONFLICT (instance_id, kind) DO UPDATE SET
                reason = $3, requested_by = $4, created_at = now())";

// The time is read as timestamptz whatever the column's type. An operator may have made it a
// timestamp without time zone: the client reads only timestamptz as an instant, and the cast
// places such a value in the session's time zone, UTC, in which now() stored it. Then a change
// of the column's type does not change what the prepared read returns either.
constexpr const char* kRequestRead =
    R"(SELECT reason, requested_by, created_at::timestamptz AS created_at
             FROM korvel_workflow_signals
             WHERE instance_id = $1 AND kind = $2)";

constexpr const char* kRequestDelete =
    R"(DELETE FROM korvel_workflow_signals WHERE instance_id = $1 AND kind = $2)";

constexpr const char* kEventInsert =
    R"(INSERT INTO korvel_workflow_events (instance_id, signal_name, payload)
             VALUES ($1, $2, $3))";

constexpr const char* kEventTake =
    R"(DELETE FROM korvel_workflow_events
             WHERE id = (
                 SELECT id FROM korvel_workflow_events
                 WHERE instance_id = $1 AND signal_name = $2
                 ORDER BY id ASC
                 LIMIT 1
                 FOR UPDATE SKIP LOCKED
             )
             RETURNING payload)";

// The oldest event of a queue, locked until the transaction ends. A concurrent take of the same
// event waits for this one and then sees the next event, so the queue is served in order.
constexpr const char* kEventLock =
    R"(SELECT id, payload FROM korvel_workflow_events
             WHERE instance_id = $1 AND signal_name = $2
             ORDER BY id ASC
             LIMIT 1
             FOR UPDATE)";

constexpr const char* kEventDelete =
    R"(DELETE FROM korvel_workflow_events WHERE id = $1)";

// Guards (Query::guarded_by) of the deletes of a request and of an event: each fails with a
// division by zero while the row is still there, so a delete the server skips rolls back its
// whole transaction (the write that used the row included) within its flight.
constexpr const char* kRequestGone =
    R"(SELECT 1 / (NOT EXISTS (SELECT 1 FROM korvel_workflow_signals
                               WHERE instance_id = $1::text AND kind = $2::text))::int AS gone)";
constexpr const char* kEventGone =
    R"(SELECT 1 / (NOT EXISTS (SELECT 1 FROM korvel_workflow_events
                               WHERE id = $1::int8))::int AS gone)";

constexpr const char* kRequestLock =
    R"(SELECT reason, requested_by
             FROM korvel_workflow_signals
             WHERE instance_id = $1 AND kind = $2
             FOR UPDATE)";

constexpr const char* kPauseUpdate =
    R"(UPDATE korvel_workflow_snapshots
             SET data = $1, status = $2, current_task_id = $3,
                 completed_task_count = $4, position_kind = $5,
                 delay_wake_at = $6, updated_at = now(),
                 ready_at = CASE WHEN $9 THEN now() ELSE $8 END,
                 awaited_signal = $10, offered_task_id = $11
             WHERE instance_id = $7)";

constexpr const char* kCancelUpdate =
    R"(UPDATE korvel_workflow_snapshots
             SET data = $1, status = $2, error = $3,
                 position_kind = $4, delay_wake_at = $5,
                 completed_at = now(), updated_at = now(),
                 ready_at = CASE WHEN $8 THEN now() ELSE $7 END,
                 awaited_signal = $9, offered_task_id = $10
             WHERE instance_id = $6)";

constexpr const char* kTaskCancel =
    R"(UPDATE korvel_workflow_tasks SET status = 'cancelled', completed_at = now()
             WHERE instance_id = $1 AND status = 'active')";

}  // namespace detail

namespace {

// A statement whose parameters are the instance id and a request kind.
Query for_request(const char* sql, const std::string& instance_id, SignalKind kind) {
  Query query(sql);
  query.bind_text(instance_id).bind_text(korvel_core::signal_kind_name(kind));
  return query;
}

// Rewrites the instance row of a snapshot that was paused or unpaused; the task rows and the
// history are left alone. Queued in `transaction`.
void write_pause_update(Transaction& transaction, const std::string& instance_id,
                        const snapshot_store::SnapshotRow& row) {
  Query update(detail::kPauseUpdate);
  update.must_write()
      .guarded_by(snapshot_store::instance_written(instance_id))
      .bind_bytea(row.data)
      .bind_text(row.columns.status)
      .bind_optional_text(row.columns.current_task_id)
      .bind_int4(row.columns.completed_task_count);
  bind_optional_name(update, row.columns.position_kind)
      .bind_optional_timestamptz(row.columns.delay_wake_at)
      .bind_text(instance_id);
  snapshot_store::bind_ready_columns(update, row.columns);
  transaction.queue(std::move(update));
}

// Rewrites the instance row of a snapshot that was cancelled, keeping its current task id and
// count, and closes its active task rows as cancelled (their error text stays). Queued in
// `transaction`.
void write_cancel_update(Transaction& transaction, const std::string& instance_id,
                         const snapshot_store::SnapshotRow& row) {
  Query update(detail::kCancelUpdate);
  update.must_write()
      .guarded_by(snapshot_store::instance_written(instance_id))
      .bind_bytea(row.data)
      .bind_text(row.columns.status)
      .bind_optional_text(row.columns.error);
  bind_optional_name(update, row.columns.position_kind)
      .bind_optional_timestamptz(row.columns.delay_wake_at)
      .bind_text(instance_id);
  snapshot_store::bind_ready_columns(update, row.columns);
  transaction.queue(std::move(update));

  Query tasks(detail::kTaskCancel);
  tasks.bind_text(instance_id);
  transaction.queue(std::move(tasks));
}

// The steps of check_and_pause / check_and_cancel inside their transaction: true when the
// request was applied (commit), false when there was none or the instance is not in progress
// (roll back; the request stays pending). An instance that the store refuses to hold with the
// request applied (too large to store: a long reason beside large results) would be refused at
// every check, and every poll would meet it: it ends Failed with the refusal's text instead, the
// request removed (commit), and the refusal is kept in `refused`.
asio::awaitable<BackendResult<bool>> apply_pending_request(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    SignalKind kind, std::optional<std::string> interrupted_at_task,
    std::optional<BackendError>& refused) {
  const Query lock = for_request(detail::kRequestLock, instance_id, kind);
  auto pending = co_await transaction.fetch_optional(lock);
  if (!pending) co_return failure(pending.error());
  if (!*pending) co_return false;
  auto reason = (*pending)->get<std::optional<std::string>>("reason");
  if (!reason) co_return failure(reason.error());
  auto requested_by = (*pending)->get<std::optional<std::string>>("requested_by");
  if (!requested_by) co_return failure(requested_by.error());
  const SignalRequest request{std::move(*reason), std::move(*requested_by), korvel_core::now()};

  // A request whose instance row is missing is the client's row-not-found.
  auto locked = co_await snapshot_store::lock_existing_instance_row(transaction, instance_id);
  if (!locked) co_return failure(locked.error());
  auto snapshot = snapshot_store::decode_data(store, *locked);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  const bool applied =
      kind == SignalKind::Cancel
          ? korvel_core::apply_cancel_request(*snapshot, request, std::move(interrupted_at_task))
          : korvel_core::apply_pause_request(*snapshot, request);
  if (!applied) co_return false;

  auto row = snapshot_store::to_row_or_failed(store, *snapshot, &refused);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (refused) {
    snapshot_store::write_snapshot_rows(transaction, instance_id, snapshot->definition_hash, *row);
  } else if (kind == SignalKind::Cancel) {
    write_cancel_update(transaction, instance_id, *row);
  } else {
    write_pause_update(transaction, instance_id, *row);
  }
  // The request is locked: it is there, and it must be gone.
  Query remove = for_request(detail::kRequestDelete, instance_id, kind);
  remove.must_write().guarded_by(for_request(detail::kRequestGone, instance_id, kind));
  transaction.queue(std::move(remove));
  co_return true;
}

// A request that a read outside any transaction has seen, locked and read again and applied in a
// transaction of its own: one that another check applied meanwhile is not applied twice. A request
// refused as too large to apply answers the refusal once its instance is stored Failed.
asio::awaitable<BackendResult<bool>> apply_seen_request(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id,
    SignalKind kind, std::optional<std::string> interrupted_at_task) {
  Transaction transaction = Transaction::begin(connection);
  std::optional<BackendError> refused;
  auto applied = co_await apply_pending_request(store, transaction, instance_id, kind,
                                                std::move(interrupted_at_task), refused);
  const bool commit = applied && *applied;
  auto ended = co_await snapshot_store::finish(transaction, std::move(applied), commit);
  if (ended && refused) co_return std::unexpected(std::move(*refused));
  co_return ended;
}

// check_and_cancel (kind Cancel) or check_and_pause (kind Pause) on a connection of the pool.
asio::awaitable<BackendResult<bool>> check_request(const PostgresBackend& store, Pool& pool,
                                                   const std::string& instance_id, SignalKind kind,
                                                   std::optional<std::string> interrupted_at_task) {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  auto connection = co_await pool.acquire();
  if (!connection) co_return failure(connection.error());
  // Nearly every check finds no request: one read outside a transaction answers that case in one
  // round trip instead of three. A request stored after the read waits for the next check, as it
  // would for a transaction begun at the moment of the read.
  const Query probe = for_request(detail::kRequestRead, instance_id, kind);
  auto seen = co_await (**connection).fetch_optional(probe);
  if (!seen) co_return failure(seen.error());
  if (!*seen) co_return false;
  co_return co_await apply_seen_request(store, **connection, instance_id, kind,
                                        std::move(interrupted_at_task));
}

// The steps of unpause inside its transaction: a paused instance is unpaused, and a pending pause
// request is withdrawn, whether the instance is paused or in progress. The pause request's row is
// locked before the instance row, in the order of the checks, so a check that would apply the
// request waits for this transaction and then finds the request gone. The writes travel together
// at the commit.
asio::awaitable<BackendResult<WorkflowSnapshot>> lift_stored_pause(const PostgresBackend& store,
                                                                   Transaction& transaction,
                                                                   const std::string& instance_id) {
  const Query lock = for_request(detail::kRequestLock, instance_id, SignalKind::Pause);
  auto pending = co_await transaction.fetch_optional(lock);
  if (!pending) co_return failure(pending.error());
  auto snapshot = co_await snapshot_store::lock_stored_snapshot(store, transaction, instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  const bool withdrawn = korvel_core::withdraws_pause_request(*snapshot, pending->has_value());
  const bool lifted = korvel_core::lift_pause(*snapshot);
  if (!lifted && !withdrawn) {
    co_return std::unexpected(BackendError::cannot_pause(
        korvel_persistence::backend::not_paused_text(snapshot->state)));
  }
  if (lifted) {
    auto row = snapshot_store::to_row(store, *snapshot);
    if (!row) co_return std::unexpected(std::move(row.error()));
    write_pause_update(transaction, instance_id, *row);
  }
  if (withdrawn) {
    // The request is locked: it is there, and it must be gone.
    Query remove = for_request(detail::kRequestDelete, instance_id, SignalKind::Pause);
    remove.must_write().guarded_by(
        for_request(detail::kRequestGone, instance_id, SignalKind::Pause));
    transaction.queue(std::move(remove));
  }
  co_return std::move(*snapshot);
}

// The write that records a taken event's use in the transaction: the statements of save_snapshot
// or save_task_result. False when the condition is not met, which is known before the event is
// deleted.
asio::awaitable<BackendResult<bool>> write_event_use(const PostgresBackend& store,
                                                     Transaction& transaction,
                                                     const std::string& instance_id,
                                                     const korvel_persistence::EventUse& use,
                                                     const Bytes& payload) {
  using korvel_persistence::EventUse;
  if (const auto* result = std::get_if<EventUse::SaveTaskResult>(&use.write)) {
    co_return co_await snapshot_store::record_task_result(store, transaction, instance_id,
                                                          result->task_id, payload,
                                                          use.condition());
  }
  const WorkflowSnapshot snapshot = std::get<EventUse::SaveSnapshot>(use.write).build(payload);
  auto row = snapshot_store::to_row(store, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto queued = co_await snapshot_store::queue_save(store, transaction, snapshot, *row,
                                                    use.condition(), false);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return *queued == snapshot_store::QueuedSave::Written;
}

// The steps of take_event inside its transaction: the oldest event locked and read, its use
// written, then the event deleted. None when there is no event or the condition is not met (roll
// back: nothing was changed).
asio::awaitable<BackendResult<std::optional<Bytes>>> take_and_record(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& signal_name, const korvel_persistence::EventUse& use) {
  auto oldest = co_await lock_oldest_event(transaction, instance_id, signal_name);
  if (!oldest) co_return std::unexpected(std::move(oldest.error()));
  if (!*oldest) co_return std::optional<Bytes>();

  auto written =
      co_await write_event_use(store, transaction, instance_id, use, (*oldest)->payload);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return std::optional<Bytes>();

  queue_event_delete(transaction, (*oldest)->id);
  co_return std::optional<Bytes>(std::move((*oldest)->payload));
}

// The column of the request probe that tells whether a request of `kind` is pending, in lower
// case as the server names it.
std::string pending_column(SignalKind kind) {
  std::string column(korvel_core::signal_kind_name(kind));
  for (char& c : column) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return column + "_pending";
}

// Whether a request of each kind is pending, in one statement: a column per kind (pending_column,
// in the order of requests, whose kind names are $2, ...), of one row. The walk reads it after
// nearly every save and nearly always finds none; what it finds is locked and read again when it
// is applied.
std::string request_probe_text() {
  std::string text = "SELECT ";
  int placeholder = 2;
  for (const SignalKind kind : korvel_core::kRequestOrder) {
    if (placeholder > 2) text += ",\n             ";
    text += "EXISTS (SELECT 1 FROM korvel_workflow_signals WHERE instance_id = $1::text";
    text += " AND kind = $" + std::to_string(placeholder++) + "::text) AS " + pending_column(kind);
  }
  return text;
}

}  // namespace

const std::string& detail::pending_requests_read() {
  static const std::string text = request_probe_text();
  return text;
}

namespace {

// The read of both request kinds (request_probe_text), as the reads that travel after a save.
std::vector<Query> request_probes(const std::string& instance_id) {
  Query probe(detail::pending_requests_read());
  probe.bind_text(instance_id);
  for (const SignalKind kind : korvel_core::kRequestOrder) {
    probe.bind_text(korvel_core::signal_kind_name(kind));
  }
  std::vector<Query> probes;
  probes.push_back(std::move(probe));
  return probes;
}

// What the probe saw (the one row of request_probes), applied in the order of requests (a cancel
// first) until one is.
asio::awaitable<korvel_persistence::RequestCheck> apply_seen_requests(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id,
    const std::vector<std::optional<Row>>& seen, std::optional<std::string> interrupted_at_task) {
  using Applied = std::optional<SignalKind>;
  if (seen.empty() || !seen.front()) {
    co_return failure(PgError::protocol("the read of pending requests sent back no row"));
  }
  for (const SignalKind kind : korvel_core::kRequestOrder) {
    auto pending = seen.front()->get<bool>(pending_column(kind));
    if (!pending) co_return failure(pending.error());
    if (!*pending) continue;
    std::optional<std::string> interrupted;
    if (kind == SignalKind::Cancel) interrupted = interrupted_at_task;
    auto applied =
        co_await apply_seen_request(store, connection, instance_id, kind, std::move(interrupted));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied) co_return Applied(kind);
  }
  co_return Applied();
}

}  // namespace

asio::awaitable<BackendResult<std::optional<LockedEvent>>> lock_oldest_event(
    Transaction& transaction, const std::string& instance_id, const std::string& signal_name) {
  using Locked = std::optional<LockedEvent>;
  Query lock(detail::kEventLock);
  lock.bind_text(instance_id).bind_text(signal_name);
  auto oldest = co_await transaction.fetch_optional(lock);
  if (!oldest) co_return failure(oldest.error());
  if (!*oldest) co_return Locked();
  auto id = (*oldest)->get<std::int64_t>("id");
  if (!id) co_return failure(id.error());
  auto payload = (*oldest)->get<Bytes>("payload");
  if (!payload) co_return failure(payload.error());
  co_return Locked(LockedEvent{*id, std::move(*payload)});
}

void queue_event_delete(Transaction& transaction, std::int64_t event_id) {
  Query remove(detail::kEventDelete);
  Query gone(detail::kEventGone);
  gone.bind_int8(event_id);
  remove.must_write().guarded_by(std::move(gone)).bind_int8(event_id);
  transaction.queue(std::move(remove));
}

asio::awaitable<korvel_persistence::RequestCheck> check_requests(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task) {
  const std::vector<Query> probes = request_probes(instance_id);
  auto seen = co_await connection.fetch_optional_each(probes);
  if (!seen) co_return failure(seen.error());
  co_return co_await apply_seen_requests(store, connection, instance_id, *seen,
                                         std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<void>> PostgresBackend::store_signal(const std::string& instance_id,
                                                                   SignalKind kind,
                                                                   SignalRequest request) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  Query read(detail::kStatusRead);
  read.bind_text(instance_id);
  auto found = co_await pool_->fetch_optional(read);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::unexpected(BackendError::not_found(instance_id));
  auto status = (*found)->get<std::string>("status");
  if (!status) co_return failure(status.error());
  // A request for an instance that already took one of its kind is recorded too: it stays
  // pending until the instance is next in progress (a cancel request on a cancelled instance
  // cancels the next run under its id), or, for a pause request on a paused instance, until the
  // unpause withdraws it.
  if (korvel_core::accept_request(*status, kind) == korvel_core::RequestAcceptance::Refused) {
    co_return std::unexpected(korvel_persistence::backend::request_refused(kind, *status));
  }

  Query upsert = for_request(detail::kRequestUpsert, instance_id, kind);
  upsert.must_write().bind_optional_text(request.reason).bind_optional_text(request.requested_by);
  if (auto done = co_await pool_->execute(upsert); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::optional<SignalRequest>>> PostgresBackend::get_signal(
    const std::string& instance_id, SignalKind kind) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  const Query read = for_request(detail::kRequestRead, instance_id, kind);
  auto found = co_await pool_->fetch_optional(read);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::optional<SignalRequest>();
  auto reason = (*found)->get<std::optional<std::string>>("reason");
  if (!reason) co_return failure(reason.error());
  auto requested_by = (*found)->get<std::optional<std::string>>("requested_by");
  if (!requested_by) co_return failure(requested_by.error());
  // The request's own time is not stored: the time of its latest store stands for it.
  auto created_at = (*found)->get<Instant>("created_at");
  if (!created_at) co_return failure(created_at.error());
  co_return std::optional<SignalRequest>(
      SignalRequest{std::move(*reason), std::move(*requested_by), *created_at});
}

asio::awaitable<BackendResult<void>> PostgresBackend::clear_signal(const std::string& instance_id,
                                                                   SignalKind kind) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  const Query remove = for_request(detail::kRequestDelete, instance_id, kind);
  if (auto done = co_await pool_->execute(remove); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<void>> PostgresBackend::send_event(const std::string& instance_id,
                                                                 const std::string& signal_name,
                                                                 Bytes payload) const {
  if (auto refused =
          nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Signal, signal_name}})) {
    co_return *refused;
  }
  // The payload is measured in both rows that will hold it: its event row, and the snapshot row
  // that records its use, where each byte takes up to four. A payload that the smallest such
  // snapshot cannot hold would be refused by every take, so it is refused here instead.
  const std::size_t event_row = payload.size() + instance_id.size() + signal_name.size();
  const std::size_t snapshot_row =
      snapshot_store::smallest_row_holding(*this, instance_id, payload).value_or(0);
  auto fits =
      snapshot_store::fits_in_row(*this, "signal payload", std::max(event_row, snapshot_row));
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  Query insert(detail::kEventInsert);
  insert.must_write().bind_text(instance_id).bind_text(signal_name).bind_bytea(payload);
  if (auto done = co_await pool_->execute(insert); !done) co_return failure(done.error());
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::optional<Bytes>>> PostgresBackend::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  if (auto refused =
          nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Signal, signal_name}})) {
    co_return *refused;
  }
  Query take(detail::kEventTake);
  take.bind_text(instance_id).bind_text(signal_name);
  auto found = co_await pool_->fetch_optional(take);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::optional<Bytes>();
  auto payload = (*found)->get<Bytes>("payload");
  if (!payload) co_return failure(payload.error());
  co_return std::optional<Bytes>(std::move(*payload));
}

asio::awaitable<BackendResult<std::optional<Bytes>>> PostgresBackend::take_event(
    const std::string& instance_id, const std::string& signal_name,
    const korvel_persistence::EventUse& use) const {
  if (auto refused =
          nul_refusal({{IdKind::Instance, instance_id}, {IdKind::Signal, signal_name}})) {
    co_return *refused;
  }
  auto transaction = co_await Transaction::begin(*pool_);
  if (!transaction) co_return failure(transaction.error());
  auto taken = co_await take_and_record(*this, *transaction, instance_id, signal_name, use);
  const bool commit = taken && taken->has_value();
  co_return co_await snapshot_store::finish(*transaction, std::move(taken), commit);
}

asio::awaitable<BackendResult<bool>> PostgresBackend::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  co_return co_await check_request(*this, *pool_, instance_id, SignalKind::Cancel,
                                   std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<bool>> PostgresBackend::check_and_pause(
    const std::string& instance_id) const {
  co_return co_await check_request(*this, *pool_, instance_id, SignalKind::Pause, std::nullopt);
}

asio::awaitable<korvel_persistence::RequestCheck> PostgresBackend::check_requests(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  co_return co_await backend::check_requests(*this, **connection, instance_id,
                                             std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<std::optional<korvel_persistence::RequestCheck>>>
PostgresBackend::save_and_check_requests(const WorkflowSnapshot& snapshot,
                                         std::optional<std::string> interrupted_at_task,
                                         const korvel_persistence::WhereLeft* condition,
                                         korvel_persistence::WalkClaim* claim) const {
  using Checked = std::optional<korvel_persistence::RequestCheck>;
  // Encoded and derived before a connection is taken: a codec failure sends nothing.
  auto row = snapshot_store::to_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  const std::vector<Query> probes = request_probes(snapshot.instance_id);
  auto saved =
      co_await snapshot_store::commit_save(*this, **connection, snapshot, *row, condition, probes,
                                           claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!saved->written) co_return Checked();
  auto& seen = saved->reads;
  if (!seen) co_return Checked(korvel_persistence::RequestCheck(failure(seen.error())));
  korvel_persistence::RequestCheck checked = co_await apply_seen_requests(
      *this, **connection, snapshot.instance_id, *seen, std::move(interrupted_at_task));
  co_return Checked(std::move(checked));
}

asio::awaitable<BackendResult<korvel_persistence::RunStarted>>
PostgresBackend::save_run_start_and_check_requests(
    const WorkflowSnapshot& snapshot, std::optional<std::string> interrupted_at_task,
    korvel_persistence::WalkClaim* claim) const {
  auto row = snapshot_store::run_start_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  const std::vector<Query> probes = request_probes(snapshot.instance_id);
  auto saved =
      co_await snapshot_store::commit_run_start(**connection, snapshot, *row, probes, claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto& seen = saved->reads;
  if (!seen) co_return korvel_persistence::RunStarted{*saved->start, failure(seen.error())};
  korvel_persistence::RequestCheck checked = co_await apply_seen_requests(
      *this, **connection, snapshot.instance_id, *seen, std::move(interrupted_at_task));
  co_return korvel_persistence::RunStarted{*saved->start, std::move(checked)};
}

asio::awaitable<BackendResult<WorkflowSnapshot>> PostgresBackend::unpause(
    const std::string& instance_id) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  auto transaction = co_await Transaction::begin(*pool_);
  if (!transaction) co_return failure(transaction.error());
  auto unpaused = co_await lift_stored_pause(*this, *transaction, instance_id);
  co_return co_await snapshot_store::finish(*transaction, std::move(unpaused));
}

}  // namespace korvel_postgres::backend
