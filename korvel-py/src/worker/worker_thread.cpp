#include "worker/worker_thread.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "backend/postgres_backend.hpp"
#include "korvel/core/catch_all.hpp"
#include "korvel/core/waiting.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/runtime/helpers/blocking_driver.hpp"
#include "korvel/runtime/helpers/join_handle.hpp"
#include "per_process.hpp"
#include "python/class_record.hpp"
#include "python/gil.hpp"
#include "python/interruption.hpp"
#include "python/ref.hpp"

namespace korvel_py {
namespace {

using korvel_runtime::WorkerHandle;
using python::Ref;

// The process-wide record of worker threads and of their stays inside Python, which the exit
// hook closes and waits for. Never destroyed: worker threads may still run while the process
// tears down its static objects.
class ExitGate {
 public:
  bool enter() {
    std::lock_guard lock(mu_);
    if (exiting_) return false;
    ++in_python_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --in_python_;
    changed_.notify_all();
  }

  // A running worker, asked to stop at once when the interpreter is exiting already.
  std::uint64_t add_worker(const WorkerHandle& handle) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++last_id_;
    workers_.emplace(id, handle);
    if (exiting_) handle.shutdown();
    return id;
  }
  void remove_worker(std::uint64_t id) {
    std::lock_guard lock(mu_);
    workers_.erase(id);
    changed_.notify_all();
  }

  // Refuses later entries, asks every worker to stop, and waits until no worker thread is inside
  // Python and every worker's loop has ended. The wait runs through the calling thread's wait
  // handler, in stretches that answer Ctrl-C: an interrupted wait gives up on the loops (their
  // threads can no longer enter Python, and they end on their own), but still lasts until no
  // worker thread is inside Python, since one that is could not take the lock back from the
  // finalising interpreter without being unwound through frames that cannot pass it. False when
  // it was interrupted.
  bool close_and_wait() {
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      for (const auto& [id, handle] : workers_) handle.shutdown();
    }
    if (korvel_core::wait_until_ready(mu_, changed_, [this] {
          return in_python_ == 0 && workers_.empty();
        })) {
      return true;
    }
    korvel_core::wait_for_others([this] {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return in_python_ == 0; });
    });
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool exiting_ = false;
  int in_python_ = 0;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, WorkerHandle> workers_;
};

// A child made by fork() starts with a gate of its own: none of the parent's workers run there.
ExitGate& exit_gate() { return per_process<ExitGate>(); }

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  python::Interruption interruption;
  {
    python::InterruptibleWaits waits(interruption,
                                     python::InterruptibleWaits::GilDuringWaits::Release);
    (void)exit_gate().close_and_wait();
  }
  if (interruption.raise_kept()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_korvel_workers_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// The worker thread's waits while it connects (its store, then its claim keeper's): they run as
// they are (the thread holds nothing that another thread needs), and are given up once `start`
// has given the worker up.
class ConnectWaits final : public korvel_core::WaitHandler {
 public:
  explicit ConnectWaits(const StartDecision& decision) : decision_(decision), scope_(*this) {}

  void run_wait(void (*wait)(void*), void* arg) override { wait(arg); }
  bool interrupted() override { return decision_.given_up(); }

 private:
  const StartDecision& decision_;
  korvel_core::ScopedWaitHandler scope_;
};

// The thread's own store: a PostgreSQL pool opened on its runtime, or the shared store, taken
// out of `start` so that the thread's teardown lets it go. The failure is the text that `start`
// raises.
//
// The connect is driven until it has finished, not until the runtime runs dry (the pool keeps
// work of its own there). A start that gives the worker up meanwhile cancels it (through the
// thread's ConnectWaits): it ends at the wait it is at (a retry pause, the server's answer, the
// migration lock) and closes whatever it had opened.
std::expected<std::shared_ptr<const BackendKind>, std::string> open_store(asio::io_context& io,
                                                                          ThreadStart& start) {
  if (!start.postgres_url) return std::move(start.store);
  korvel_runtime::helpers::BlockingDriver driver(io);
  auto connected = driver.block_on(
      korvel_postgres::PostgresBackend::connect(*start.postgres_url, store_options()));
  if (!connected) {
    return std::unexpected(
        korvel_runtime::RuntimeError::join(std::move(connected.error())).message());
  }
  if (!*connected) return std::unexpected(connected->error().message());
  return std::make_shared<const BackendKind>(BackendKind::Postgres(std::move(**connected)));
}

// How the worker's claim keeper reaches `store` from its own thread: the PostgreSQL store, bound
// to this thread's runtime, through a sibling opened there (it takes only the settings, never a
// share of this thread's store); the in-memory store, which any thread may use, as it is.
korvel_runtime::ClaimStoreOpener claim_store_opener(
    const std::shared_ptr<const BackendKind>& store) {
  if (const auto* postgres = std::get_if<BackendKind::Postgres>(&store->store())) {
    return postgres_claim_store((*postgres)->sibling_settings());
  }
  return korvel_runtime::share_claim_store(store);
}

asio::awaitable<void> wait_for_loop(WorkerHandle handle) { (void)co_await handle.join(); }

// What the thread lets go when it ends, in this order, however it ends: the runtime closes to
// other threads and the store requests that have started finish, the thread's copy of the handle
// goes, the store goes while the runtime is still there, the runtime goes with every operation
// still queued on it, and only then does the exit hook stop waiting for this thread.
struct Teardown {
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<const BackendKind> store;
  std::shared_ptr<WorkerRuntime> runtime;
  std::optional<WorkerHandle> handle;
  std::optional<std::uint64_t> registration;

  ~Teardown() {
    if (runtime) {
      runtime->close();
      while (runtime->busy()) {
        if (io->stopped()) io->restart();
        // A handler's exception must not leave a destructor; the request it belonged to is over.
        korvel_core::catch_all([this] { io->run_one(); }, [](const std::exception_ptr&) {});
      }
    }
    handle.reset();
    store.reset();
    io.reset();
    if (registration) exit_gate().remove_worker(*registration);
  }
};

void run_worker(ThreadStart& start) {
  pthread_setname_np(pthread_self(), worker_thread_name(start.worker_id).c_str());
  bool ended = false;  // set by the loop's end; outlives everything the runtime holds
  Teardown owned;
  try {
    owned.io = std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    start.hand_off.set_value(HandOff(error.code().message()));
    return;
  }
  asio::io_context& io = *owned.io;
  // Both connects, the worker's store and (in the spawn) its claim keeper's, are given up when
  // `start` gives the worker up; a keeper given up is stopped and its thread joined in the spawn.
  std::optional<ConnectWaits> connect_waits(std::in_place, *start.decision);
  auto store = open_store(io, start);
  if (!store) {
    start.hand_off.set_value(HandOff(std::move(store.error())));
    return;
  }
  owned.store = std::move(*store);
  // The settings were checked when the PyWorker was made.
  auto worker = korvel_runtime::PooledWorker::create(start.worker_id, owned.store, start.settings,
                                                     claim_store_opener(owned.store));
  if (!worker) {
    start.hand_off.set_value(HandOff(std::move(worker.error())));
    return;
  }
  auto spawned = korvel_runtime::spawn_with_executor(
      io.get_executor(), std::move(*worker), std::move(start.executor), std::move(start.workflows));
  if (!spawned) {
    start.hand_off.set_value(HandOff(std::move(spawned.error())));
    return;
  }
  connect_waits.reset();
  owned.runtime = std::make_shared<WorkerRuntime>(io, owned.store);
  owned.handle = std::move(*spawned);
  owned.registration = exit_gate().add_worker(*owned.handle);
  start.hand_off.set_value(HandOff(Started{*owned.handle, owned.runtime}));
  // Nobody holds a handle to a worker that `start` gave up: its loop ends at its first look at
  // the command queue, before it polls.
  if (!start.decision->wait_taken_on()) owned.handle->shutdown();

  asio::co_spawn(io, wait_for_loop(*owned.handle), [&](std::exception_ptr) {
    ended = true;
    io.stop();
  });
  // A task that calls back into a blocking method of this worker (or of an engine) from this
  // thread is refused instead of waiting for itself.
  korvel_runtime::helpers::DrivingRuntimeScope driving;
  while (!ended) {
    if (io.stopped()) io.restart();
    io.run();
  }
}

}  // namespace

std::optional<std::future<WorkerRuntime::Reply>> WorkerRuntime::spawn(Request request) {
  std::promise<Reply> reply;
  std::future<Reply> answer = reply.get_future();
  std::lock_guard lock(mu_);
  if (context_ == nullptr) return std::nullopt;
  // Dropping the join handle detaches the operation; it answers through its promise.
  (void)korvel_runtime::helpers::spawn_joinable(
      context_->get_executor(),
      run_request(shared_from_this(), std::move(reply), std::move(request)));
  return answer;
}

asio::awaitable<void> WorkerRuntime::run_request(std::shared_ptr<WorkerRuntime> self,
                                                 std::promise<Reply> reply, Request request) {
  Store store;
  {
    std::lock_guard lock(self->mu_);
    if (!self->store_) co_return;  // closed before it started: the reply's promise breaks
    store = self->store_;
    ++self->running_;
  }
  struct Finished {
    WorkerRuntime& runtime;
    ~Finished() {
      std::lock_guard lock(runtime.mu_);
      --runtime.running_;
    }
  } finished{*self};
  auto result = co_await request(std::move(store));
  reply.set_value(std::move(result));
}

void WorkerRuntime::close() {
  std::lock_guard lock(mu_);
  context_ = nullptr;
  store_.reset();
}

bool WorkerRuntime::busy() const {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

bool StartDecision::given_up() const {
  std::lock_guard lock(mu_);
  return state_ == State::GivenUp;
}

bool StartDecision::wait_taken_on() {
  std::unique_lock lock(mu_);
  decided_.wait(lock, [this] { return state_ != State::Pending; });
  return state_ == State::TakenOn;
}

void StartDecision::decide(State state) {
  std::lock_guard lock(mu_);
  if (state_ != State::Pending) return;
  state_ = state;
  decided_.notify_all();
}

std::string worker_thread_name(const std::string& worker_id) {
  constexpr std::size_t kLinuxThreadNameBytes = 15;
  std::string name = "korvel-worker-" + worker_id;
  if (name.size() > kLinuxThreadNameBytes) name.resize(kLinuxThreadNameBytes);
  return name;
}

namespace {

thread_local const ThreadOutcome* this_threads_worker = nullptr;

// What threading's start of a thread does on the new thread, for the calling thread: the ident,
// the lock that the thread state releases when it goes, the native id, started, and the entry in
// the table of running threads (from which current_thread() answers). And its undoing, as the end
// of such a thread does it.
constexpr const char* kIdentitySource = R"(import threading as _threading

def _korvel_adopt(name):
    thread = _threading.Thread(name=name, daemon=True)
    thread._set_ident()
    thread._set_tstate_lock()
    if _threading._HAVE_THREAD_NATIVE_ID:
        thread._set_native_id()
    thread._started.set()
    with _threading._active_limbo_lock:
        _threading._active[thread._ident] = thread
    return thread

def _korvel_leave(thread):
    with _threading._active_limbo_lock:
        if _threading._active.get(thread._ident) is thread:
            del _threading._active[thread._ident]
)";

// The namespace that defines the two functions above, made on first use and kept for the life of
// the process.
python::ProcessWideObject identity_namespace;

PyObject* make_identity_namespace() {
  Ref code = Ref::steal(
      Py_CompileStringExFlags(kIdentitySource, "<korvel-worker>", Py_file_input, nullptr, -1));
  if (!code) return nullptr;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return nullptr;
  }
  if (!Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()))) return nullptr;
  return globals.release();
}

// Calls the function `name` of the identity namespace with `argument`. Requires the lock.
Ref call_identity_function(const char* name, PyObject* argument) {
  PyObject* globals = identity_namespace.get_or_create(make_identity_namespace);  // borrowed
  if (globals == nullptr) return {};
  PyObject* function = PyDict_GetItemString(globals, name);  // borrowed
  if (function == nullptr) return {};
  return Ref::steal(PyObject_CallOneArg(function, argument));
}

// The calling worker thread's Python identity (see take_python_identity).
struct PythonIdentity {
  std::optional<std::string> name;  // set by the worker thread as it starts
  bool tried = false;
  Ref thread;                    // the threading.Thread, once taken
  PyGILState_STATE kept{};       // the hold that keeps the thread state, with `thread`
};
thread_local PythonIdentity python_identity;

}  // namespace

bool is_worker_thread(const ThreadOutcome& outcome) { return this_threads_worker == &outcome; }

void take_python_identity() {
  PythonIdentity& identity = python_identity;
  if (!identity.name || identity.tried) return;
  identity.tried = true;
  Ref name = Ref::steal(
      PyUnicode_DecodeUTF8(identity.name->data(), identity.name->size(), "replace"));
  Ref thread = name ? call_identity_function("_korvel_adopt", name.get()) : Ref();
  if (!thread) {
    PyErr_Clear();
    return;
  }
  identity.thread = std::move(thread);
  identity.kept = PyGILState_Ensure();
}

void leave_python_identity() {
  PythonIdentity& identity = python_identity;
  if (!identity.thread) return;
  PythonEntry entry;
  if (!entry) {
    (void)identity.thread.release();  // the exiting interpreter's to forget, with the state
    return;
  }
  auto gil = python::GilAcquire::try_acquire();
  if (!gil) {
    (void)identity.thread.release();
    return;
  }
  if (!call_identity_function("_korvel_leave", identity.thread.get())) PyErr_Clear();
  identity.thread = Ref();
  // The scope's own release then lets the thread state go, and with it the thread's lock.
  PyGILState_Release(identity.kept);
}

void run_worker_thread(ThreadStart start) {
  std::shared_ptr<ThreadOutcome> outcome = start.outcome;
  this_threads_worker = outcome.get();
  python_identity.name = "korvel-worker-" + start.worker_id;
  korvel_core::catch_all([&] { run_worker(start); },
                         [&](const std::exception_ptr&) { outcome->panicked = true; });
  leave_python_identity();
  std::lock_guard lock(outcome->mu);
  outcome->ended = true;
  outcome->ended_changed.notify_all();
}

bool ensure_exit_hook() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&exit_hook_def, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

PythonEntry::PythonEntry() : entered_(exit_gate().enter()) {}

PythonEntry::~PythonEntry() {
  if (entered_) exit_gate().leave();
}

}  // namespace korvel_py
