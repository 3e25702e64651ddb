#include "snapshot_store/snapshot_rows.hpp"

namespace korvel_postgres::snapshot_store {

namespace {

constexpr const char* kInstanceLock =
    "SELECT data FROM korvel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE";

constexpr const char* kInstanceUpsert =
    "INSERT INTO korvel_workflow_snapshots\n"
    "                (instance_id, status, definition_hash, current_task_id,\n"
    "                 completed_task_count, data, error, position_kind, delay_wake_at,\n"
    "                 completed_at, updated_at)\n"
    "             VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10,\n"
    "                     CASE WHEN $8 THEN now() ELSE NULL END, now())\n"
    "             ON CONFLICT (instance_id) DO UPDATE SET\n"
    "                status = $2,\n"
    "                definition_hash = $3,\n"
    "                current_task_id = $4,\n"
    "                completed_task_count = $5,\n"
    "                data = $6,\n"
    "                error = $7,\n"
    "                position_kind = $9,\n"
    "                delay_wake_at = $10,\n"
    "                completed_at = CASE WHEN $8 THEN now() ELSE "
    "korvel_workflow_snapshots.completed_at END,\n"
    "                updated_at = now()";

constexpr const char* kHistoryInsert =
    "INSERT INTO korvel_workflow_snapshot_history\n"
    "                (instance_id, version, status, current_task_id, data)\n"
    "             VALUES (\n"
    "                $1,\n"
    "                (SELECT COALESCE(MAX(version), 0) + 1\n"
    "                 FROM korvel_workflow_snapshot_history WHERE instance_id = $1),\n"
    "                $2, $3, $4\n"
    "             )";

constexpr const char* kActiveTaskUpsert =
    "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, started_at)\n"
    "                 VALUES ($1, $2, 'active', now())\n"
    "                 ON CONFLICT (instance_id, task_id) DO UPDATE SET\n"
    "                    status = CASE\n"
    "                        WHEN korvel_workflow_tasks.status = 'completed' THEN "
    "korvel_workflow_tasks.status\n"
    "                        ELSE 'active'\n"
    "                    END,\n"
    "                    started_at = COALESCE(korvel_workflow_tasks.started_at, now())";

constexpr const char* kTaskClose =
    "UPDATE korvel_workflow_tasks SET status = $1, completed_at = now(), error = $2\n"
    "                 WHERE instance_id = $3 AND status = 'active'";

Query instance_lock(const std::string& instance_id) {
  Query query(kInstanceLock);
  query.bind_text(instance_id);
  return query;
}

}  // namespace

Query& bind_optional_name(Query& query, std::optional<std::string_view> name) {
  return name ? query.bind_text(*name) : query.bind_null(ParamType::Text);
}

BackendResult<SnapshotRow> to_row(const PostgresBackend& store,
                                  const korvel_core::WorkflowSnapshot& snapshot) {
  auto data = store.encode(snapshot);
  if (!data) return std::unexpected(std::move(data.error()));
  return SnapshotRow{std::move(*data), derive_columns(snapshot)};
}

BackendResult<korvel_core::WorkflowSnapshot> decode_data(const PostgresBackend& store,
                                                         const Row& row) {
  auto data = row.get<korvel_core::Bytes>("data");
  if (!data) return failure(data.error());
  return store.decode(*data);
}

asio::awaitable<PgResult<std::optional<Row>>> lock_instance_row(Connection& connection,
                                                                const std::string& instance_id) {
  const Query query = instance_lock(instance_id);
  co_return co_await connection.fetch_optional(query);
}

asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> lock_stored_snapshot(
    const PostgresBackend& store, Connection& connection, const std::string& instance_id) {
  auto locked = co_await lock_instance_row(connection, instance_id);
  if (!locked) co_return failure(locked.error());
  if (!*locked) co_return std::unexpected(BackendError::not_found(instance_id));
  co_return decode_data(store, **locked);
}

asio::awaitable<PgResult<Row>> lock_existing_instance_row(Connection& connection,
                                                          const std::string& instance_id) {
  const Query query = instance_lock(instance_id);
  co_return co_await connection.fetch_one(query);
}

asio::awaitable<PgResult<void>> write_snapshot_rows(Connection& connection,
                                                    const std::string& instance_id,
                                                    const std::string& definition_hash,
                                                    const SnapshotRow& row) {
  const DerivedColumns& columns = row.columns;

  Query upsert(kInstanceUpsert);
  upsert.bind_text(instance_id)
      .bind_text(columns.status)
      .bind_text(definition_hash)
      .bind_optional_text(columns.current_task_id)
      .bind_int4(columns.completed_task_count)
      .bind_bytea(row.data)
      .bind_optional_text(columns.error)
      .bind_bool(columns.terminal);
  bind_optional_name(upsert, columns.position_kind)
      .bind_optional_timestamptz(columns.delay_wake_at);
  if (auto done = co_await connection.execute(upsert); !done) {
    co_return std::unexpected(std::move(done.error()));
  }

  Query history(kHistoryInsert);
  history.bind_text(instance_id)
      .bind_text(columns.status)
      .bind_optional_text(columns.current_task_id)
      .bind_bytea(row.data);
  if (auto done = co_await connection.execute(history); !done) {
    co_return std::unexpected(std::move(done.error()));
  }

  if (columns.current_task_id) {
    Query active(kActiveTaskUpsert);
    active.bind_text(instance_id).bind_text(*columns.current_task_id);
    if (auto done = co_await connection.execute(active); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }

  if (columns.close_status) {
    Query close(kTaskClose);
    close.bind_text(*columns.close_status).bind_optional_text(columns.error).bind_text(instance_id);
    if (auto done = co_await connection.execute(close); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return PgResult<void>{};
}

asio::awaitable<PgResult<PooledConnection>> begin_transaction(Pool& pool) {
  auto connection = co_await pool.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (auto begun = co_await (*connection)->begin(); !begun) {
    co_return std::unexpected(std::move(begun.error()));
  }
  co_return std::move(*connection);
}

asio::awaitable<BackendResult<void>> end_transaction(Connection& connection, bool failed,
                                                     bool commit) {
  if (failed) {
    (void)co_await connection.rollback();
    co_return BackendResult<void>{};
  }
  PgResult<void> ended;
  if (commit) {
    ended = co_await connection.commit();
  } else {
    ended = co_await connection.rollback();
  }
  if (!ended) co_return failure(ended.error());
  co_return BackendResult<void>{};
}

}  // namespace korvel_postgres::snapshot_store
