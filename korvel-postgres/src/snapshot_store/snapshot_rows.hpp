#pragma once

// The pieces every operation that writes a snapshot row shares: the encoded row, the instance
// lock, the statements of a save, and the ends of a transaction. The snapshot store, the signal
// store's one-transaction forms and the poll's wake of a delay are built from these, so a row is
// written by one set of statements whoever writes it.
//
// Each coroutine here runs its statements in the transaction it is given and leaves ending it to
// the caller (`finish`); the writes are queued in it, to travel with its next flight (the commit
// for most). References are borrowed until the coroutine ends: await at once.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/error.hpp"
#include "korvel/postgres/pool.hpp"
#include "korvel/postgres/transaction.hpp"
#include "snapshot_store/derived_columns.hpp"

namespace korvel_postgres::snapshot_store {

using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;

// A client error as the storage error (the one mapping, to_backend_error).
inline std::unexpected<BackendError> failure(const PgError& error) {
  return std::unexpected(to_backend_error(error));
}

// Binds a static name (a status, a position kind) as a text parameter, NULL when none.
Query& bind_optional_name(Query& query, std::optional<std::string_view> name);

// Binds the columns the poll selects by, four placeholders in this order: `ready_at` (NULL when
// none), `ready_now`, `awaited_signal`, `offered_task_id`. Every write of an instance row writes
// them, as `ready_at = CASE WHEN <ready_now> THEN now() ELSE <ready_at> END`, so that a write
// never leaves what the poll reads behind what the row holds.
Query& bind_ready_columns(Query& query, const DerivedColumns& columns);

// A snapshot ready to be written: its `data` bytes, the columns derived from it, and the task
// whose row the save marks active (the current task; to_row sets it).
struct SnapshotRow {
  korvel_core::Bytes data;
  DerivedColumns columns;
  std::optional<std::string> active_task = std::nullopt;
};

// Encodes `snapshot` with the store's codec (Serialization on failure) and derives its columns.
// A snapshot whose instance id, or the signal name of the wait it is parked at, holds a NUL
// character (backend::nul_refusal), and a row whose values would take more than the store's row
// limit (fits_in_row), are refused as Serialization, so no statement ever sends them.
BackendResult<SnapshotRow> to_row(const PostgresBackend& store,
                                  const korvel_core::WorkflowSnapshot& snapshot);

// to_row, for a write that must leave the instance where it can go on: when the store refuses the
// row (Serialization: too large to store), which it would at every later try, `snapshot` is marked
// Failed with the refusal's text and that row is given instead (a failed snapshot keeps no
// results, so it fits). The refusal is kept in `refused` when given.
BackendResult<SnapshotRow> to_row_or_failed(const PostgresBackend& store,
                                            korvel_core::WorkflowSnapshot& snapshot,
                                            std::optional<BackendError>* refused = nullptr);

// Nothing when a row whose values take `bytes` fits the store's row limit; otherwise
// Serialization "<what> too large to store: its row would take {} bytes, more than the {} bytes
// that fit in one PostgreSQL row". The server would refuse such a row on every try, and a
// message past its limit makes it drop the connection, so the write is refused before it is sent.
BackendResult<void> fits_in_row(const PostgresBackend& store, std::string_view what,
                                std::size_t bytes);

// The bytes that the smallest snapshot row holding `payload` would take: the row of `instance_id`
// completed with `payload` as its output, with what an instance holds besides (a definition hash,
// the input of a run given nothing, its times) and no results. Every snapshot that records a signal
// payload (as a result, or as the output of an instance that ends at its wait) holds at least this,
// so a payload past the row limit here can never be taken; the payload's part is its exact written
// length, counted without writing it. None when no snapshot of `instance_id` can be encoded at all.
std::optional<std::size_t> smallest_row_holding(const PostgresBackend& store,
                                                const std::string& instance_id,
                                                const korvel_core::Bytes& payload);

// The snapshot in a row's `data` column (Serialization when it does not decode).
BackendResult<korvel_core::WorkflowSnapshot> decode_data(const PostgresBackend& store,
                                                         const Row& row);
// The same with the start of its run from the row's `started_at` (WorkflowSnapshot::start): the
// form in which the store hands out a stored instance.
BackendResult<korvel_core::WorkflowSnapshot> decode_stored(const PostgresBackend& store,
                                                           const Row& row);

// Locks the instance's row until the transaction ends and reads its `data` and `started_at`;
// none when there is no row. Every read-modify-write of a snapshot row starts here, so it never
// interleaves with a save of the same instance.
asio::awaitable<PgResult<std::optional<Row>>> lock_instance_row(Transaction& transaction,
                                                                const std::string& instance_id);
// Locks the instance's row (as lock_instance_row) and decodes its snapshot: NotFound(instance id)
// when there is no row, Serialization when it does not decode. A row that the lock finds none of
// while a plain read finds it is hidden from updates (a row-level security policy): that is a
// storage error (PgError::hidden), never a missing instance, since no write could follow.
asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> lock_stored_snapshot(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id);
// The same statement, requiring the row: a missing one is the client's RowNotFound, a hidden one
// PgError::hidden.
asio::awaitable<PgResult<Row>> lock_existing_instance_row(Transaction& transaction,
                                                          const std::string& instance_id);

// Guards (Query::guarded_by) of a write of the instance's row, and of the two writes of a task's
// result (the instance row, named `instance_write`, and the row of its task `task_id`, named
// `task_write`): each fails when the transaction has not written such a row, so a write the
// server skips rolls back its whole transaction within its flight, reported as NotWritten naming
// that write.
Query instance_written(const std::string& instance_id);
Query result_written(const std::string& instance_id, const std::string& task_id,
                     std::string instance_write, std::string task_write);

// Whether the derived columns of the instance's row can test `condition`: a walk's condition at a
// task position (`current_task_id`) with its count of results (`completed_task_count`), which also
// stands for the test of the task's own result (see korvel_persistence::WhereLeft).
bool tested_by_columns(const korvel_persistence::WhereLeft& condition);

// The SQL test that the instance's row meets such a condition, by its derived columns: in
// progress, of definition `hash`, at task `node` with `count` results, in the run that started at
// `start` (NULL: untested). The arguments are the placeholders that carry them ("$3", ...).
std::string stands_where_left(std::string_view hash, std::string_view node,
                              std::string_view count, std::string_view start);

// Binds $1 .. $14 of the instance upserts and of the conditional save, in placeholder order: the
// instance id, its definition hash and the columns of `row`.
Query& bind_instance_columns(Query& query, const std::string& instance_id,
                             const std::string& definition_hash, const SnapshotRow& row);

// The statements of a save, queued in `transaction`: the instance upsert, the history row (next
// version of the instance), the active-task upsert of `row.active_task` (the task the snapshot
// stands at), and the close of the instance's active task rows when it is terminal.
//
// Each write must land: one that the server skips (a trigger, a row-level security policy) fails
// the flight and rolls back the transaction (Query::must_write, and one guard behind the writes
// that tests them all, guarded_by). With `run_start` the
// save is the first of a new run (save_run_start): the instance upsert also marks the run's start
// and sends it back, the one row it returns.
void write_snapshot_rows(Transaction& transaction, const std::string& instance_id,
                         const std::string& definition_hash, const SnapshotRow& row,
                         bool run_start = false);

// The steps of save_task_result: the row locked and read again, `output` recorded as the result
// of `task_id` (WorkflowSnapshot::mark_task_completed), the instance row rewritten and the task's
// row marked completed. A missing instance is NotFound(instance id). With `condition`, only while
// the stored snapshot meets it: false, nothing written, when it does not.
asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Transaction& transaction, const std::string& instance_id,
    const std::string& task_id, korvel_core::Bytes output,
    const korvel_persistence::WhereLeft* condition);

// The same in a transaction of its own on a connection of `pool`, committed when it writes.
asio::awaitable<BackendResult<bool>> record_task_result(
    const PostgresBackend& store, Pool& pool, const std::string& instance_id,
    const std::string& task_id, korvel_core::Bytes output,
    const korvel_persistence::WhereLeft* condition);

// What conditional_save did: true when it wrote, false when the condition was not met,
// NotFound(instance id) when there is no instance (or none its lock could see: commit_save tells
// a hidden one). Its statement always sends back one row: none is the server breaking the
// protocol (Backend, like any failure of the store; never NotFound, which would read as the store
// refusing the instance and end it).
BackendResult<bool> conditional_save_outcome(const std::optional<Row>& row,
                                             const std::string& instance_id);

// A save queued in a transaction (queue_save): written, refused for its condition (nothing queued),
// or sent as the one conditional statement, whose outcome only the flight that carries it brings
// back, in the row of the statement queued last (conditional_save_outcome).
enum class QueuedSave { Written, Refused, InFlight };

// The save of `snapshot` (encoded as `row`) queued in `transaction`, under `condition` when given:
// the one place that decides how a conditional save is made. A walk's condition at a task
// position with its count of results, of the definition written, is tested by the derived columns
// in the statement that writes, after a statement of its own that locks the instance's row (so the
// save's history version counts every save committed before it): no round trip of its own, when
// the caller can read the outcome from its flight (`outcome_with_flight`). Any other condition is
// tested on the row locked and read first, one round trip; a missing instance is then
// NotFound(instance id). With `claim`, a walk's claim change becomes part of the one conditional
// statement (which then reports `taken`); any other save leaves it to the caller.
asio::awaitable<BackendResult<QueuedSave>> queue_save(
    const PostgresBackend& store, Transaction& transaction,
    const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    const korvel_persistence::WhereLeft* condition, bool outcome_with_flight,
    const korvel_persistence::WalkClaim* claim = nullptr);

// What commit_save did: whether the save was written and, once it was, the reads that followed its
// COMMIT (the first row, or none, of each; or the failure that followed the COMMIT); for a run's
// first save (commit_run_start), the start it marked.
struct CommittedSave {
  bool written = false;
  PgResult<std::vector<std::optional<Row>>> reads;
  std::optional<korvel_core::Instant> start = std::nullopt;
};

// The save of `snapshot` (encoded as `row`, before the caller took `connection`, so that a codec
// failure sends nothing) under `condition` (queue_save) in a transaction of its own on
// `connection`, committed with `reads` sent after the COMMIT in the same flight (they run once it
// has committed, and see what they would see after it): one round trip for a save whose condition
// travels with it. The result is the save's failure (one that leaves unknown whether it committed
// included), or what it did.
//
// With `claim`, the walk's claim change travels in the same transaction after the save's
// statements (korvel_persistence::WalkClaim): its release commits whatever the condition decided,
// its claim only with the save's write; `claim->taken` is set.
asio::awaitable<BackendResult<CommittedSave>> commit_save(
    const PostgresBackend& store, Connection& connection,
    const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    const korvel_persistence::WhereLeft* condition, std::span<const Query> reads,
    korvel_persistence::WalkClaim* claim = nullptr);

// The row of a run's first save: to_row's, and a run that starts parked at a delay or a signal
// wait, which never stands at a task naming that node, has the node's task row marked active, as a
// walk's save at the node marks any later one's.
BackendResult<SnapshotRow> run_start_row(const PostgresBackend& store,
                                         const korvel_core::WorkflowSnapshot& snapshot);

// A run's first save (write_snapshot_rows with `run_start`) of `snapshot`, encoded as `row`
// (run_start_row), in a transaction of its own on `connection`, committed with `reads` after the
// COMMIT in the same flight, as commit_save (a walk's claim change included): always written,
// with the start that the instance upsert marked and sent back.
asio::awaitable<BackendResult<CommittedSave>> commit_run_start(
    Connection& connection, const korvel_core::WorkflowSnapshot& snapshot, const SnapshotRow& row,
    std::span<const Query> reads, korvel_persistence::WalkClaim* claim = nullptr);

// Ends `transaction` once its steps have given `outcome`. A failure rolls back (unless a failed
// statement already did) and is the result; the rollback's own failure is dropped, since the
// connection is then not idle and is closed instead of pooled, which ends the transaction on the
// server all the same. A success commits when `commit` is true and rolls back explicitly
// otherwise (a step that decided to change nothing); a failure of either is the result.
asio::awaitable<BackendResult<void>> end_transaction(Transaction& transaction, bool failed,
                                                     bool commit);

template <class T>
asio::awaitable<BackendResult<T>> finish(Transaction& transaction, BackendResult<T> outcome,
                                         bool commit = true) {
  auto ended = co_await end_transaction(transaction, !outcome.has_value(), commit);
  if (!outcome) co_return outcome;
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return outcome;
}

// The snapshot store's statements, named here so that a test can ask the server how it runs them.
namespace detail {

extern const char* const kInstanceRead;      // $1 instance: load_snapshot
extern const char* const kInstanceLock;      // $1 instance: lock_instance_row
extern const char* const kInstanceLockOnly;  // $1 instance: before the conditional save
extern const char* const kInstanceSeen;      // $1 instance: after a lock that found no row
// A task's result recorded: $1 data, $2 status, $3 current task, $4 count, $5 instance, $6 .. $9
// the columns the poll selects by (bind_ready_columns).
extern const char* const kResultUpdate;
extern const char* const kCompletedTaskUpsert;  // $1 instance, $2 task

// The statements of a save (write_snapshot_rows, the conditional save) and their guards.
enum class SaveStatement {
  InstanceUpsert,    // $1 .. $14 (bind_instance_columns)
  RunStartUpsert,    // the same, for a run's first save
  HistoryInsert,     // $1 instance, $2 status, $3 current task, $4 data
  ActiveTaskUpsert,  // $1 instance, $2 task
  TaskClose,         // $1 close status, $2 error, $3 instance
  Guard,             // $1 instance, $2 active task (NULL: none)
  ResultGuard,       // $1 instance, $2 task (record_task_result's)
  // The one conditional statement, of a snapshot going on or of a final one: $1 .. $14, $15 the
  // task it stands at, $16 its count of results, $17 the start of its run; a final one also $18,
  // the close status. With a walk's claim change, the claim's four after those (bind_claim_parts).
  GoingOn,
  GoingOnClaimed,
  Final,
  FinalClaimed,
};
const std::string& save_statement(SaveStatement statement);

}  // namespace detail

}  // namespace korvel_postgres::snapshot_store
