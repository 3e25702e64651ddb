#pragma once

// The pooled worker: a loop on a single-threaded runtime that polls a shared store for ready tasks
// of the workflows it serves, claims one at a time for a limited lifetime, runs it through the task
// executor and settles the outcome into the instance's snapshot. Workers in one process or in
// several (sharing one PostgreSQL database) share the work through the store's claims alone.
//
//   auto worker = PooledWorker::create("w1", store, {.claim_ttl = Duration{300, 0},
//                                                    .poll_interval = Duration{5, 0}},
//                                      share_claim_store(store));
//   auto handle = spawn_with_executor(io.get_executor(), std::move(*worker), executor,
//                                     std::move(workflows));
//   ... io.run() ...; handle->shutdown();   // from any thread
//
// What one cycle does, and the guarantees it keeps:
//  - The first poll comes at once; ticks that fall due while the worker is busy follow at once
//    afterwards until the schedule has caught up. A stop command is preferred over a due tick,
//    cuts short a poll that is still waiting (for a connection, for the server; the poll is
//    cancelled and leaves the store as a failed poll does) and is looked at again before each
//    task. A poll asks only for tasks of the served definitions; a storage error of a poll is
//    skipped and the worker polls again at the next tick.
//  - A task is run only after its claim is granted and a fresh read shows the instance still in
//    progress at that task, of the same definition, without the task's result; every save that
//    settles it (deadline, success, retry, failure) is made only while that still holds, so a late
//    save never overwrites a pause, a cancel or a worker that took over a lapsed claim. A pending
//    cancel or pause request is applied right after the claim and after a success.
//  - The node a claimed id stands for is found as a durable walk finds its place: from the root,
//    passing every node whose result is stored, its input replayed from those results (so a join
//    at which a durable walk left an instance is claimed and run as a task, fed from the stored
//    branch results). Results are kept by id: where an id appears twice, the node taken up is the
//    one a durable walk would run, and an instance whose offered id names neither that node nor
//    one passed on the way is left untouched, its claim released, for a durable resume; the
//    worker marks it left in the store (TaskClaimStore::leave_instance), so no worker's poll
//    offers it while it still stands as it was left, however many there are, and the polls take
//    it up again once anything has changed it.
//  - A settling save that the store refuses (a snapshot too large to store) ends the instance
//    Failed with the refusal's text, as a durable walk's does, and the claim is released; only a
//    store failure (a lost connection) leaves the claim to lapse and the task to run again. An
//    offered id that the definition lacks, at which the instance stands, fails it the same way.
//  - A task offered with its result already stored (whoever ran it stopped, or was paused, before
//    moving the instance past it) is not run again: the instance is settled from that result, as
//    after a success, under the same claim and conditions. So no instance stays stranded at a
//    finished task, whatever left it there.
//  - While a task runs (or a fork under the claim), the worker's claim keeper extends the claim at
//    half its lifetime, on a thread and runtime of its own: whatever the task does (suspends, or
//    blocks the worker's thread in a call that never yields), the claim does not lapse while the
//    worker lives. A task with a deadline is also looked at on the worker's runtime at half the
//    claim lifetime, whenever it suspends, and ended once its stored deadline has passed.
//  - After a task, the worker takes the instance on to where it rests: the next task; a delay
//    (parked, its input recorded); a signal wait (its oldest buffered event taken, else parked); a
//    fork, stored standing there and offered on its own, whose branches a worker then runs under
//    that claim, kept as a task's is, with the runtime's own fork step, each result stored as it
//    finishes (a worker killed midway leaves them for the next, which runs only the rest), its
//    join then fed from them; or the end, which
//    completes the instance in the settling save itself unless a pause or cancel request waits
//    (then the result is saved, the request applied, and the completion follows only when none
//    applied). A fork whose branch waits at a delay or signal parks at the fork, for a durable
//    resume to take on. An attempt that the executor reports as interrupted (what stops a program)
//    is a task failure on a worker, retried by the task's policy, in a fork's branches too.
//  - Only a stop ends the loop: a stop command, a closed command queue, and an executor that
//    reports that it can run no task any more (the task it held is left unsettled and its claim
//    released, so another worker takes it up at once). What one task or instance does (a failure,
//    a timeout, a refused save) ends or retries that instance; the worker goes on polling.
//
// Threads: everything but WorkerHandle::shutdown runs on the runtime that spawned the worker,
// except the claim keeper, which runs on a thread of its own from the spawn to the loop's end and
// reaches the store only through the store that its opener gives it (ClaimStoreOpener).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/task_executor.hpp"

namespace korvel_runtime {

// A definition that a worker serves, shared read-only with whoever built it.
struct ExternalWorkflow {
  std::shared_ptr<const korvel_core::WorkflowContinuation> definition;
};

// The served definitions by definition hash.
using ExternalWorkflows = std::unordered_map<std::string, ExternalWorkflow>;

// What can be sent to a running worker's loop.
enum class WorkerCommand { Shutdown };

struct WorkerSettings {
  // Each claim lapses this long after it is granted; while the task runs, the claim keeper moves
  // its expiry to this long past now at every half of it. Absent, or beyond the signed 64-bit
  // range of milliseconds: claims never lapse, the worker starts no claim keeper, and no deadline
  // check runs while a task runs.
  std::optional<korvel_core::Duration> claim_ttl;
  korvel_core::Duration poll_interval;  // the period of the poll timer
  std::size_t batch_size = 1;           // the limit of each poll
};

// Opens the store through which the worker's claim keeper extends claims. It is called once, on
// the keeper's own thread and awaited on the keeper's runtime, when the keeper starts (the spawn
// waits for it and fails with its error); the store it answers is used and let go on that thread
// only, before the keeper's runtime goes. It must therefore own what it uses, and touch
// nothing that is bound to another runtime: a store bound to the runtime that opened it (the
// PostgreSQL store's pool) is opened anew for the keeper, on the same database.
using ClaimStoreOpener = std::function<asio::awaitable<
    korvel_persistence::BackendResult<std::shared_ptr<const korvel_persistence::Backend>>>()>;

// The opener of a store that may be used from any thread and runtime (the in-memory store): it
// answers `store` itself, shared.
ClaimStoreOpener share_claim_store(std::shared_ptr<const korvel_persistence::Backend> store);

// The shortest claim lifetime that the claim keeper can keep: it extends a claim at half its
// lifetime, through a store round trip that must land well before the claim lapses, and without
// a claim it wakes every half lifetime. PooledWorker::create accepts shorter lifetimes (down to
// 2 ns; tests make claims of milliseconds lapse or be extended); an interface for users (the
// Python module's worker) refuses them.
inline constexpr korvel_core::Duration kLeastKeptClaimLifetime{0, 100'000'000};

// A worker's identity, store and settings, checked once: the poll interval is above zero and a
// claim lifetime is at least 2 nanoseconds, so that neither periodic timer has a zero period.
class PooledWorker {
 public:
  // The worker, or the text that refuses its settings. `claim_store` opens the claim keeper's
  // store (see ClaimStoreOpener); it must not be empty.
  static std::expected<PooledWorker, std::string> create(
      std::string worker_id, std::shared_ptr<const korvel_persistence::Backend> backend,
      WorkerSettings settings, ClaimStoreOpener claim_store);

  // The id under which it polls, claims, and records failed attempts.
  const std::string& worker_id() const { return worker_id_; }
  const std::shared_ptr<const korvel_persistence::Backend>& backend() const { return backend_; }
  const WorkerSettings& settings() const { return settings_; }
  const ClaimStoreOpener& claim_store() const { return claim_store_; }

 private:
  PooledWorker(std::string worker_id, std::shared_ptr<const korvel_persistence::Backend> backend,
               WorkerSettings settings, ClaimStoreOpener claim_store)
      : worker_id_(std::move(worker_id)),
        backend_(std::move(backend)),
        settings_(settings),
        claim_store_(std::move(claim_store)) {}

  std::string worker_id_;
  std::shared_ptr<const korvel_persistence::Backend> backend_;
  WorkerSettings settings_;
  ClaimStoreOpener claim_store_;
};

// The handle of a spawned worker. Copies refer to the same worker. It holds no share of the
// worker's store: a store bound to the worker's runtime (a PostgreSQL pool) must go before that
// runtime, whoever still holds a handle.
class WorkerHandle {
 public:
  // Asks the loop to stop without waiting: it stops the next time it looks at its command queue
  // (while waiting for its next poll or for a poll's answer, or before its next task; a task
  // that runs is finished first). Dropped silently when a stop already waits or the loop has
  // ended. Safe from any thread.
  void shutdown() const;

  // Waits for the loop to end and returns its result. Only the first join waits; every later one
  // returns at once with nothing. A loop that did not run to its end (its runtime dropped it, or
  // it ended by an exception) gives RuntimeError::Join. Call it on the worker's runtime.
  asio::awaitable<RuntimeResult<void>> join() const;

  struct Inner;

 private:
  friend std::expected<WorkerHandle, std::string> spawn_with_executor(
      const asio::any_io_executor&, PooledWorker, SharedTaskExecutor, ExternalWorkflows);
  explicit WorkerHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

// Starts the worker's claim keeper (a thread with a runtime of its own; none without a claim
// lifetime) and waits for it to open its store, spawns the worker's loop on `executor` (it first
// runs once the caller yields to the runtime) and returns its handle; or, with nothing started
// (the keeper's thread joined), the text of what stopped it: the system's refusal of the keeper's
// thread, or the store's error for the keeper's open. The wait for that open goes through the
// calling thread's wait handler (korvel/core/waiting.hpp), in stretches: a handler that gives it
// up has the open cancelled and the spawn fail. The loop owns the worker, the claim keeper, the
// task executor and the served definitions until it ends; the keeper is stopped and its thread
// joined when the loop ends, or when the runtime drops the loop unfinished.
std::expected<WorkerHandle, std::string> spawn_with_executor(const asio::any_io_executor& executor,
                                                             PooledWorker worker,
                                                             SharedTaskExecutor task_executor,
                                                             ExternalWorkflows workflows);

}  // namespace korvel_runtime
