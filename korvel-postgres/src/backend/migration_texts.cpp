/*
 * Holds the fixed SQL text of each schema migration as a compile-time string and pairs each one
 * with a version and a description in one static table, which migrations() exposes. run_migrations
 * reads that table in order. It checks every recorded version against it, compares checksums, and
 * runs each text not yet applied as a single simple query in its own transaction. Only the sql
 * field feeds the checksum, so a description can differ from the one recorded without stopping a
 * run.
 */
#include "backend/migrations.hpp"

namespace korvel_postgres::backend::detail {

// The schema's migrations. Their texts are part of every database they were applied to: the
// migration run compares a recorded SHA-384 of each text with the text below, so not a byte of
// them (comments, spaces, line ends) may change. A schema change takes a new migration.
namespace {

// Builds the base schema of five tables. Every statement uses IF NOT EXISTS, so running this text
// on a database that already has these tables does not fail. The composite primary keys hold the
// stated limits: at most one signal per (instance_id, kind) and one claim per (instance_id,
// task_id).
constexpr std::string_view kMigration1 =
    R"sql(-- Workflow snapshots: current state of each workflow instance (1:1 with instance).
CREATE TABLE IF NOT EXISTS korvel_workflow_snapshots (
    instance_id          TEXT        PRIMARY KEY,
    status               TEXT        NOT NULL,
    definition_hash      TEXT,
    current_task_id      TEXT,
    completed_task_count INT         NOT NULL DEFAULT 0,
    data                 BYTEA       NOT NULL,
    error                TEXT,
    started_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at         TIMESTAMPTZ,
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_snapshots_status  ON korvel_workflow_snapshots (status);
CREATE INDEX IF NOT EXISTS idx_snapshots_task    ON korvel_workflow_snapshots (current_task_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_updated ON korvel_workflow_snapshots (updated_at);

-- Snapshot history: append-only log of every checkpoint (1:N per instance).
CREATE TABLE IF NOT EXISTS korvel_workflow_snapshot_history (
    id              BIGSERIAL   PRIMARY KEY,
    instance_id     TEXT        NOT NULL,
    version         INT         NOT NULL,
    status          TEXT        NOT NULL,
    current_task_id TEXT,
    data            BYTEA       NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_history_instance ON korvel_workflow_snapshot_history (instance_id, version);

-- Individual task states for observability (1:N per instance).
CREATE TABLE IF NOT EXISTS korvel_workflow_tasks (
    instance_id  TEXT        NOT NULL,
    task_id      TEXT        NOT NULL,
    status       TEXT        NOT NULL DEFAULT 'pending',
    worker_id    TEXT,
    started_at   TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    error        TEXT,
    PRIMARY KEY (instance_id, task_id)
);

CREATE INDEX IF NOT EXISTS idx_tasks_status ON korvel_workflow_tasks (status);

-- Cancel/pause signals (at most one per kind per instance).
CREATE TABLE IF NOT EXISTS korvel_workflow_signals (
    instance_id  TEXT        NOT NULL,
    kind         TEXT        NOT NULL,
    reason       TEXT,
    requested_by TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (instance_id, kind)
);

-- Distributed worker task claims (one active claim per task).
CREATE TABLE IF NOT EXISTS korvel_task_claims (
    instance_id TEXT        NOT NULL,
    task_id     TEXT        NOT NULL,
    worker_id   TEXT        NOT NULL,
    claimed_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at  TIMESTAMPTZ,
    PRIMARY KEY (instance_id, task_id)
);

CREATE INDEX IF NOT EXISTS idx_claims_expires ON korvel_task_claims (expires_at);
CREATE INDEX IF NOT EXISTS idx_claims_worker  ON korvel_task_claims (worker_id);
)sql";

// Both added columns are nullable with no default, so rows saved before this migration read NULL
// in them until a later save writes them.
constexpr std::string_view kMigration2 =
    R"sql(-- Add position_kind for queryable workflow position without blob deserialization.
ALTER TABLE korvel_workflow_snapshots ADD COLUMN IF NOT EXISTS position_kind TEXT;

CREATE INDEX IF NOT EXISTS idx_snapshots_position ON korvel_workflow_snapshots (position_kind);

-- Add delay_wake_at so dashboards can show when parked workflows will resume.
ALTER TABLE korvel_workflow_snapshots ADD COLUMN IF NOT EXISTS delay_wake_at TIMESTAMPTZ;
)sql";

// BIGSERIAL gives later inserts higher ids. With id last in the index, the events of one
// (instance_id, signal_name) can be read in arrival order straight from the index.
constexpr std::string_view kMigration3 =
    R"sql(-- External events (signals) buffered per (instance_id, signal_name) in FIFO order.
CREATE TABLE IF NOT EXISTS korvel_workflow_events (
    id           BIGSERIAL   PRIMARY KEY,
    instance_id  TEXT        NOT NULL,
    signal_name  TEXT        NOT NULL,
    payload      BYTEA       NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_events_instance_signal
    ON korvel_workflow_events (instance_id, signal_name, id);
)sql";

// NOT NULL DEFAULT false fills every claim that already exists, so each of them reads as a claim
// not held by a walk.
constexpr std::string_view kMigration4 =
    R"sql(-- Task claims held by durable walks, which take over one another's claims.
ALTER TABLE korvel_task_claims ADD COLUMN IF NOT EXISTS walk BOOLEAN NOT NULL DEFAULT false;
)sql";

// The backfill gives every InProgress row a ready_at. An InProgress row saved at 10:00 and one
// saved at 10:05 both become due at once, the 10:00 row first. The partial index holds only
// InProgress rows whose ready_at is set. Rows of other statuses, and rows ready by no time, stay
// out of it.
constexpr std::string_view kMigration5 =
    R"sql(-- What the poll for ready tasks selects by, so that it reads only what is ready: from
-- when an instance in progress can yield a task by time alone (NULL: never by time), the signal
-- its wait awaits (its events find it), and the id under which it is offered (its claim's).
ALTER TABLE korvel_workflow_snapshots ADD COLUMN IF NOT EXISTS ready_at TIMESTAMPTZ;
ALTER TABLE korvel_workflow_snapshots ADD COLUMN IF NOT EXISTS awaited_signal TEXT;
ALTER TABLE korvel_workflow_snapshots ADD COLUMN IF NOT EXISTS offered_task_id TEXT;

-- Rows saved before: every instance in progress is due at once, in the order of its last save;
-- a poll that finds one not ready writes what it waits for.
UPDATE korvel_workflow_snapshots
   SET ready_at = updated_at, offered_task_id = current_task_id
 WHERE status = 'InProgress';

CREATE INDEX IF NOT EXISTS idx_snapshots_ready
    ON korvel_workflow_snapshots (ready_at, instance_id)
    WHERE status = 'InProgress' AND ready_at IS NOT NULL;
)sql";

// The partial index holds only rows whose status is 'active', keyed by instance_id alone.
constexpr std::string_view kMigration6 =
    R"sql(-- The active task rows of one instance, which a final save or a cancel closes, found by
-- the instance whatever statistics the server holds: without any (a fresh database, a bulk
-- load, a restore), the status index looks as selective as the key and is read whole.
CREATE INDEX IF NOT EXISTS idx_tasks_active
    ON korvel_workflow_tasks (instance_id)
    WHERE status = 'active';
)sql";

// Versions must ascend, because pending migrations run in this order. Removing an entry that a
// database has recorded stops every run against that database. For example, a database that
// recorded versions 1 to 4 gets 5 and then 6 applied.
constexpr Migration kMigrations[] = {
    {1, "initial", kMigration1},
    {2, "observability", kMigration2},
    {3, "workflow events", kMigration3},
    {4, "walk claims", kMigration4},
    {5, "ready instances", kMigration5},
    {6, "active tasks", kMigration6},
};

}  // namespace

// The span views the static array, so it stays valid for the life of the program and always has
// six entries.
std::span<const Migration> migrations() { return kMigrations; }

}  // namespace korvel_postgres::backend::detail
