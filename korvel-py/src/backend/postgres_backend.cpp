/*
 * Builds the Python class PyPostgresBackend and the helpers that connect a PostgreSQL store. The
 * constructor reads the URL and then calls connect_store, which makes a runtime, blocks on the
 * store's connect and turns each failure into RuntimeError. The connected store, its runtime and
 * the URL are boxed together with the creating process. postgres_backend_of checks type and
 * process before copying that record out. The option builders give every connection the same pool
 * and row settings, and postgres_claim_store packages the settings a claim keeper later uses to
 * open its own one-connection pool.
 */
#include "backend/postgres_backend.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "korvel/runtime/error.hpp"
#include "python/args.hpp"
#include "python/class_record.hpp"
#include "python/errors.hpp"
#include "python/interruption.hpp"

namespace korvel_py {
namespace {

using korvel_postgres::PostgresBackend;
using python::Args;

python::ProcessWideObject postgres_backend_class;

constexpr const char* kNewParameters[] = {"url"};
const python::Signature kNewSignature{"PyPostgresBackend", kNewParameters, 1};

PyObject* backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Args a{kNewSignature, args, kwargs};
    // The URL is read before ok() is checked, so a missing or embedded-NUL argument fails without
    // any connection being attempted.
    std::string url = a.nul_free_str(0);
    if (!a.ok()) return nullptr;
    // The callable name passed here appears in the refusal raised when this thread already drives
    // a runtime.
    std::optional<ConnectedStore> connected = connect_store(url, "PyPostgresBackend()");
    if (!connected) return nullptr;
    // The URL is stored beside the connected store because engines and workers connect again from
    // it.
    return python::box_new(type, PostgresBackendRecord{std::move(*connected), std::move(url), {}})
        .release();
  });
}

// The repr is fixed so the URL, which may carry credentials, is never shown.
PyObject* backend_repr(PyObject*) { return PyUnicode_FromString("PostgresBackend(...)"); }

PyType_Slot backend_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(backend_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(process_bound_dealloc<PostgresBackendRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(backend_repr)},
    {Py_tp_doc, const_cast<char*>("PyPostgresBackend(url)\n--\n\n"
                                  "Python-exposed `PostgreSQL` persistence backend.\n\n"
                                  "Connects to a `PostgreSQL` database and stores workflow "
                                  "snapshots durably.\n"
                                  "Runs migrations automatically on first connect.")},
    {0, nullptr},
};

PyType_Spec backend_spec = {"builtins.PyPostgresBackend",
                            static_cast<int>(sizeof(python::PyBox<PostgresBackendRecord>)), 0,
                            python::kClassFlags, backend_slots};

}  // namespace

PyObject* postgres_backend_type() {
  return postgres_backend_class.get_or_create([] { return python::make_class(backend_spec); });
}

void adopt_postgres_backend_type(PyObject* postgres_backend) {
  postgres_backend_class.adopt(postgres_backend);
}

std::optional<PostgresBackendRecord> postgres_backend_of(PyObject* object) {
  PyObject* type = postgres_backend_type();
  if (type == nullptr || !PyObject_TypeCheck(object, python::as_type(type))) return std::nullopt;
  const PostgresBackendRecord& record = python::unbox<PostgresBackendRecord>(object);
  if (refuse_inherited(record.made_in, PostgresBackendRecord::kClassName)) return std::nullopt;
  // Returns a copy of the record. The URL string is copied and the store and runtime are shared,
  // so the caller holds them independently of the Python object's lifetime.
  return record;
}

std::optional<ConnectedStore> connect_store(const std::string& url, std::string_view callable) {
  // The nested-call check runs before make_runtime, so a refused call builds nothing.
  if (refuse_nested_call(callable)) return std::nullopt;
  std::shared_ptr<Runtime> runtime = make_runtime();
  if (!runtime) return std::nullopt;
  // The lock stays held (nothing on the way calls Python); the waits between connect attempts and
  // for the server still answer Ctrl-C, and an interrupted connect unwinds, closing whatever it
  // had opened, before the runtime goes.
  python::Interruption interruption;
  // The lambda is invoked at once, so the InterruptibleWaits exists only for the duration of the
  // block_on call and is gone before the interruption is examined.
  auto done = [&] {
    python::InterruptibleWaits waits(interruption,
                                     python::InterruptibleWaits::GilDuringWaits::Keep);
    return runtime->driver.block_on(PostgresBackend::connect(url, store_options()));
  }();
  // The kept interruption is checked first, so Ctrl-C is what gets raised even when the connect
  // also came back with an error.
  if (interruption.raise_kept()) return std::nullopt;
  // The outer result fails when block_on itself could not finish the coroutine. Its errors are
  // joined into a single message.
  if (!done) {
    python::raise(PyExc_RuntimeError,
                  korvel_runtime::RuntimeError::join(std::move(done.error())).message());
    return std::nullopt;
  }
  // The inner result is the connect's own outcome, for example a refused connection or a failed
  // migration.
  if (!*done) {
    python::raise(PyExc_RuntimeError, done->error().message());
    return std::nullopt;  // the runtime goes with nothing left bound to it
  }
  // The runtime is listed first so the struct's member order, store before runtime, holds for
  // destruction.
  return ConnectedStore{std::move(runtime), std::move(**done)};
}

korvel_postgres::PoolOptions store_pool_options() {
  korvel_postgres::PoolOptions options;
#ifdef KORVEL_PY_TEST_HOOKS
  if (const char* text = std::getenv("KORVEL_TEST_PG_ACQUIRE_TIMEOUT_MS")) {
    // strtoll yields 0 for text with no leading digits, so a malformed value becomes a
    // zero-millisecond acquire timeout rather than an error.
    options.acquire_timeout = std::chrono::milliseconds(std::strtoll(text, nullptr, 10));
  }
#endif
  return options;
}

korvel_postgres::StoreOptions store_options() {
  korvel_postgres::StoreOptions options;
  options.pool = store_pool_options();
#ifdef KORVEL_PY_TEST_HOOKS
  if (const char* text = std::getenv("KORVEL_TEST_PG_MAX_ROW_BYTES")) {
    // As with the timeout, text with no leading digits parses as 0 through strtoull, giving a row
    // limit of zero bytes.
    options.max_row_bytes = std::strtoull(text, nullptr, 10);
  }
#endif
  return options;
}

namespace {

asio::awaitable<
    korvel_persistence::BackendResult<std::shared_ptr<const korvel_persistence::Backend>>>
open_claim_store(korvel_postgres::PostgresBackend::SiblingSettings settings) {
  korvel_postgres::PoolOptions options = store_pool_options();
  // One connection is enough because the keeper extends its claims one at a time.
  options.max_connections = 1;
  auto opened =
      co_await korvel_postgres::PostgresBackend::open_sibling(std::move(settings), options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The sibling store is returned as the generic Backend interface, which is what the
  // claim-keeping code consumes.
  co_return std::shared_ptr<const korvel_persistence::Backend>(std::move(*opened));
}

}  // namespace

korvel_runtime::ClaimStoreOpener postgres_claim_store(
    korvel_postgres::PostgresBackend::SiblingSettings settings) {
  // The settings are captured by move and copied into open_claim_store on each call, so the opener
  // stays usable after it has run once.
  return [settings = std::move(settings)] { return open_claim_store(settings); };
}

}  // namespace korvel_py
