#pragma once

// The thread of a started worker, and what other threads share with it.
//
// `PyWorker.start` hands a ThreadStart to a new thread, which builds its own single-threaded
// runtime, opens its store (a PostgreSQL pool of its own, or the shared in-memory store), spawns
// the pooled worker's loop (the spawn waits for the worker's claim keeper to open its own store,
// on PostgreSQL a second session; a failure of either open is the text `start` raises), sends
// the worker's handle back over the hand-off and drives its runtime until the loop ends. Then it
// closes its WorkerRuntime, lets the store requests that have started finish, lets its store go
// and drops the runtime, with every operation still queued on it.
//
// The thread takes no interpreter lock before it has sent the hand-off, so `start` may wait for
// it holding the lock. Afterwards it takes the lock only inside the task executor and, as it
// ends, to leave its Python identity (take_python_identity), each time through PythonEntry.
//
// Nothing runs that nobody can stop: `start` may be interrupted (Ctrl-C) while the thread
// connects, or between the hand-off and its return. The thread therefore serves only once
// `start` has taken the worker on (StartDecision); a start that gives up instead cancels the
// connect (the worker's, or its claim keeper's, whose thread the spawn then joins), which ends at
// its next wait and closes what it had opened, or, after the hand-off, makes the worker's loop
// end before its first poll.
//
// Interpreter exit: the first start registers an exit hook with the interpreter's `atexit`. At
// exit, before the interpreter begins to finalise, the hook refuses every later PythonEntry, asks
// every running worker to stop, and waits, with the lock released, until no worker thread is
// inside Python and every worker loop has ended. A worker that meets the refusal leaves the task
// it holds unsettled (what it finished stored, its claim released for another worker) and stops.
// So no worker thread ever asks for the lock while the interpreter finalises, where asking would
// end the thread by unwinding it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "backend/backend_kind.hpp"
#include "korvel/runtime/task_executor.hpp"
#include "korvel/runtime/worker.hpp"

namespace korvel_py {

// The worker thread's runtime as other threads reach it: store requests may be spawned on it only
// while the thread still has it. Thread safe.
//
// It holds the worker's store for those requests and hands it to each one when the request starts
// to run on the worker thread, never before: a request that is still queued when the runtime
// closes holds no share of the store, and the thread lets the requests that have started finish
// before it lets the store go. So a store bound to the runtime (a PostgreSQL pool) always goes
// while the runtime is still there.
class WorkerRuntime : public std::enable_shared_from_this<WorkerRuntime> {
 public:
  using Store = std::shared_ptr<const BackendKind>;
  using Reply = korvel_persistence::BackendResult<void>;
  // A store request, made into an operation once the store is known.
  using Request = std::function<asio::awaitable<Reply>(Store store)>;

  WorkerRuntime(asio::io_context& context, Store store)
      : context_(&context), store_(std::move(store)) {}

  // Spawns `request` on the runtime, where it runs whenever the worker loop waits, and returns
  // the future of its reply; none once the runtime has closed. A request that has not started
  // when the runtime closes never runs: its future then reports a broken promise.
  std::optional<std::future<Reply>> spawn(Request request);

  // Called by the worker thread when its loop has ended: later spawns fail, requests not yet
  // started will not run, and the store is let go.
  void close();
  // Whether a request that started before close is still running.
  bool busy() const;

 private:
  static asio::awaitable<void> run_request(std::shared_ptr<WorkerRuntime> self,
                                           std::promise<Reply> reply, Request request);

  mutable std::mutex mu_;
  asio::io_context* context_;  // null once closed
  Store store_;                // null once closed
  int running_ = 0;            // requests started and not finished
};

// How the worker thread ended; read once the thread has been joined.
struct ThreadOutcome {
  std::atomic<bool> panicked{false};  // a failure escaped the thread's body
  // Set as the last thing the thread's body does, so that a join can wait for the end in
  // stretches (answering Ctrl-C between them) before it joins the thread, which is then at once.
  std::mutex mu;
  std::condition_variable ended_changed;
  bool ended = false;  // guarded by mu
};

// What the worker thread sends back to `start`: the worker's handle and its runtime, or the text
// of what stopped it from starting.
struct Started {
  korvel_runtime::WorkerHandle handle;
  std::shared_ptr<WorkerRuntime> runtime;
};
using HandOff = std::variant<Started, std::string>;

// What `start` decided about the worker its thread is starting: to take it on (its handle is
// returned to Python) or to give it up (the start raises). Only the first decision counts.
// Thread safe.
class StartDecision {
 public:
  void take_on() { decide(State::TakenOn); }
  void give_up() { decide(State::GivenUp); }

  // Whether `start` gave the worker up; the thread asks it between the waits of its connect.
  bool given_up() const;
  // Blocks until `start` has decided; true when it took the worker on. `start` decides as soon
  // as it has the hand-off, so the wait is short.
  bool wait_taken_on();

 private:
  enum class State { Pending, TakenOn, GivenUp };
  void decide(State state);

  mutable std::mutex mu_;
  std::condition_variable decided_;
  State state_ = State::Pending;
};

// Everything the worker thread takes with it.
struct ThreadStart {
  std::string worker_id;
  std::optional<std::string> postgres_url;   // with it, the thread opens a store of its own
  std::shared_ptr<const BackendKind> store;  // the shared store, used without a URL
  korvel_runtime::WorkerSettings settings;
  korvel_runtime::ExternalWorkflows workflows;
  korvel_runtime::SharedTaskExecutor executor;
  std::promise<HandOff> hand_off;
  std::shared_ptr<StartDecision> decision;
  std::shared_ptr<ThreadOutcome> outcome;
};

// The worker thread's body. Never throws: a failure that escapes is recorded in the outcome.
void run_worker_thread(ThreadStart start);

// Whether the calling thread is the worker thread that records its end in `outcome`. (Thread ids
// cannot tell: an ended thread's id is given to the next thread started.)
bool is_worker_thread(const ThreadOutcome& outcome);

// The name of a worker's thread: "korvel-worker-" and the worker id, cut to the 15 bytes that
// Linux keeps of a thread name.
std::string worker_thread_name(const std::string& worker_id);

// The worker thread's identity in Python. On its first entry into Python the worker thread
// becomes a threading.Thread named "korvel-worker-" and the worker id (whole), registered as the
// thread's current thread with the lock that marks its thread state alive, as threading's own
// start of a thread does (a daemon thread, which the interpreter's exit does not wait for): a task
// sees that name in threading.current_thread(), and the child of a task's fork() takes that
// thread for its main thread and ends as a script does. From then until the thread ends it keeps
// one thread state, so that the lock stays held between tasks (and what a task keeps per thread,
// a threading.local, stays with the thread as on any Python thread).
//
// take_python_identity requires the interpreter lock, inside a PythonEntry; it does nothing on a
// thread that is not a worker thread, or when done before. A failure leaves the thread as Python
// would see it without an identity and raises nothing. leave_python_identity is called by the
// worker thread as it ends, without the lock: it unregisters the thread and lets its thread state
// go (which releases the lock), unless the interpreter is exiting already, which then forgets
// the thread state itself.
void take_python_identity();
void leave_python_identity();

// Registers the interpreter exit hook once per process. Requires the interpreter lock; false with
// the exception set when the hook cannot be registered.
bool ensure_exit_hook();

// A worker thread's stay inside Python, counted so that the exit hook can wait for it. Empty (the
// thread must not ask for the interpreter lock) once the interpreter is exiting.
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;

  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace korvel_py
