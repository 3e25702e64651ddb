#include "snapshot_store/snapshot_rows.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/nul_refusal.hpp"
#include "korvel/core/json_text.hpp"
#include "korvel/core/transitions.hpp"
#include "task_claim_store/walk_claim.hpp"

namespace korvel_postgres::snapshot_store {

using backend::fails_unless;
using backend::IdKind;
using backend::nul_refusal;

namespace detail {

// `started_at` is read as timestamptz whatever the column's type: an operator may have made it a
// timestamp without time zone, which the cast places in the session's zone, UTC, where the
// server's now() stored it (the client reads only timestamptz as an instant).
constexpr const char* kInstanceLock =
    R"(SELECT data, started_at::timestamptz AS started_at
             FROM korvel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE)";

// The lock alone, taken in a statement of its own before a statement that must read what the
// saves before it committed: a statement reads the rows committed when it began, and one that
// began before the lock was free would compute the next history version from before the save
// that held it.
constexpr const char* kInstanceLockOnly =
    R"(SELECT 1 FROM korvel_workflow_snapshots WHERE instance_id = $1::text FOR UPDATE)";

// A plain read of the instance's row, after a locked read that found none: when it finds the row,
// the server hides it from the lock (a row-level security policy that lets no update see it), which
// is no missing instance.
constexpr const char* kInstanceSeen =
    R"(SELECT 1 AS seen FROM korvel_workflow_snapshots WHERE instance_id = $1)";

}  // namespace detail

namespace {

// The tests of the writes of a transaction, for a guard (Query::guarded_by) sent behind them: a
// row that a statement of the transaction inserted or changed holds the transaction's id as its
// xmin; a row that it only locked or left alone holds an older one. Each is true when the
// transaction wrote that row: the instance row of $1; the newest history row of $1 (the
// transaction's whenever it wrote one, since the instance row's lock orders the saves of an
// instance); the row of $1's task $2.
constexpr std::string_view kInstanceRowWritten =
    R"(EXISTS (SELECT 1 FROM korvel_workflow_snapshots
                       WHERE instance_id = $1::text AND xmin = pg_current_xact_id()::xid))";
constexpr std::string_view kHistoryRowWritten =
    R"(EXISTS (SELECT 1 FROM (SELECT xmin FROM korvel_workflow_snapshot_history
                                 WHERE instance_id = $1::text
                                 ORDER BY version DESC LIMIT 1) AS newest
                       WHERE newest.xmin = pg_current_xact_id()::xid))";
constexpr std::string_view kTaskRowWritten =
    R"(EXISTS (SELECT 1 FROM korvel_workflow_tasks
                       WHERE instance_id = $1::text AND task_id = $2::text
                         AND xmin = pg_current_xact_id()::xid))";

// The guard of a write of the instance row alone: fails with a division by zero when the
// transaction has not written it, which aborts the transaction on the server.
constexpr const char* kInstanceWritten =
    R"(SELECT 1 / count(*) AS written FROM korvel_workflow_snapshots
             WHERE instance_id = $1::text AND xmin = pg_current_xact_id()::xid)";

// The statements of a save are composed from the pieces below, once for the plain save, which
// sends them one by one, and once for the conditional save, which runs them as one statement: so
// both write the same rows in the same way. Both bind $1 .. $14 alike (bind_instance_columns);
// the pieces take the placeholders of the rest, whose numbers differ between the two. Every
// placeholder stands where the text alone gives its type (a column it is written to or compared
// with, or a cast), so that the texts also run as the server logs them, with parameters of no
// stated type (bench/pg_durable.py replays them so).

// The text of `parts` one after the other.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// The instance row's columns as a save writes them over the stored row: all but its id and the
// start of its run. `completed_at` is set when the snapshot is final ($8), kept otherwise;
// `ready_at` is the time of the write for an instance ready now ($12), else $11.
constexpr std::string_view kInstanceColumns =
    R"(status = $2,
                definition_hash = $3,
                current_task_id = $4,
                completed_task_count = $5,
                data = $6,
                error = $7,
                position_kind = $9,
                delay_wake_at = $10,
                ready_at = CASE WHEN $12 THEN now() ELSE $11 END,
                awaited_signal = $13,
                offered_task_id = $14,
                completed_at = CASE WHEN $8 THEN now() ELSE korvel_workflow_snapshots.completed_at END,
                updated_at = now())";

// The plain save's instance row: inserted, or written over the stored one (kInstanceColumns
// follows). Its placeholders keep numbers out of their order in the text ($8 in a CASE).
// `started_at`, the start of the run the row belongs to, is left alone: a new row takes the
// server's time by the column's default.
constexpr std::string_view kInstanceInsert =
    R"(INSERT INTO korvel_workflow_snapshots
                (instance_id, status, definition_hash, current_task_id,
                 completed_task_count, data, error, position_kind, delay_wake_at,
                 ready_at, awaited_signal, offered_task_id, completed_at, updated_at)
             VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10,
                     CASE WHEN $12 THEN now() ELSE $11 END, $13, $14,
                     CASE WHEN $8 THEN now() ELSE NULL END, now())
             ON CONFLICT (instance_id) DO UPDATE SET
                )";

// The first save of a run (save_run_start) marks the start of the run: the server's time, moved
// on by a microsecond past the start the row held before where the server's clock has not passed
// it, so no two runs of an id share a start whichever processes start them. A new row takes the
// column's default, the time of its insert. The start is sent back.
constexpr std::string_view kRunStartColumn =
    R"(started_at = GREATEST(now(),
                    korvel_workflow_snapshots.started_at::timestamptz + interval '1 microsecond'),
                )";
constexpr std::string_view kReturningStart = R"(
             RETURNING started_at::timestamptz AS started_at)";

// The history row of instance $1 at its next version (one more than the highest it has): `open`
// ("VALUES (" or "SELECT") with `instance`, the version and `values` (status, current task, data),
// then `close`.
constexpr std::string_view kHistoryInto = R"(INSERT INTO korvel_workflow_snapshot_history
                (instance_id, version, status, current_task_id, data)
             )";
constexpr std::string_view kNextVersion = R"((SELECT COALESCE(MAX(version), 0) + 1
                 FROM korvel_workflow_snapshot_history WHERE instance_id = $1))";

std::string insert_history(std::string_view open, std::string_view instance,
                           std::string_view values, std::string_view close) {
  return joined({kHistoryInto, open, "\n                ", instance, ",\n                ",
                 kNextVersion, ",\n                ", values, "\n             ", close});
}

// The row of instance $1's task marked active (a completed task stays completed), its first start
// kept: `rows` gives (instance, task, 'active', now()).
constexpr std::string_view kActiveTaskInto =
    "INSERT INTO korvel_workflow_tasks (instance_id, task_id, status, started_at)\n                 ";
constexpr std::string_view kActiveTaskConflict = R"(
                 ON CONFLICT (instance_id, task_id) DO UPDATE SET
                    status = CASE
                        WHEN korvel_workflow_tasks.status = 'completed' THEN korvel_workflow_tasks.status
                        ELSE 'active'
                    END,
                    started_at = COALESCE(korvel_workflow_tasks.started_at, now()))";

std::string upsert_active_task(std::string_view rows) {
  return joined({kActiveTaskInto, rows, kActiveTaskConflict});
}

// The active task rows of instance `instance` closed with `status` and `error`; `also` adds to
// the condition.
std::string close_active_tasks(std::string_view status, std::string_view error,
                               std::string_view instance, std::string_view also = {}) {
  return joined({"UPDATE korvel_workflow_tasks SET status = ", status,
                 ", completed_at = now(), error = ", error, R"(
                 WHERE instance_id = )",
                 instance, " AND status = 'active'", also});
}

// What names the conditional save's update of the instance row when the server skips it.
constexpr std::string_view kInstanceUpdateHead = "UPDATE korvel_workflow_snapshots";

// The statements of write_snapshot_rows in one: the instance row is locked and the condition
// tested on it ($15: the task it stands at, $16: its count of results, $17: the start of its run,
// or NULL to leave it untested); the update writes it only when the test holds, and the other
// writes follow only the update. Its one row: how many rows it saved, and how many it found
// (none: no such instance). It tests its own writes (Query::guarding), so that a write the server
// skipped fails it and nothing of its transaction commits: a row that stands but was not updated
// (`written`, a division by zero), an update without its history row (`history_written`, a
// logarithm of zero) and, for a save that goes on at a task, without that task's row
// (`task_written`, a square root of a negative number). Two texts, so that a save that goes on
// runs no close of task rows and a final one no active-task upsert: the first for a snapshot in
// progress, the second for a final one ($18: the close status). It runs after kInstanceLockOnly,
// so the history version it computes counts every save that committed before it.
std::string standing_row() {
  return joined({R"(WITH stored AS (
                 SELECT instance_id,
                        )",
                 stands_where_left("$3", "$15", "$16", "$17"), R"(
                            AS standing
                 FROM korvel_workflow_snapshots WHERE instance_id = $1::text
                 FOR UPDATE
             ))"});
}

// `task_rows` writes the task rows; `task_written`, when given, tests that they were written.
// `claim`: a walk's claim change as parts of the same statement (task_claim_store::claim_parts),
// which then also reports `taken`.
std::string conditional_save_text(std::string_view task_rows, std::string_view task_written,
                                  std::string_view claim = {}) {
  std::string tests = joined(
      {",\n                    ",
       fails_unless(SkipSignal::DivisionByZero,
                    "NOT EXISTS (SELECT 1 FROM stored WHERE standing)"
                    " OR EXISTS (SELECT 1 FROM saved)"),
       " AS written,\n                    ",
       fails_unless(SkipSignal::LogOfZero,
                    "NOT EXISTS (SELECT 1 FROM saved) OR EXISTS (SELECT 1 FROM history)"),
       " AS history_written"});
  if (!task_written.empty()) {
    tests += joined({",\n                    ",
                     fails_unless(SkipSignal::RootOfNegative,
                                  joined({"NOT EXISTS (SELECT 1 FROM saved) OR ", task_written})),
                     " AS task_written"});
  }
  return joined({standing_row(), R"(, saved AS (
                 UPDATE korvel_workflow_snapshots SET
                )",
                 kInstanceColumns, R"(
                 FROM stored
                 WHERE korvel_workflow_snapshots.instance_id = stored.instance_id
                    AND stored.standing
                 RETURNING korvel_workflow_snapshots.instance_id
             ), history AS (
                 )",
                 insert_history("SELECT", "$1::text", "$2::text, $4::text, $6::bytea",
                                "FROM saved\n             RETURNING version"),
                 R"(
             ), task_rows AS (
                 )",
                 task_rows, R"(
             ))",
                 claim, R"(
             SELECT (SELECT count(*) FROM saved) AS saved, (SELECT count(*) FROM stored) AS found,
                    (SELECT count(*) FROM stored WHERE standing) AS standing,
                    (SELECT count(*) FROM history) AS history)",
                 tests,
                 claim.empty() ? "" : ",\n                    (SELECT count(*) FROM claimed) AS taken"});
}

// The guard of a plain save (write_snapshot_rows), sent behind its writes: the instance row
// (`instance`, a division by zero), its history row (`history`, a logarithm of zero) and the row
// of its active task $2 unless that is NULL (`task`, a square root of a negative number).
std::string save_guard_text() {
  return joined({"SELECT ", fails_unless(SkipSignal::DivisionByZero, kInstanceRowWritten),
                 " AS instance,\n       ", fails_unless(SkipSignal::LogOfZero, kHistoryRowWritten),
                 " AS history,\n       ",
                 fails_unless(SkipSignal::RootOfNegative,
                              joined({"$2::text IS NULL OR ", kTaskRowWritten})),
                 " AS task"});
}

// The guard of a task's result (record_task_result), sent behind its writes: the instance row
// (`instance`, a division by zero) and the row of task $2 (`task`, a square root of a negative
// number).
std::string result_guard_text() {
  return joined({"SELECT ", fails_unless(SkipSignal::DivisionByZero, kInstanceRowWritten),
                 " AS instance,\n       ",
                 fails_unless(SkipSignal::RootOfNegative, kTaskRowWritten), " AS task"});
}

// Every text of a save, composed once.
struct SaveTexts {
  std::string instance_upsert = joined({kInstanceInsert, kInstanceColumns});
  std::string run_start_upsert =
      joined({kInstanceInsert, kRunStartColumn, kInstanceColumns, kReturningStart});
  std::string history_insert = insert_history("VALUES (", "$1", "$2, $3, $4", ")");
  std::string active_task_upsert = upsert_active_task("VALUES ($1, $2, 'active', now())");
  std::string task_close = close_active_tasks("$1", "$2", "$3");
  std::string save_guard = save_guard_text();
  std::string result_guard = result_guard_text();
  // What names each write of a save when the server skips it: its statement's head (both upserts
  // of the instance row begin alike).
  std::string upsert_head = backend::statement_head(instance_upsert);
  std::string history_head = backend::statement_head(kHistoryInto);
  std::string active_task_head = backend::statement_head(kActiveTaskInto);
  // In progress: the task it stands at marked active; final: its active tasks closed.
  std::string conditional_going_on = conditional_save_text(
      joined({upsert_active_task("SELECT $1::text, $4::text, 'active', now() FROM saved"
                                 " WHERE $4::text IS NOT NULL"),
              "\n                 RETURNING task_id"}),
      "$4::text IS NULL OR EXISTS (SELECT 1 FROM task_rows)");
  std::string conditional_final = conditional_save_text(
      close_active_tasks("$18", "$7", "$1", " AND EXISTS (SELECT 1 FROM saved)"), {});
  // The same with a walk's claim change, its placeholders after the others.
  std::string conditional_going_on_claimed = conditional_save_text(
      joined({upsert_active_task("SELECT $1::text, $4::text, 'active', now() FROM saved"
                                 " WHERE $4::text IS NOT NULL"),
              "\n                 RETURNING task_id"}),
      "$4::text IS NULL OR EXISTS (SELECT 1 FROM task_rows)", task_claim_store::claim_parts(18));
  std::string conditional_final_claimed = conditional_save_text(
      close_active_tasks("$18", "$7", "$1", " AND EXISTS (SELECT 1 FROM saved)"), {},
      task_claim_store::claim_parts(19));
};

const SaveTexts& save_texts() {
  static const SaveTexts texts;
  return texts;
}

Query instance_lock(const std::string& instance_id) {
  Query query(detail::kInstanceLock);
  query.bind_text(instance_id);
  return query;
}

// What a locked read of the instance's row that found none means, told by a plain read of it on
// `runner` (a Transaction or a Connection): none when the instance is missing; the server hiding
// the row from the lock (PgError::hidden); or the read's failure.
template <class Runner>
asio::awaitable<std::optional<PgError>> hidden_from_lock(Runner& runner,
                                                         const std::string& instance_id) {
  Query seen(detail::kInstanceSeen);
  seen.bind_text(instance_id);
  auto found = co_await runner.fetch_optional(seen);
  if (!found) co_return std::move(found.error());
  if (!*found) co_return std::nullopt;
  co_return PgError::hidden("the row of instance '" + instance_id + "'");
}

// The bytes of the values that a write of `row` (the encoded `snapshot`) puts in the instance
// row. That row holds every value that any statement writing the snapshot binds with its `data`
// (the history row and each message hold a part of them), so it is the one to measure.
std::size_t row_bytes(const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row) {
  const DerivedColumns& columns = row.columns;
  return row.data.size() + snapshot.instance_id.size() + snapshot.definition_hash.size() +
         columns.status.size() + columns.current_task_id.value_or("").size() +
         columns.error.value_or("").size() + columns.position_kind.value_or("").size();
}

}  // namespace

const std::string& detail::save_statement(SaveStatement statement) {
  const SaveTexts& texts = save_texts();
  switch (statement) {
    case SaveStatement::InstanceUpsert:
      return texts.instance_upsert;
    case SaveStatement::RunStartUpsert:
      return texts.run_start_upsert;
    case SaveStatement::HistoryInsert:
      return texts.history_insert;
    case SaveStatement::ActiveTaskUpsert:
      return texts.active_task_upsert;
    case SaveStatement::TaskClose:
      return texts.task_close;
    case SaveStatement::Guard:
      return texts.save_guard;
    case SaveStatement::ResultGuard:
      return texts.result_guard;
    case SaveStatement::GoingOn:
      return texts.conditional_going_on;
    case SaveStatement::GoingOnClaimed:
      return texts.conditional_going_on_claimed;
    case SaveStatement::Final:
      return texts.conditional_final;
    case SaveStatement::FinalClaimed:
      return texts.conditional_final_claimed;
  }
  return texts.instance_upsert;  // not reached: every statement is named above
}

bool tested_by_columns(const korvel_persistence::WhereLeft& condition) {
  return !condition.any_position && condition.results.has_value();
}

std::string stands_where_left(std::string_view hash, std::string_view node,
                              std::string_view count, std::string_view start) {
  return joined({"status = 'InProgress' AND definition_hash = ", hash,
                 "::text\n                            AND current_task_id = ", node,
                 "::text AND completed_task_count = ", count,
                 "::int4\n                            AND (", start,
                 "::timestamptz IS NULL\n                                 OR started_at::timestamptz = ",
                 start, "::timestamptz)"});
}

Query& bind_optional_name(Query& query, std::optional<std::string_view> name) {
  return name ? query.bind_text(*name) : query.bind_null(ParamType::Text);
}

Query& bind_ready_columns(Query& query, const DerivedColumns& columns) {
  return query.bind_optional_timestamptz(columns.ready_at)
      .bind_bool(columns.ready_now)
      .bind_optional_text(columns.awaited_signal)
      .bind_optional_text(columns.offered_task_id);
}

BackendResult<void> fits_in_row(const PostgresBackend& store, std::string_view what,
                                std::size_t bytes) {
  if (bytes <= store.max_row_bytes()) return {};
  BackendError refusal = BackendError::serialization(
      std::string(what) + " too large to store: its row would take " + std::to_string(bytes) +
      " bytes, more than the " + std::to_string(store.max_row_bytes()) +
      " bytes that fit in one PostgreSQL row");
  refusal.excess = bytes - store.max_row_bytes();
  return std::unexpected(std::move(refusal));
}

BackendResult<SnapshotRow> to_row(const PostgresBackend& store,
                                  const korvel_core::WorkflowSnapshot& snapshot) {
  DerivedColumns columns = derive_columns(snapshot);
  const std::string_view awaited =
      columns.awaited_signal ? std::string_view(*columns.awaited_signal) : std::string_view();
  if (auto refused = nul_refusal({{IdKind::Instance, snapshot.instance_id},
                                  {IdKind::Signal, awaited}})) {
    return *refused;
  }
  auto data = store.encode(snapshot);
  if (!data) return std::unexpected(std::move(data.error()));
  SnapshotRow row{std::move(*data), std::move(columns)};
  row.active_task = row.columns.current_task_id;
  if (auto fits = fits_in_row(store, "snapshot", row_bytes(snapshot, row)); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  return row;
}

BackendResult<SnapshotRow> to_row_or_failed(const PostgresBackend& store,
                                            korvel_core::WorkflowSnapshot& snapshot,
                                            std::optional<BackendError>* refused) {
  auto row = to_row(store, snapshot);
  if (row || row.error().kind != BackendError::Kind::Serialization) return row;
  snapshot.mark_failed(row.error().message());
  if (refused != nullptr) *refused = std::move(row.error());
  return to_row(store, snapshot);
}

std::optional<std::size_t> smallest_row_holding(const PostgresBackend& store,
                                                const std::string& instance_id,
                                                const korvel_core::Bytes& payload) {
  // What a real instance holds beside the payload: a definition hash (SHA-256 in hex), its input
  // (here that of a run given nothing, JSON's null) and its times.
  constexpr std::size_t kDefinitionHashLength = 64;
  korvel_core::WorkflowSnapshot smallest = korvel_core::WorkflowSnapshot::with_initial_input(
      instance_id, std::string(kDefinitionHashLength, '0'), korvel_core::Bytes("null"));
  smallest.state.kind = korvel_core::WorkflowSnapshotState::Completed{};
  auto data = store.encode(smallest);
  if (!data) return std::nullopt;
  const SnapshotRow row{std::move(*data), derive_columns(smallest)};
  // The payload's written form replaces the empty output's.
  return row_bytes(smallest, row) - korvel_core::json_byte_array_size(korvel_core::Bytes{}) +
         korvel_core::json_byte_array_size(payload);
}

BackendResult<korvel_core::WorkflowSnapshot> decode_data(const PostgresBackend& store,
                                                         const Row& row) {
  auto data = row.get<korvel_core::Bytes>("data");
  if (!data) return failure(data.error());
  return store.decode(*data);
}

BackendResult<korvel_core::WorkflowSnapshot> decode_stored(const PostgresBackend& store,
                                                           const Row& row) {
  auto snapshot = decode_data(store, row);
  if (!snapshot) return snapshot;
  auto start = row.get<korvel_core::Instant>("started_at");
  if (!start) return failure(start.error());
  snapshot->start = *start;
  return snapshot;
}

asio::awaitable<PgResult<std::optional<Row>>> lock_instance_row(Transaction& transaction,
                                                                const std::string& instance_id) {
  const Query query = instance_lock(instance_id);
  co_return co_await transaction.fetch_optional(query);
}

asio::awaitable<PgResult<Row>> lock_existing_instance_row(Transaction& transaction,
                                                          const std::string& instance_id) {
  auto locked = co_await lock_instance_row(transaction, instance_id);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  if (!*locked) {
    if (auto hidden = co_await hidden_from_lock(transaction, instance_id)) {
      co_return std::unexpected(std::move(*hidden));
    }
    co_return std::unexpected(PgError::row_not_found());
  }
  co_return std::move(**locked);
}

asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> lock_stored_snapshot(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id) {
  auto locked = co_await lock_existing_instance_row(transaction, instance_id);
  if (!locked && locked.error().kind() == PgError::Kind::RowNotFound) {
    co_return std::unexpected(BackendError::not_found(instance_id));
  }
  if (!locked) co_return failure(locked.error());
  co_return decode_stored(store, *locked);
}

Query instance_written(const std::string& instance_id) {
  Query guard(kInstanceWritten);
  guard.bind_text(instance_id);
  return guard;
}

Query result_written(const std::string& instance_id, const std::string& task_id,
                     std::string instance_write, std::string task_write) {
  Query guard(save_texts().result_guard);
  guard.guarding(std::move(instance_write), SkipSignal::DivisionByZero)
      .guarding(std::move(task_write), SkipSignal::RootOfNegative)
      .bind_text(instance_id)
      .bind_text(task_id);
  return guard;
}

// Placeholder order is not the order in which the texts name them: $8 stands last, in the CASE of
// completed_at. A bind out of place would write another column.
Query& bind_instance_columns(Query& query, const std::string& instance_id,
                             const std::string& definition_hash, const SnapshotRow& row) {
  const DerivedColumns& columns = row.columns;
  query.bind_text(instance_id)                      // $1
      .bind_text(columns.status)                    // $2
      .bind_text(definition_hash)                   // $3
      .bind_optional_text(columns.current_task_id)  // $4
      .bind_int4(columns.completed_task_count)      // $5
      .bind_bytea(row.data)                         // $6
      .bind_optional_text(columns.error)            // $7
      .bind_bool(columns.terminal);                 // $8
  bind_optional_name(query, columns.position_kind)  // $9
      .bind_optional_timestamptz(columns.delay_wake_at);   // $10
  return bind_ready_columns(query, columns);         // $11 .. $14
}

void write_snapshot_rows(Transaction& transaction, const std::string& instance_id,
                         const std::string& definition_hash, const SnapshotRow& row,
                         bool run_start) {
  const DerivedColumns& columns = row.columns;
  const SaveTexts& texts = save_texts();

  // One guard behind the last of the writes tests them all, each failing in its own way.
  Query guard(texts.save_guard);
  guard.guarding(texts.upsert_head, SkipSignal::DivisionByZero)
      .guarding(texts.history_head, SkipSignal::LogOfZero)
      .guarding(texts.active_task_head, SkipSignal::RootOfNegative)
      .bind_text(instance_id)
      .bind_optional_text(row.active_task);

  Query upsert(run_start ? texts.run_start_upsert : texts.instance_upsert);
  upsert.must_write();
  bind_instance_columns(upsert, instance_id, definition_hash, row);
  transaction.queue(std::move(upsert));

  Query history(texts.history_insert);
  history.must_write()
      .bind_text(instance_id)
      .bind_text(columns.status)
      .bind_optional_text(columns.current_task_id)
      .bind_bytea(row.data);
  if (!row.active_task) history.guarded_by(std::move(guard));
  transaction.queue(std::move(history));

  if (row.active_task) {
    Query active(texts.active_task_upsert);
    active.must_write()
        .guarded_by(std::move(guard))
        .bind_text(instance_id)
        .bind_text(*row.active_task);
    transaction.queue(std::move(active));
  }

  if (columns.close_status) {
    Query close(texts.task_close);
    close.bind_text(*columns.close_status).bind_optional_text(columns.error).bind_text(instance_id);
    transaction.queue(std::move(close));
  }
}

namespace {

// The statements of a save (write_snapshot_rows) as one statement that writes only while the
// stored row meets `condition` (tested_by_columns must hold), preceded by the lock of the
// instance's row in a statement of its own. The save's one row tells what it did.
struct ConditionalSave {
  Query lock;
  Query save;
};

// With `claim`, the walk's claim change is part of the same statement.
ConditionalSave conditional_save(const std::string& instance_id,
                                 const std::string& definition_hash, const SnapshotRow& row,
                                 const korvel_persistence::WhereLeft& condition,
                                 const korvel_persistence::WalkClaim* claim) {
  Query lock(detail::kInstanceLockOnly);
  lock.bind_text(instance_id);
  const std::optional<std::string_view> close = row.columns.close_status;
  const SaveTexts& texts = save_texts();
  Query save(close ? (claim ? texts.conditional_final_claimed : texts.conditional_final)
                   : (claim ? texts.conditional_going_on_claimed : texts.conditional_going_on));
  bind_instance_columns(save, instance_id, definition_hash, row);
  save.bind_text(condition.node_id)                               // $15
      .bind_int4(clamped_count(condition.results.value_or(0)))   // $16
      .bind_optional_timestamptz(condition.start);               // $17
  if (close) save.bind_text(*close);                              // $18
  if (claim) task_claim_store::bind_claim_parts(save, *claim);   // the claim's, after these
  // The statement tests its own writes: no guard follows it.
  save.guarding(std::string(kInstanceUpdateHead), SkipSignal::DivisionByZero)
      .guarding(save_texts().history_head, SkipSignal::LogOfZero)
      .guarding(save_texts().active_task_head, SkipSignal::RootOfNegative);
  return {std::move(lock), std::move(save)};
}

}  // namespace

BackendResult<bool> conditional_save_outcome(const std::optional<Row>& row,
                                             const std::string& instance_id) {
  if (!row) return failure(PgError::protocol("the conditional save sent back no row"));
  std::int64_t counts[4] = {};
  const char* const names[4] = {"found", "standing", "saved", "history"};
  for (int i = 0; i < 4; ++i) {
    auto count = row->get<std::int64_t>(names[i]);
    if (!count) return failure(count.error());
    counts[i] = *count;
  }
  const auto [found, standing, saved, history] = counts;
  if (found == 0) return std::unexpected(BackendError::not_found(instance_id));
  // A row that met the condition and was not written, or a write without its history row: the
  // server skipped a write (a trigger, a row-level security policy), which is no refusal.
  if (standing > 0 && saved == 0) {
    return failure(PgError::not_written(kInstanceUpdateHead));
  }
  if (saved > 0 && history == 0) {
    return failure(PgError::not_written(save_texts().history_head));
  }
  return saved > 0;
}

asio::awaitable<BackendResult<QueuedSave>> queue_save(
    const PostgresBackend& store, Transaction& transaction,
    const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    const korvel_persistence::WhereLeft* condition, bool outcome_with_flight,
    const korvel_persistence::WalkClaim* claim) {
  const std::string& id = snapshot.instance_id;
  // The statement compares the row's definition with the snapshot's, so the condition must name
  // the same one.
  if (condition != nullptr && outcome_with_flight && tested_by_columns(*condition) &&
      condition->definition_hash == snapshot.definition_hash) {
    ConditionalSave save = conditional_save(id, snapshot.definition_hash, row, *condition, claim);
    transaction.queue(std::move(save.lock));
    transaction.queue(std::move(save.save));
    co_return QueuedSave::InFlight;
  }
  if (condition != nullptr) {
    auto stored = co_await lock_stored_snapshot(store, transaction, id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!korvel_persistence::backend::meets(*stored, *condition)) co_return QueuedSave::Refused;
  }
  write_snapshot_rows(transaction, id, snapshot.definition_hash, row);
  co_return QueuedSave::Written;
}

namespace {

// Queues the statements of a walk's claim change after a save's, in its transaction; how many
// rows they send back before the COMMIT.
std::size_t queue_walk_claim(Transaction& transaction, const std::string& instance_id,
                             korvel_persistence::WalkClaim* claim) {
  if (claim == nullptr) return 0;
  claim->taken = false;
  std::vector<Query> statements =
      task_claim_store::walk_claim_statements(instance_id, *claim, /*after_write=*/true);
  const std::size_t count = statements.size();
  for (Query& statement : statements) transaction.queue(std::move(statement));
  return count;
}

// Whether the claim statement, queued last before the COMMIT, granted the claim.
bool claim_taken(const korvel_persistence::WalkClaim* claim, const Committed& committed) {
  return claim != nullptr && task_claim_store::takes(*claim) && !committed.before.empty() &&
         committed.before.back().has_value();
}

}  // namespace

asio::awaitable<BackendResult<CommittedSave>> commit_save(
    const PostgresBackend& store, Connection& connection,
    const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    const korvel_persistence::WhereLeft* condition, std::span<const Query> reads,
    korvel_persistence::WalkClaim* claim) {
  Transaction transaction = Transaction::begin(connection);
  if (claim != nullptr) claim->taken = false;
  auto queued = co_await queue_save(store, transaction, snapshot, row, condition, true, claim);
  if (queued && *queued == QueuedSave::Refused && claim != nullptr && claim->release) {
    // Nothing written: the walk's release alone commits.
    korvel_persistence::WalkClaim release{claim->holder, claim->ttl, claim->release};
    (void)queue_walk_claim(transaction, snapshot.instance_id, &release);
    claim->taken = false;
    auto ended = co_await finish(transaction, BackendResult<void>{}, true);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return CommittedSave{};
  }
  if (!queued || *queued == QueuedSave::Refused) {
    auto ended = co_await finish(transaction, std::move(queued), false);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return CommittedSave{};
  }
  // The one conditional statement carries the claim change itself; any other save sends it after
  // its statements.
  const bool in_statement = *queued == QueuedSave::InFlight;
  const std::size_t claim_rows =
      in_statement ? 0 : queue_walk_claim(transaction, snapshot.instance_id, claim);
  auto committed = co_await transaction.commit_then_fetch_each(reads);
  if (!committed) co_return failure(committed.error());
  if (claim != nullptr && !in_statement) claim->taken = claim_taken(claim, *committed);
  // Committed; what the one statement did is in its row (the claim's statements follow it),
  // unless the flight failed after the COMMIT before bringing it back (then the reads' failure
  // is the answer).
  std::optional<Row> outcome;
  if (committed->before.size() > claim_rows) {
    outcome = committed->before[committed->before.size() - 1 - claim_rows];
  }
  if (*queued == QueuedSave::InFlight && (outcome || committed->reads)) {
    auto saved = conditional_save_outcome(outcome, snapshot.instance_id);
    if (!saved && saved.error().kind == BackendError::Kind::NotFound) {
      // Its locked read found no row: one hidden from the lock is no missing instance.
      if (auto hidden = co_await hidden_from_lock(connection, snapshot.instance_id)) {
        co_return failure(*hidden);
      }
    }
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (claim != nullptr && outcome) {
      auto taken = outcome->get<std::int64_t>("taken");
      if (!taken) co_return failure(taken.error());
      claim->taken = *taken > 0;
    }
    if (!*saved) co_return CommittedSave{};
  }
  co_return CommittedSave{true, std::move(committed->reads)};
}

BackendResult<SnapshotRow> run_start_row(const PostgresBackend& store,
                                         const korvel_core::WorkflowSnapshot& snapshot) {
  auto row = to_row(store, snapshot);
  if (!row) return row;
  using korvel_core::ExecutionPosition;
  if (korvel_core::parked_at<ExecutionPosition::AtDelay>(snapshot) != nullptr ||
      korvel_core::parked_at<ExecutionPosition::AtSignal>(snapshot) != nullptr) {
    row->active_task = korvel_core::current_node_id(snapshot);
  }
  return row;
}

asio::awaitable<BackendResult<CommittedSave>> commit_run_start(
    Connection& connection, const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    std::span<const Query> reads, korvel_persistence::WalkClaim* claim) {
  Transaction transaction = Transaction::begin(connection);
  write_snapshot_rows(transaction, snapshot.instance_id, snapshot.definition_hash, row,
                      /*run_start=*/true);
  (void)queue_walk_claim(transaction, snapshot.instance_id, claim);
  auto committed = co_await transaction.commit_then_fetch_each(reads);
  if (!committed) co_return failure(committed.error());
  if (claim != nullptr) claim->taken = claim_taken(claim, *committed);
  // The upsert, queued first, sends back the start it wrote.
  if (committed->before.empty() || !committed->before.front()) {
    co_return failure(PgError::protocol("the run's first save sent back no start"));
  }
  auto start = committed->before.front()->get<korvel_core::Instant>("started_at");
  if (!start) co_return failure(start.error());
  co_return CommittedSave{true, std::move(committed->reads), *start};
}

asio::awaitable<BackendResult<void>> end_transaction(Transaction& transaction, bool failed,
                                                     bool commit) {
  if (failed) {
    if (transaction.is_open()) (void)co_await transaction.rollback();
    co_return BackendResult<void>{};
  }
  PgResult<void> ended;
  if (commit) {
    ended = co_await transaction.commit();
  } else {
    ended = co_await transaction.rollback();
  }
  if (!ended) co_return failure(ended.error());
  co_return BackendResult<void>{};
}

}  // namespace korvel_postgres::snapshot_store
