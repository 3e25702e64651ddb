#pragma once

// The PostgreSQL store: the three store interfaces over the tables of its own schema, reached
// through a connection pool of its own.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/persistence/backend.hpp"
#include "korvel/postgres/pool.hpp"
#include "korvel/postgres/settings.hpp"
#include "korvel/runtime/json_codec.hpp"

namespace korvel_postgres::backend {

using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;

// The most a row of a snapshot may hold, its `data` and every other value written with it
// counted: the server allocates no single piece of memory larger than 1 GiB - 1 byte, and a
// statement's message, each value it binds, the row it forms and the row a later read sends back
// each take one such piece. Past it the server drops the connection (a message) or fails the
// statement, at every try alike. The margin covers what the row holds besides its values
// (headers, lengths, fixed-width columns) and the framing of the messages.
inline constexpr std::size_t kServerAllocationLimit = (std::size_t{1} << 30) - 1;
inline constexpr std::size_t kRowMargin = 64 * 1024;
inline constexpr std::size_t kMaxRowBytes = kServerAllocationLimit - kRowMargin;

// How a store is set up. The defaults are the store's settings; tests lower them.
struct StoreOptions {
  PoolOptions pool;
  // Every write of a snapshot row, and of a signal event, whose values would take more bytes
  // than this is refused before anything is sent (see `encode`). Above kMaxRowBytes the server
  // itself would refuse it.
  std::size_t max_row_bytes = kMaxRowBytes;
};

// Thread safety: the store's pool is bound to the io_context on which `connect` ran, so every
// operation must run on that io_context (the owner drives it; see Pool). Several operations may
// run at once, each on a pooled connection of its own. The store keeps no state besides the pool
// and its codec.
//
// Lifetime: held through std::shared_ptr; when the last holder lets go, the pool and its
// connections are closed. The io_context must outlive the store.
//
// Ids: no text column holds a NUL character. Every operation refuses an instance id, a signal
// name or a worker id that holds one (a snapshot's own instance id and the signal name of the wait
// it is parked at included) before anything is sent, as Serialization '<instance id|signal
// name|worker id> "<id as a JSON string>" holds a NUL character, which a PostgreSQL text value
// cannot hold'. A task id is sent as it is.
class PostgresBackend : public korvel_persistence::Backend {
 public:
  // Opens a pool from `url` on the awaiting coroutine's io_context, checks that the server is
  // PostgreSQL 13 or later and brings the schema up to date (the last migration), in that order.
  // Every failure is BackendError::Backend (a client row-not-found would be NotFound), and
  // nothing stays open then:
  //  - the client's message (unparsable URL, server unreachable within the acquire timeout,
  //    login rejected, TLS demanded, ...);
  //  - "failed to parse server_version_num '{}': {}" / "PostgreSQL {} is not supported
  //    (minimum: 13)";
  //  - "migration failed: {}".
  // `options` exists for tests; the store's settings are its defaults.
  static asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> connect(
      std::string url, StoreOptions options = {});

  ~PostgresBackend() override;

  // The bytes of the `data` column for `snapshot` (its compact JSON form), through the codec.
  // A codec failure is BackendError::Serialization with the codec's text, before anything is
  // sent to the server. Every write of a snapshot row also refuses, as Serialization and before
  // sending anything, a row whose values exceed `max_row_bytes()`: no later try could store it,
  // so it is a property of the snapshot, as a failure to encode it is.
  BackendResult<korvel_core::Bytes> encode(const korvel_core::WorkflowSnapshot& snapshot) const;
  // The snapshot a `data` column holds. A reader failure is BackendError::Serialization with the
  // reader's text (position included).
  BackendResult<korvel_core::WorkflowSnapshot> decode(const korvel_core::Bytes& data) const;
  // The most the values of a written row may take (StoreOptions::max_row_bytes).
  std::size_t max_row_bytes() const { return max_row_bytes_; }

  // A second store on the same database, over a pool of its own opened with this store's connection
  // settings and `options` on the awaiting coroutine's io_context, for a caller that must reach the
  // database from another runtime than this store's. It keeps this store's row limit. No version
  // check and no migrations: this store did both. Fails like the first step of connect (the
  // client's message), leaving nothing open.
  asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> open_sibling(
      PoolOptions options = {}) const;

  // What a sibling is opened from: this store's connection settings and row limit. A value that
  // may be copied to, and used on, any thread, where the store itself is bound to its runtime.
  struct SiblingSettings {
    ConnectSettings connect;
    std::size_t max_row_bytes;
  };
  SiblingSettings sibling_settings() const;
  // A sibling of the store that `settings` were taken from, opened as open_sibling opens one on
  // the awaiting coroutine's io_context, which may be another thread's.
  static asio::awaitable<BackendResult<std::shared_ptr<PostgresBackend>>> open_sibling(
      SiblingSettings settings, PoolOptions options);

  // SnapshotStore (src/snapshot_store). A save is one transaction, sent with BEGIN and COMMIT in
  // one flight. Its condition, when it is a walk's at a task position with its count of results,
  // is tested by the statement that writes, in that flight; any other condition on the instance's
  // row locked and read again first. A result's record is one transaction: the row locked and read
  // again, the condition tested, then the row rewritten with the result.
  // A walk's claim change (korvel_persistence::WalkClaim) travels in the save's transaction,
  // after its statements and before its COMMIT: no round trip of its own.
  asio::awaitable<BackendResult<bool>> save_snapshot(
      const korvel_core::WorkflowSnapshot& snapshot,
      const korvel_persistence::WhereLeft* condition = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override;
  asio::awaitable<BackendResult<bool>> save_task_result(
      const std::string& instance_id, const std::string& task_id, korvel_core::Bytes output,
      const korvel_persistence::WhereLeft* condition = nullptr) const override;
  asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> load_snapshot(
      const std::string& instance_id) const override;
  // The save's transaction, its instance upsert also marking the start of the run by the
  // server's clock (moved on a microsecond past the row's earlier start where the clock has not
  // passed it) and sending it back in the same flight.
  asio::awaitable<BackendResult<korvel_core::Instant>> save_run_start(
      const korvel_core::WorkflowSnapshot& snapshot,
      korvel_persistence::WalkClaim* claim = nullptr) const override;

  // SignalStore (src/signal_store), with one-transaction forms of the compound operations.
  asio::awaitable<BackendResult<void>> store_signal(
      const std::string& instance_id, korvel_core::SignalKind kind,
      korvel_core::SignalRequest request) const override;
  asio::awaitable<BackendResult<std::optional<korvel_core::SignalRequest>>> get_signal(
      const std::string& instance_id, korvel_core::SignalKind kind) const override;
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& instance_id,
                                                    korvel_core::SignalKind kind) const override;
  // A payload that could never be stored is refused as Serialization before anything is sent:
  // one whose event row (with the ids) would exceed max_row_bytes(), or that the smallest
  // snapshot row recording it would (its written form takes up to four bytes per byte), since
  // every take of it would be refused. The text names the larger of the two sizes.
  asio::awaitable<BackendResult<void>> send_event(const std::string& instance_id,
                                                  const std::string& signal_name,
                                                  korvel_core::Bytes payload) const override;
  asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> consume_event(
      const std::string& instance_id, const std::string& signal_name) const override;
  // One transaction: the oldest event row locked and read, the use written with the statements
  // of save_snapshot or save_task_result (a condition tested on the locked row), the event row
  // deleted, commit. No event, an unmet condition or a failure rolls back: the event stays at its
  // place.
  asio::awaitable<BackendResult<std::optional<korvel_core::Bytes>>> take_event(
      const std::string& instance_id, const std::string& signal_name,
      const korvel_persistence::EventUse& use) const override;
  // A request that the instance cannot hold once applied (its row too large to store, a long
  // reason beside large results) would be refused at every check, and stop every poll that meets
  // it: the instance ends Failed with the refusal's text instead, the request removed, and the
  // check answers that refusal (Serialization). So do the checks below and the poll's.
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  asio::awaitable<BackendResult<bool>> check_and_pause(
      const std::string& instance_id) const override;
  // One connection: both requests looked for in one flight, then each one found applied in its
  // own transaction, as check_and_cancel and check_and_pause would.
  asio::awaitable<korvel_persistence::RequestCheck> check_requests(
      const std::string& instance_id,
      std::optional<std::string> interrupted_at_task) const override;
  // One connection: the save's transaction (as save_snapshot makes it, its condition included)
  // and the reads of both requests in one flight, the reads after its COMMIT; then as
  // check_requests. A failure that leaves unknown whether the save committed (a lost connection)
  // is the save's.
  asio::awaitable<BackendResult<std::optional<korvel_persistence::RequestCheck>>>
  save_and_check_requests(const korvel_core::WorkflowSnapshot& snapshot,
                          std::optional<std::string> interrupted_at_task,
                          const korvel_persistence::WhereLeft* condition = nullptr,
                          korvel_persistence::WalkClaim* claim = nullptr) const override;
  // The run's first save (as save_run_start makes it) and the reads of both requests in one
  // flight, the reads after its COMMIT; then as check_requests.
  asio::awaitable<BackendResult<korvel_persistence::RunStarted>> save_run_start_and_check_requests(
      const korvel_core::WorkflowSnapshot& snapshot,
      std::optional<std::string> interrupted_at_task,
      korvel_persistence::WalkClaim* claim = nullptr) const override;
  asio::awaitable<BackendResult<korvel_core::WorkflowSnapshot>> unpause(
      const std::string& instance_id) const override;

  // TaskClaimStore (src/task_claim_store)
  asio::awaitable<BackendResult<std::optional<korvel_core::TaskClaim>>> claim_task(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      std::optional<korvel_core::SignedDuration> ttl) const override;
  asio::awaitable<BackendResult<void>> release_task_claim(
      const std::string& instance_id, const std::string& task_id,
      const std::string& worker_id) const override;
  asio::awaitable<BackendResult<void>> extend_task_claim(
      const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
      korvel_core::SignedDuration additional) const override;
  // The release and the claim in one flight, comparing the expiries with the server's now() as
  // the claim statements do.
  // With a condition at a task position, the instance's row is locked and the condition tested
  // by its derived columns in the claim's own statement (still one flight); any other condition
  // (a join, a parked fork) is tested on the row locked and read in the claim's transaction.
  asio::awaitable<BackendResult<bool>> change_walk_claim(
      const std::string& instance_id, korvel_persistence::WalkClaim& claim,
      const korvel_persistence::WhereLeft* condition = nullptr) const override;
  // The row locked and read again in a transaction; its `ready_at` set to NULL while its snapshot
  // shows the mark, so that no poll reads it until its next write, which derives it anew.
  asio::awaitable<BackendResult<void>> leave_instance(
      const korvel_persistence::LeftInstance& left) const override;
  asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>> find_available_tasks(
      const std::string& worker_id, std::size_t limit,
      const korvel_persistence::TaskFilter& filter) const override;

 private:
  PostgresBackend(std::shared_ptr<Pool> pool, std::size_t max_row_bytes)
      : pool_(std::move(pool)), max_row_bytes_(max_row_bytes) {}

  // change_walk_claim under a condition that the derived columns cannot test: the row locked and
  // read, the condition tested on it, and the claim, in one transaction.
  asio::awaitable<BackendResult<bool>> change_walk_claim_where_read(
      const std::string& instance_id, korvel_persistence::WalkClaim& claim,
      const korvel_persistence::WhereLeft& condition) const;

  std::shared_ptr<Pool> pool_;
  std::size_t max_row_bytes_;
  korvel_runtime::serialization::json::JsonCodec codec_;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::PostgresBackend;
using backend::StoreOptions;
}  // namespace korvel_postgres
