#pragma once

// The PostgreSQL store class.
//
//   store = PyPostgresBackend("postgresql://app@db.example/orders")
//   engine = PyDurableEngine(store)   # connects again from the URL, on a pool of its own
//
// The constructor connects: it opens a connection pool on a runtime of the object's own, checks
// the server version and applies the schema migrations, all before it returns, holding the
// interpreter lock throughout (nothing on that path calls Python, so no other thread is needed
// for it to finish; other Python threads simply do not run meanwhile). A failure raises the
// built-in RuntimeError with the storage error's text, and nothing stays open.
//
// An instance holds the URL, the connected store and the runtime that the store's pool is bound
// to, and never changes after construction. It has no methods and no attributes; its repr is
// "PostgresBackend(...)", never the URL. The engines and the worker take the URL from it and
// connect again, each on its own runtime: the object's own pool serves no operation after
// construction, and its runtime runs only inside the constructor.
//
// No password, raw or percent-decoded, reaches an error text: the PostgreSQL client scrubs every
// text of its connect path.

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/postgres/backend.hpp"
#include "korvel/postgres/pool.hpp"
#include "korvel/runtime/worker.hpp"
#include "process_bound.hpp"
#include "runtime.hpp"

namespace korvel_py {

// The class (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* postgres_backend_type();

// A store connected on a runtime of its own. The members are declared so that the store (its
// pool) goes before the runtime it is bound to.
struct ConnectedStore {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<korvel_postgres::PostgresBackend> store;
};

// What a PyPostgresBackend holds, as the engines and the worker receive it: the URL copied, the
// store and its runtime shared.
struct PostgresBackendRecord {
  static constexpr const char* kClassName = "PyPostgresBackend";
  ConnectedStore connected;
  std::string url;
  MadeInProcess made_in;
};

// The record of `object`, or none when `object` is not a PyPostgresBackend (or, with the exception
// set, when the class could not be created or the object was made in another process, before a
// fork: RuntimeError). Requires the interpreter lock.
std::optional<PostgresBackendRecord> postgres_backend_of(PyObject* object);

// For the test-support module: share the class of an imported `_korvel`.
void adopt_postgres_backend_type(PyObject* postgres_backend);

// Connects a new store from `url` on a new runtime, blocking the calling thread with the
// interpreter lock held until the pool is open, the version checked and the migrations applied.
// On failure returns none with the built-in RuntimeError set: the storage error's display text,
// or, when the calling thread already drives a runtime (a Python task), a refusal naming
// `callable`, raised before anything is built. Requires the interpreter lock.
std::optional<ConnectedStore> connect_store(const std::string& url, std::string_view callable);

// The pool settings of every store the module connects: the store's defaults. Builds with the
// test hooks (KORVEL_PY_TEST_HOOKS) read the acquire timeout from the environment variable
// KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS, so that tests of an unreachable server need not wait 30 s.
korvel_postgres::PoolOptions store_pool_options();

// The settings of every store the module connects: store_pool_options() and the store's row
// limit. Builds with the test hooks read a lower row limit from KORVEL_TEST_PG_MAX_ROW_BYTES, so
// that tests of a snapshot too large to store need not build one of a gigabyte. (A store opened
// beside the engine's takes the engine store's limit.)
korvel_postgres::StoreOptions store_options();

// How a claim keeper (a worker's, or a durable engine's for its walks) reaches a PostgreSQL store
// from its own thread: a pool of its own, on the keeper's runtime, from the store's settings (no
// version check, no migrations: the store did both), of one connection, opened when the keeper
// starts. The keeper extends its claims one after another, so one session serves it; whoever holds
// a keeper holds that session beside its store's.
korvel_runtime::ClaimStoreOpener postgres_claim_store(
    korvel_postgres::PostgresBackend::SiblingSettings settings);

}  // namespace korvel_py
