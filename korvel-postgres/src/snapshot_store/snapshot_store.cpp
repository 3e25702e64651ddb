// The snapshot store: the data column's codec, loading, saving and recording one task's result.

#include <span>
#include <utility>

#include "korvel/core/transitions.hpp"
#include "korvel/postgres/backend.hpp"
#include "snapshot_store/snapshot_rows.hpp"

namespace korvel_postgres::snapshot_store {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;

namespace {

constexpr const char* kResultUpdate =
    R"(UPDATE korvel_workflow_snapshots
             SET data = $1, status = $2, current_task_id = $3,
                 completed_task_count = $4, updated_at = now()
             WHERE instance_id = $5)";

constexpr const char* kCompletedTaskUpsert =
    R"(INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, completed_at)
             VALUES ($1, $2, 'completed', now())
             ON CONFLICT (instance_id, task_id) DO UPDATE SET
                status = 'completed', completed_at = now(), error = NULL)";

}  // namespace

asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& task_id, Bytes output, const korvel_persistence::StillAtTask* condition,
    const std::string& definition_hash) {
  auto snapshot = co_await snapshot_store::lock_stored_snapshot(store, transaction, instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (condition != nullptr &&
      !korvel_persistence::backend::meets(*snapshot, definition_hash, *condition)) {
    co_return false;
  }

  // Recorded only while in progress; any other state is written back as it was, and the task's
  // row is marked completed all the same.
  snapshot->mark_task_completed(task_id, std::move(output));
  auto row = snapshot_store::to_row(store, *snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));

  Query update(kResultUpdate);
  update.bind_bytea(row->data)
      .bind_text(row->columns.status)
      .bind_optional_text(row->columns.current_task_id)
      .bind_int4(row->columns.completed_task_count)
      .bind_text(instance_id);
  transaction.queue(std::move(update));

  Query completed(kCompletedTaskUpsert);
  completed.bind_text(instance_id).bind_text(task_id);
  transaction.queue(std::move(completed));
  co_return true;
}

asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Pool& pool, const std::string& instance_id,
    const std::string& task_id, Bytes output, const korvel_persistence::StillAtTask* condition,
    const std::string& definition_hash) {
  auto transaction = co_await Transaction::begin(pool);
  if (!transaction) co_return failure(transaction.error());
  auto recorded = co_await record_task_result(store, *transaction, instance_id, task_id,
                                              std::move(output), condition, definition_hash);
  const bool commit = recorded && *recorded;
  co_return co_await finish(*transaction, std::move(recorded), commit);
}

asio::awaitable<BackendResult<bool>> save_if_standing(
    const PostgresBackend& store, Transaction& transaction, const WorkflowSnapshot& snapshot,
    const SnapshotRow& row, const korvel_persistence::StillAtTask& condition) {
  auto stored =
      co_await snapshot_store::lock_stored_snapshot(store, transaction, snapshot.instance_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!korvel_persistence::backend::meets(*stored, snapshot.definition_hash, condition)) {
    co_return false;
  }
  snapshot_store::write_snapshot_rows(transaction, snapshot.instance_id, snapshot.definition_hash,
                                      row);
  co_return true;
}

}  // namespace korvel_postgres::snapshot_store

namespace korvel_postgres::backend {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;
using snapshot_store::failure;

namespace {

constexpr const char* kInstanceRead =
    R"(SELECT data, started_at FROM korvel_workflow_snapshots WHERE instance_id = $1)";

}  // namespace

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
  Query read(kInstanceRead);
  read.bind_text(instance_id);
  auto found = co_await pool_->fetch_optional(read);
  if (!found) co_return failure(found.error());
  if (!*found) co_return std::unexpected(BackendError::not_found(instance_id));
  co_return snapshot_store::decode_stored(*this, **found);
}

asio::awaitable<BackendResult<void>> PostgresBackend::save_snapshot(
    const WorkflowSnapshot& snapshot) const {
  // Encoded and derived before the transaction begins: a codec failure sends nothing.
  auto row = snapshot_store::to_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));

  auto transaction = co_await Transaction::begin(*pool_);
  if (!transaction) co_return failure(transaction.error());
  // The instance upsert locks the row until the commit, so saves of one instance run one after
  // another and each history insert sees the version the previous one wrote. The statements
  // travel with BEGIN and COMMIT in one flight.
  snapshot_store::write_snapshot_rows(*transaction, snapshot.instance_id, snapshot.definition_hash,
                                      *row);
  co_return co_await snapshot_store::finish(*transaction, BackendResult<void>{});
}

asio::awaitable<BackendResult<bool>> PostgresBackend::save_snapshot_if(
    const WorkflowSnapshot& snapshot, const korvel_persistence::StillAtTask& condition) const {
  auto row = snapshot_store::to_row(*this, snapshot);
  if (!row) co_return std::unexpected(std::move(row.error()));

  if (snapshot_store::tested_by_columns(condition)) {
    // The lock and the one statement, their own transaction: tested and written in one flight.
    const snapshot_store::ConditionalSave save = snapshot_store::conditional_save(
        snapshot.instance_id, snapshot.definition_hash, *row, condition);
    auto connection = co_await pool_->acquire();
    if (!connection) co_return failure(connection.error());
    auto outcome = co_await (*connection)->fetch_optional(std::span(&save.lock, 1), save.save);
    if (!outcome) co_return failure(outcome.error());
    co_return snapshot_store::conditional_save_outcome(*outcome, snapshot.instance_id);
  }

  auto transaction = co_await Transaction::begin(*pool_);
  if (!transaction) co_return failure(transaction.error());
  auto saved =
      co_await snapshot_store::save_if_standing(*this, *transaction, snapshot, *row, condition);
  const bool commit = saved && *saved;
  co_return co_await snapshot_store::finish(*transaction, std::move(saved), commit);
}

asio::awaitable<BackendResult<void>> PostgresBackend::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output) const {
  auto recorded = co_await snapshot_store::record_task_result(*this, *pool_, instance_id, task_id,
                                                              std::move(output));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<bool>> PostgresBackend::save_task_result_if(
    const std::string& instance_id, const std::string& task_id, Bytes output,
    const std::string& definition_hash, const korvel_persistence::StillAtTask& condition) const {
  co_return co_await snapshot_store::record_task_result(*this, *pool_, instance_id, task_id,
                                                        std::move(output), &condition,
                                                        definition_hash);
}

}  // namespace korvel_postgres::backend
