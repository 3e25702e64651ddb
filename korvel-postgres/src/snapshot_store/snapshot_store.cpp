// The snapshot store: the data column's codec, loading, saving and recording one task's result.

#include <span>
#include <utility>

#include "backend/nul_refusal.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/postgres/backend.hpp"
#include "snapshot_store/snapshot_rows.hpp"

namespace korvel_postgres::snapshot_store {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;

namespace detail {

constexpr const char* kResultUpdate =
    R"(UPDATE korvel_workflow_snapshots
             SET data = $1, status = $2, current_task_id = $3,
                 completed_task_count = $4, updated_at = now(),
                 ready_at = CASE WHEN $7 THEN now() ELSE $6 END,
                 awaited_signal = $8, offered_task_id = $9
             WHERE instance_id = $5)";

constexpr const char* kCompletedTaskUpsert =
    R"(INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, completed_at)
             VALUES ($1, $2, 'completed', now())
             ON CONFLICT (instance_id, task_id) DO UPDATE SET
                status = 'completed', completed_at = now(), error = NULL)";

// `started_at` as timestamptz whatever the column's type (see the instance lock).
constexpr const char* kInstanceRead =
    R"(SELECT data, started_at::timestamptz AS started_at
             FROM korvel_workflow_snapshots WHERE instance_id = $1)";

}  // namespace detail

asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& task_id, Bytes output, const korvel_persistence::WhereLeft* condition) {
  auto snapshot = co_await snapshot_store::lock_stored_snapshot(store, transaction, instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (condition != nullptr && !korvel_persistence::backend::meets(*snapshot, *condition)) {
    co_return false;
  }

  // Recorded only while in progress; any other state is written back as it was, and the task's
  // row is marked completed all the same.
  snapshot->mark_task_completed(task_id, std::move(output));
  auto row = snapshot_store::to_row(store, *snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));

  Query update(detail::kResultUpdate);
  update.must_write();
  update.bind_bytea(row->data)
      .bind_text(row->columns.status)
      .bind_optional_text(row->columns.current_task_id)
      .bind_int4(row->columns.completed_task_count)
      .bind_text(instance_id);
  snapshot_store::bind_ready_columns(update, row->columns);
  transaction.queue(std::move(update));

  // One guard behind both writes tests them both.
  Query completed(detail::kCompletedTaskUpsert);
  completed.must_write()
      .guarded_by(snapshot_store::result_written(
          instance_id, task_id, backend::statement_head(detail::kResultUpdate),
          backend::statement_head(detail::kCompletedTaskUpsert)))
      .bind_text(instance_id)
      .bind_text(task_id);
  transaction.queue(std::move(completed));
  co_return true;
}

asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Pool& pool, const std::string& instance_id,
    const std::string& task_id, Bytes output, const korvel_persistence::WhereLeft* condition) {
  auto transaction = co_await Transaction::begin(pool);
  if (!transaction) co_return failure(transaction.error());
  auto recorded = co_await record_task_result(store, *transaction, instance_id, task_id,
                                              std::move(output), condition);
  const bool commit = recorded && *recorded;
  co_return co_await finish(*transaction, std::move(recorded), commit);
}

}  // namespace korvel_postgres::snapshot_store

namespace korvel_postgres::backend {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;
using snapshot_store::failure;

BackendResult<Bytes> PostgresBackend::encode(const WorkflowSnapshot& snapshot) const {
  auto data = codec_.encode(snapshot);
  if (!data) return std::unexpected(BackendError::serialization(data.error().message()));
  return std::move(*data);
}

BackendResult<WorkflowSnapshot> PostgresBackend::decode(const Bytes& data) const {
  auto snapshot = codec_.decode(data);
  if (!snapshot) return std::unexpected(BackendError::serialization(snapshot.error().message()));
  return std::move(*snapshot);
}

asio::awaitable<BackendResult<WorkflowSnapshot>> PostgresBackend::load_snapshot(
    const std::string& instance_id) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  Query read(snapshot_store::detail::kInstanceRead);
  read.bind_text(instance_id);
  auto found = co_await pool_->fetch_optional(read);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::unexpected(BackendError::not_found(instance_id));
  co_return snapshot_store::decode_stored(*this, **found);
}

asio::awaitable<BackendResult<bool>> PostgresBackend::save_snapshot(
    const WorkflowSnapshot& snapshot, const korvel_persistence::WhereLeft* condition,
    korvel_persistence::WalkClaim* claim) const {
  // Encoded and derived before a connection is taken: a codec failure sends nothing.
  auto row = snapshot_store::to_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The instance upsert locks the row until the commit, so saves of one instance run one after
  // another and each history insert sees the version the previous one wrote. The statements
  // travel with BEGIN and COMMIT in one flight.
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  auto saved =
      co_await snapshot_store::commit_save(*this, **connection, snapshot, *row, condition, {},
                                           claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return saved->written;
}

asio::awaitable<BackendResult<korvel_core::Instant>> PostgresBackend::save_run_start(
    const WorkflowSnapshot& snapshot, korvel_persistence::WalkClaim* claim) const {
  // Encoded and derived before a connection is taken: a codec failure sends nothing.
  auto row = snapshot_store::run_start_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto connection = co_await pool_->acquire();
  if (!connection) co_return failure(connection.error());
  auto saved = co_await snapshot_store::commit_run_start(**connection, snapshot, *row, {}, claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return *saved->start;
}

asio::awaitable<BackendResult<bool>> PostgresBackend::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output,
    const korvel_persistence::WhereLeft* condition) const {
  if (auto refused = nul_refusal({{IdKind::Instance, instance_id}})) co_return *refused;
  co_return co_await snapshot_store::record_task_result(*this, *pool_, instance_id, task_id,
                                                        std::move(output), condition);
}

}  // namespace korvel_postgres::backend
