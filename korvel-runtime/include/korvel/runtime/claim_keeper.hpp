#pragma once

// A claim keeper: the one piece of code that extends the claims of a worker, or of the durable
// walks of an engine, on a thread and a single-threaded runtime of its own, so that a claim is
// extended whatever the task that holds it does. A task runs on the worker's (or the walk's)
// runtime thread; a task that blocks that thread (a Python task holds it for its whole call) would
// stop any timer there, and the claim would lapse while the task still runs, letting a worker run
// it beside the one that holds it.
//
// While a task (or a fork under the claim) runs, its runner holds a Kept for its claim. Half the
// claim lifetime after the claim was asked for, and again half a lifetime after each extension,
// the keeper calls extend_task_claim(instance, task, holder, elapsed), until the Kept is dropped.
// It keeps any number of claims at once, each under its own holder id (a worker keeps one at a
// time, under its worker id; the walks of an engine one each, under the walk's holder id).
// `elapsed` is the time since the claim was asked for, or since the start of the last extension
// that succeeded: the store counts an extension from the stored expiry, which lay a lifetime past
// that time, so after each extension the expiry lies one lifetime past the keeper's now (no
// earlier, since the store granted the claim a lifetime after it was asked for, and no later than
// the store's precision), however long the task has run. A worker that dies therefore leaves its
// task to be taken up about one lifetime after its last extension.
//
// A failed extension is tried again every quarter
// lifetime for as long as the claim is kept, past the claim's expiry too: once the store can be
// reached again, the first extension asks for all the time since the last one that succeeded, so
// a claim that lapsed during an outage and that no other worker took over meanwhile is revived a
// lifetime past now. (An extension that failed although the store applied it is counted again by
// the next one: the claim then lies ahead by that much until the task ends.) The store's answer
// is not looked at otherwise (a claim released or taken over meanwhile is refused by the store).
// An extension already sent when its Kept is dropped is let to finish; it cannot revive a
// released claim (the store refuses a missing claim), so the worker never waits for the store on
// the keeper's behalf.
//
// The keeper reaches the store only through the store that the worker's ClaimStoreOpener gives
// it, opened on the keeper's runtime as soon as its thread starts, before it keeps anything: the
// worker's spawn waits for that open (wait_for_store) and fails with its error, so a worker that
// could not keep its claims (on PostgreSQL, a session the server refuses) never claims a task.
// A store once open is kept for the keeper's life (a lost PostgreSQL session is opened anew by
// its pool at the next extension); it is used and let go on the keeper's thread, before the
// keeper's runtime goes.
//
// Cost to the worker: keep() and Kept's destructor take an uncontended lock and move the two ids
// in and out; they never post to or wake the keeper's thread. Kept::retarget, at every step of a
// walk, takes only a lock of that one claim's (shared with the keeper, not with the other claims'
// runners) and copies nothing. The keeper wakes every half
// lifetime without a claim (a claim kept meanwhile is due no earlier than that wake, less
// the moment between asking for the claim and keeping it), and at the
// claim's due time with one, so a task that ends within half a lifetime costs it nothing.
//
// Threads: keep() and Kept's destructor may be called from any thread, for any number of claims;
// wait_for_store() from the thread that made the keeper,
// whose wait handler it answers. Everything else of the keeper runs on its thread. The
// destructor stops the keeper (an extension or an open in flight is cancelled at its wait), lets
// the store go on the keeper's thread and joins that thread; every Kept must be gone by then.
// Nothing of it touches the interpreter or any runtime but its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "korvel/core/time.hpp"
#include "korvel/runtime/worker.hpp"

namespace korvel_runtime {

class ClaimKeeper {
 public:
  struct Core;
  struct Record;  // one kept claim

  // A keeper of claims that last `lifetime`, reaching the store through `opener`: with a
  // lifetime (one that a claim can last: SignedDuration), a thread of its own is started; without
  // one, claims never lapse and the keeper keeps nothing. Claims kept without a holder of their
  // own are kept under `default_holder`. Throws std::system_error when the system refuses the
  // thread.
  ClaimKeeper(std::optional<korvel_core::Duration> lifetime, ClaimStoreOpener opener,
              std::string default_holder = {});
  // The keeper of `worker`'s claims: its claim lifetime and store, under its worker id.
  explicit ClaimKeeper(const PooledWorker& worker);
  ~ClaimKeeper();
  ClaimKeeper(const ClaimKeeper&) = delete;
  ClaimKeeper& operator=(const ClaimKeeper&) = delete;

  // While it lives, the keeper extends one claim. Dropping it stops the extensions without
  // waiting. Move-only; must not outlive its keeper.
  class Kept {
   public:
    Kept() = default;
    Kept(Kept&& other) noexcept : core_(other.core_), record_(other.record_) {
      other.core_ = nullptr;
    }
    Kept& operator=(Kept&& other) noexcept;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { stop(); }

    // Keeps, instead of the claim kept, the claim of `task_id` of the same instance and holder,
    // asked for at `asked_at`, as a new keep would, reusing what the old one took: a walk moves
    // its claim on at every step. `task_id` is not copied: it must stay valid until the next
    // retarget or until the Kept is dropped (a walk names the keys it holds, which it keeps). An
    // empty Kept stays empty.
    void retarget(std::string_view task_id, std::chrono::steady_clock::time_point asked_at);
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class ClaimKeeper;
    Kept(Core* core, Record* record) : core_(core), record_(record) {}
    void stop() noexcept;

    Core* core_ = nullptr;
    Record* record_ = nullptr;  // the keeper's, until stop() drops it
  };

  // Waits for the keeper's first open of its store: none once it is open (or when the keeper
  // keeps nothing), else the text of the failure, the store's error as it is. The wait goes
  // through the calling thread's wait handler in stretches (korvel/core/waiting.hpp); one that is
  // given up answers a text of its own, and the destructor then cancels the open in flight.
  [[nodiscard]] std::optional<std::string> wait_for_store() const;

  // Starts keeping the claim that `holder` holds on (`instance_id`, `task_id`), asked for at
  // `asked_at` (before the store was asked: the claim lasts a lifetime from no earlier than that);
  // an empty Kept when the keeper keeps nothing. Without a holder, the default holder's.
  [[nodiscard]] Kept keep(std::string instance_id, std::string task_id,
                          std::chrono::steady_clock::time_point asked_at) const;
  [[nodiscard]] Kept keep(std::string instance_id, std::string task_id, std::string holder,
                          std::chrono::steady_clock::time_point asked_at) const;

 private:
  std::unique_ptr<Core> core_;  // null without a claim lifetime
  std::thread thread_;
};

}  // namespace korvel_runtime
