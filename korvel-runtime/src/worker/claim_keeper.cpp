// The claim keeper's thread and runtime (see claim_keeper.hpp).

#include "korvel/runtime/claim_keeper.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel/core/catch_all.hpp"
#include "korvel/core/waiting.hpp"
#include "korvel/runtime/helpers/interval.hpp"
#include "worker/worker_internal.hpp"

namespace korvel_runtime {

namespace {

asio::awaitable<
    korvel_persistence::BackendResult<std::shared_ptr<const korvel_persistence::Backend>>>
answer_shared(std::shared_ptr<const korvel_persistence::Backend> store) {
  co_return store;
}

}  // namespace

ClaimStoreOpener share_claim_store(std::shared_ptr<const korvel_persistence::Backend> store) {
  return [store = std::move(store)] { return answer_shared(store); };
}

using worker_detail::half;

using korvel_persistence::Backend;
using Clock = std::chrono::steady_clock;

namespace {

// A claim kept now, as its runner hands it over (and as an extension copies it).
struct Claim {
  std::string instance_id;
  std::string task_id;
  std::string holder;
  std::uint64_t generation;  // which keep it belongs to
  Clock::time_point due;     // when it is to be extended next
  // The stored expiry lies a lifetime past this time: when the claim was asked for, then the
  // start of its last extension that succeeded.
  Clock::time_point counted_from;
  std::uint64_t moves = 0;  // how often it moved to another task (retarget)
};

// The lock of what moves with one kept claim. It is held only to copy a few fields: by the
// claim's runner as a walk moves the claim on (at every step) and by the keeper as it reads the
// claim for an extension, so it is spun on rather than slept on, and each claim has its own, so
// that the runners of one keeper never wait for each other.
class FieldLock {
 public:
  void lock() noexcept {
    while (held_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { held_.clear(std::memory_order_release); }

 private:
  std::atomic_flag held_;  // clear
};

}  // namespace

// One kept claim. Its instance, holder and generation are fixed once kept; the task kept now, its
// due time, count and moves change under `lock` (retarget on the runner's thread, tried on the
// keeper's). The record stays where it is until its Kept drops it, so the Kept reaches it
// directly.
struct ClaimKeeper::Record {
  explicit Record(Claim kept) : claim(std::move(kept)), task(claim.task_id) {}
  Claim claim;  // its task_id: the task as kept first
  // The task kept now: claim.task_id, or the runner's own copy that retarget named.
  std::string_view task;
  FieldLock lock;

  // The claim as an extension uses it, under `lock`.
  Claim copy() const {
    Claim copied = claim;
    copied.task_id.assign(task);
    return copied;
  }
};

struct ClaimKeeper::Core {
  Core(korvel_core::Duration lifetime, ClaimStoreOpener opener, std::string default_holder)
      : default_holder(std::move(default_holder)),
        half_lifetime(helpers::to_timer_duration(half(lifetime))),
        retry_after(std::max(helpers::to_timer_duration(half(half(lifetime))),
                             std::chrono::nanoseconds(1))),
        opener(std::move(opener)) {}

  // ---- shared with the claims' runners, under `mu` (retarget: the record's lock alone)

  Record* set(std::string instance_id, std::string task_id, std::string holder,
              Clock::time_point asked_at) {
    Claim fresh{std::move(instance_id), std::move(task_id), std::move(holder), 0,
                helpers::saturating_add(asked_at, half_lifetime), asked_at};
    std::lock_guard lock(mu);
    const std::uint64_t generation = fresh.generation = ++last_generation;
    return &claims.try_emplace(generation, std::move(fresh)).first->second;
  }
  void clear(const Record& record) {
    decltype(claims)::node_type dropped;  // its ids are freed outside the lock
    std::lock_guard lock(mu);
    dropped = claims.extract(record.claim.generation);
  }
  // `record`'s claim moved to `task_id`, asked for at `asked_at`. Its `moves` count keeps the
  // answer of an extension of the old claim in flight from touching the new one. Only the
  // record's own lock: the record stays until its Kept, whose runner calls this, drops it.
  void retarget(Record& record, std::string_view task_id, Clock::time_point asked_at) {
    const Clock::time_point due = helpers::saturating_add(asked_at, half_lifetime);
    std::lock_guard lock(record.lock);
    Claim& claim = record.claim;
    record.task = task_id;
    claim.due = due;
    claim.counted_from = asked_at;
    ++claim.moves;
  }
  // When the first kept claim is due for extension; none without one.
  std::optional<Clock::time_point> next_due() {
    std::lock_guard lock(mu);
    std::optional<Clock::time_point> first;
    for (auto& [generation, record] : claims) {
      std::lock_guard fields(record.lock);
      if (!first || record.claim.due < *first) first = record.claim.due;
    }
    return first;
  }
  // Copies of the kept claims whose extension is due.
  std::vector<Claim> due_claims() {
    std::vector<Claim> due;
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu);
    for (auto& [generation, record] : claims) {
      std::lock_guard fields(record.lock);
      if (now >= record.claim.due) due.push_back(record.copy());
    }
    return due;
  }
  // The claim `tried_claim` (as copied for its extension) was tried at `at`: extended, its expiry
  // now lies a lifetime past `at` and the next extension is due half a lifetime later; else the
  // next try is due a quarter lifetime later, counted from the same time as before. Nothing when
  // the claim has gone or moved meanwhile.
  void tried(const Claim& tried_claim, Clock::time_point at, bool extended) {
    std::lock_guard lock(mu);
    auto it = claims.find(tried_claim.generation);
    if (it == claims.end()) return;
    std::lock_guard fields(it->second.lock);
    Claim& claim = it->second.claim;
    if (claim.moves != tried_claim.moves) return;
    if (extended) claim.counted_from = at;
    claim.due = helpers::saturating_add(at, extended ? half_lifetime : retry_after);
  }

  // ---- shared with the thread that made the keeper, under `open_mu`

  // The first open's outcome (none: the store is open), told once.
  void answer_first_open(std::optional<std::string> failure) {
    std::lock_guard lock(open_mu);
    if (first_open_answered) return;
    first_open_failure = std::move(failure);
    first_open_answered = true;
    first_open_changed.notify_all();
  }
  std::optional<std::string> wait_for_first_open() {
    if (!korvel_core::wait_until_ready(open_mu, first_open_changed,
                                       [this] { return first_open_answered; })) {
      return "the worker's start was given up while its claim keeper opened its store";
    }
    std::lock_guard lock(open_mu);
    return first_open_failure;
  }

  // ---- the keeper's thread

  // The thread's body: runs the keeper's coroutine on the runtime until it has ended and the
  // destructor's shutdown has run (the runtime must be there for the shutdown the destructor
  // posts, however the coroutine ended), then lets the runtime go, with whatever is still queued
  // on it, on this thread.
  void run() {
    pthread_setname_np(pthread_self(), "korvel-claims");
    asio::co_spawn(*io, open_and_keep(this),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [this](const std::exception_ptr&) { finish(); }));
    while (!finished || !shutting_down) {
      if (io->stopped()) io->restart();
      // A handler's exception must not end the thread; the operation it belonged to is over.
      korvel_core::catch_all([this] { io->run(); }, [](const std::exception_ptr&) {});
    }
    work.reset();
    io.reset();
  }

  // Posted by the destructor: ends the keeper's coroutine at its wait (its timer, or an extension
  // or an open in flight).
  void shut_down() {
    shutting_down = true;
    if (timer != nullptr) timer->cancel();
    cancel.emit(asio::cancellation_type::terminal);
    if (finished) io->stop();
  }

  // The coroutine has ended: the store goes on this thread, while the runtime is still there.
  // A coroutine that ended by an exception before it answered the first open answers it here, so
  // that the starting thread never waits for nothing.
  void finish() {
    answer_first_open("the claim keeper ended before its store was opened");
    store.reset();
    opener = nullptr;
    finished = true;
    io->stop();
  }

  // Opens the store through the opener: none once it is open, else the failure's text (the
  // store's error as it is). An opener that throws has failed. A shutdown before the open leaves
  // it unmade.
  asio::awaitable<std::optional<std::string>> open_store() {
    if (shutting_down) co_return "the claim keeper was stopped before it opened its store";
    try {
      auto opened = co_await opener();
      if (!opened) co_return opened.error().message();
      if (!*opened) co_return "the claim store opener answered no store";
      store = std::move(*opened);
      co_return std::nullopt;
    } catch (...) {
      (void)korvel_core::caught_exception();
    }
    co_return "the claim store opener failed";
  }

  // The keeper's coroutine: opens the store and tells the starting thread how that went; keeps
  // claims only once the store is open.
  static asio::awaitable<void> open_and_keep(Core* core) {
    std::optional<std::string> failure = co_await core->open_store();
    const bool opened = !failure;
    core->answer_first_open(std::move(failure));
    if (opened) co_await keep_claims(core);
  }

  // Extends `claim` through the store by the time from `claim.counted_from` to `at`, so that its
  // stored expiry, a lifetime past `counted_from`, moves to a lifetime past `at`; false when the
  // extension failed. A store that throws has failed like one that answers an error, so the
  // keeper goes on keeping claims.
  asio::awaitable<bool> extend(const Claim& claim, Clock::time_point at) {
    try {
      const std::shared_ptr<const Backend> to = store;
      const std::int64_t nanos = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(at - claim.counted_from).count());
      const korvel_core::SignedDuration by{nanos / 1'000'000'000,
                                           static_cast<std::uint32_t>(nanos % 1'000'000'000)};
      auto done =
          co_await to->extend_task_claim(claim.instance_id, claim.task_id, claim.holder, by);
      co_return done.has_value();
    } catch (...) {
      (void)korvel_core::caught_exception();
    }
    co_return false;
  }

  // Extends the kept claim whenever it is due, until the shutdown. Without a claim it wakes every
  // half lifetime all the same: a claim kept meanwhile is due no earlier than half a lifetime
  // after it was kept, so the keeper sees it in time, without the worker waking it, and then
  // waits for exactly its due time. `core` outlives the coroutine.
  static asio::awaitable<void> keep_claims(Core* core) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    core->timer = &timer;
    struct Unregister {
      Core& core;
      ~Unregister() { core.timer = nullptr; }
    } unregister{*core};
    for (;;) {
      if (core->shutting_down) co_return;
      Clock::time_point wake = helpers::saturating_add(Clock::now(), core->half_lifetime);
      if (auto due = core->next_due(); due && *due < wake) wake = *due;
      timer.expires_at(wake);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || core->shutting_down) co_return;
      for (const Claim& claim : core->due_claims()) {
        if (core->shutting_down) co_return;
        const Clock::time_point at = Clock::now();
        // A failed extension is tried again every quarter lifetime for as long as the claim
        // is kept, past its expiry too: the first extension that reaches the store brings the
        // expiry to a lifetime past its start, reviving a lapsed claim that nobody took over
        // meanwhile. What the store answers is not looked at otherwise.
        const bool extended = co_await core->extend(claim, at);
        core->tried(claim, at, extended);
      }
    }
  }

  std::mutex mu;
  // By generation; guarded by mu (a record's moving fields by its own lock as well).
  std::map<std::uint64_t, Record> claims;
  std::uint64_t last_generation = 0;  // guarded by mu

  // Touched on the keeper's thread only, once it has started.
  std::optional<asio::io_context> io{std::in_place, 1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      std::in_place, io->get_executor()};
  const std::string default_holder;
  const std::chrono::nanoseconds half_lifetime;
  const std::chrono::nanoseconds retry_after;
  ClaimStoreOpener opener;
  std::shared_ptr<const Backend> store;
  asio::cancellation_signal cancel;     // reaches the keeper's coroutine
  asio::steady_timer* timer = nullptr;  // the coroutine's timer while it runs
  bool shutting_down = false;
  bool finished = false;

  std::mutex open_mu;
  std::condition_variable first_open_changed;
  bool first_open_answered = false;               // guarded by open_mu
  std::optional<std::string> first_open_failure;  // guarded by open_mu
};

ClaimKeeper::ClaimKeeper(std::optional<korvel_core::Duration> lifetime, ClaimStoreOpener opener,
                         std::string default_holder) {
  if (!lifetime || !korvel_core::SignedDuration::from_duration(*lifetime)) return;
  auto core = std::make_unique<Core>(*lifetime, std::move(opener), std::move(default_holder));
  thread_ = std::thread([core = core.get()] { core->run(); });
  core_ = std::move(core);
}

ClaimKeeper::ClaimKeeper(const PooledWorker& worker)
    : ClaimKeeper(worker.settings().claim_ttl, worker.claim_store(), worker.worker_id()) {}

ClaimKeeper::~ClaimKeeper() {
  if (!core_) return;
  asio::post(*core_->io, [core = core_.get()] { core->shut_down(); });
  thread_.join();
}

std::optional<std::string> ClaimKeeper::wait_for_store() const {
  if (!core_) return std::nullopt;
  return core_->wait_for_first_open();
}

ClaimKeeper::Kept ClaimKeeper::keep(std::string instance_id, std::string task_id,
                                    std::chrono::steady_clock::time_point asked_at) const {
  if (!core_) return Kept{};
  return keep(std::move(instance_id), std::move(task_id), core_->default_holder, asked_at);
}

ClaimKeeper::Kept ClaimKeeper::keep(std::string instance_id, std::string task_id,
                                    std::string holder,
                                    std::chrono::steady_clock::time_point asked_at) const {
  if (!core_) return Kept{};
  Record* record =
      core_->set(std::move(instance_id), std::move(task_id), std::move(holder), asked_at);
  return Kept(core_.get(), record);
}

void ClaimKeeper::Kept::stop() noexcept {
  if (core_ == nullptr) return;
  core_->clear(*record_);
  core_ = nullptr;
  record_ = nullptr;
}

void ClaimKeeper::Kept::retarget(std::string_view task_id,
                                 std::chrono::steady_clock::time_point asked_at) {
  if (core_ != nullptr) core_->retarget(*record_, task_id, asked_at);
}

ClaimKeeper::Kept& ClaimKeeper::Kept::operator=(Kept&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = other.core_;
    record_ = other.record_;
    other.core_ = nullptr;
  }
  return *this;
}

}  // namespace korvel_runtime
