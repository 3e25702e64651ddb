#include "korvel/postgres/pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace korvel_postgres::backend {

namespace {

Deadline now() { return std::chrono::steady_clock::now(); }

}  // namespace

// An acquire that found nothing free. `served` is set under the pool's lock when the waiter is
// given a connection (`connection`), room to open one (no connection), or the pool closed; the
// timer is then cancelled on the pool's executor to wake the waiting coroutine.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, Deadline::max()) {}
  asio::steady_timer wake;
  bool served = false;
  std::unique_ptr<Connection> connection;
};

// ---------------------------------------------------------------------------------------------
// PooledConnection

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && connection_) pool_->release(std::move(connection_));
  pool_.reset();
}

void PooledConnection::close() {
  if (!connection_) return;
  connection_.reset();
  if (pool_) {
    std::lock_guard lock(pool_->mu_);
    pool_->forget_one_locked();
  }
}

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(asio::any_io_executor executor, ConnectSettings settings, PoolOptions options)
    : executor_(std::move(executor)), settings_(std::move(settings)), options_(options) {}

Pool::~Pool() { close(); }

asio::awaitable<PgResult<std::shared_ptr<Pool>>> Pool::open(asio::any_io_executor executor,
                                                            ConnectSettings settings,
                                                            PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(executor, settings, options));
  {
    std::lock_guard lock(pool->mu_);
    ++pool->size_;
  }
  auto first = co_await Connection::open_retrying(settings, now() + options.acquire_timeout);
  if (!first) co_return std::unexpected(std::move(first.error()));
  (*first)->share_statement_names(pool->statement_generation_);
  pool->release(std::move(*first));

  auto timer = std::make_shared<asio::steady_timer>(executor);
  pool->upkeep_timer_ = timer;
  // The upkeep task ends by itself once the pool is gone or closed; it never throws, and the
  // handler keeps any exception from leaving through the runtime.
  asio::co_spawn(executor, upkeep(pool, std::move(timer), options.upkeep_interval),
                 [](std::exception_ptr) {});
  co_return pool;
}

bool Pool::reusable(const Connection& connection, Deadline at) const {
  return connection.is_idle() && !connection.holds_large_buffers() &&
         at - connection.opened_at() < options_.max_lifetime;
}

void Pool::serve_locked(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->served = true;
  waiter->connection = std::move(connection);
  asio::post(executor_, [weak = std::weak_ptr<Waiter>(waiter)] {
    if (auto w = weak.lock()) w->wake.cancel();
  });
}

void Pool::forget_one_locked() {
  --size_;
  if (!waiters_.empty() && !closed_) {
    ++size_;  // the waiter opens one in its place
    serve_locked(nullptr);
  }
}

void Pool::release(std::unique_ptr<Connection> connection) {
  const bool keep = reusable(*connection, now());
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_) {
      if (!waiters_.empty()) {
        serve_locked(std::move(connection));
      } else {
        idle_.push_back(Idle{std::move(connection), now()});
      }
      return;
    }
    forget_one_locked();
  }
  connection.reset();  // closed outside the lock
}

void Pool::remove_waiter(const std::shared_ptr<Waiter>& waiter) {
  std::unique_ptr<Connection> unused;
  {
    std::lock_guard lock(mu_);
    std::erase(waiters_, waiter);
    if (!waiter->served) return;
    // Served after it stopped waiting (its wait was abandoned): pass the gift on.
    waiter->served = false;
    if (waiter->connection) {
      unused = std::move(waiter->connection);
    } else {
      forget_one_locked();
      return;
    }
  }
  release(std::move(unused));
}

// What the bookkeeping gives an acquirer: nothing more (closed, timed out), a connection to lend
// as it is (handed over by a releasing user), an idle one to test first, room to open a new
// one, or a place in the queue of waiters.
struct Pool::Turn {
  enum class Kind { Closed, TimedOut, HandedOver, Idle, Room, Queued };
  Kind kind;
  std::unique_ptr<Connection> connection;  // HandedOver, Idle
  std::shared_ptr<Waiter> waiter;          // Queued
  Deadline idle_since{};                   // Idle: when it was given back
};

Pool::Turn Pool::take_turn() {
  std::lock_guard lock(mu_);
  if (closed_) return Turn{Turn::Kind::Closed, nullptr, nullptr};
  // Nothing is taken past acquirers that already wait: they are served first.
  if (waiters_.empty() && !idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
    const Deadline idle_since = idle_.back().idle_since;
    idle_.pop_back();
    return Turn{Turn::Kind::Idle, std::move(connection), nullptr, idle_since};
  }
  if (waiters_.empty() && size_ < options_.max_connections) {
    ++size_;
    return Turn{Turn::Kind::Room, nullptr, nullptr};
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiters_.push_back(waiter);
  return Turn{Turn::Kind::Queued, nullptr, std::move(waiter)};
}

asio::awaitable<Pool::Turn> Pool::wait_turn(std::shared_ptr<Waiter> waiter, Deadline deadline) {
  // Leaves the queue however the wait ends (timeout, cancellation, frame destruction); a gift
  // that arrives too late is passed on.
  struct Dequeue {
    Pool* pool;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    ~Dequeue() {
      if (armed) pool->remove_waiter(waiter);
    }
  } dequeue{this, waiter};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (waiter->served) break;
    }
    if (now() >= deadline) co_return Turn{Turn::Kind::TimedOut, nullptr, nullptr};
    waiter->wake.expires_at(deadline);
    std::error_code ec;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  dequeue.armed = false;
  std::lock_guard lock(mu_);
  if (waiter->connection) {
    co_return Turn{Turn::Kind::HandedOver, std::move(waiter->connection), nullptr};
  }
  if (closed_) co_return Turn{Turn::Kind::Closed, nullptr, nullptr};
  co_return Turn{Turn::Kind::Room, nullptr, nullptr};  // room was made for this waiter
}

asio::awaitable<std::unique_ptr<Connection>> Pool::test_idle(std::unique_ptr<Connection> candidate,
                                                            Deadline idle_since, Deadline deadline,
                                                            std::string& failure) {
  const Deadline at = now();
  bool usable = reusable(*candidate, at);
  // A connection given back a moment ago whose server has said nothing since is as good as one
  // handed straight on: a step that follows another pays no round trip for the ping.
  const bool fresh = at - idle_since < options_.fresh_for && !candidate->has_unread_input();
  // The ping shares the acquire's deadline: a server that stopped answering without closing the
  // connection must not hold the acquirer beyond it.
  if (usable && options_.test_before_acquire && !fresh) {
    auto pinged = co_await candidate->ping(deadline);
    if (!pinged) {
      usable = false;
      failure = settings_.scrub(std::string(pinged.error().detail()));
    }
  }
  if (usable) co_return candidate;
  candidate.reset();
  std::lock_guard lock(mu_);
  forget_one_locked();
  co_return nullptr;
}

asio::awaitable<PgResult<PooledConnection>> Pool::open_new(Deadline deadline) {
  auto opened = co_await Connection::open_retrying(settings_, deadline);
  if (!opened) {
    std::lock_guard lock(mu_);
    forget_one_locked();
    co_return std::unexpected(std::move(opened.error()));
  }
  (*opened)->share_statement_names(statement_generation_);
  co_return PooledConnection(shared_from_this(), std::move(*opened));
}

asio::awaitable<PgResult<PooledConnection>> Pool::acquire() {
  auto self = shared_from_this();
  const Deadline deadline = now() + options_.acquire_timeout;
  for (;;) {
    Turn turn = take_turn();
    if (turn.kind == Turn::Kind::Queued) {
      turn = co_await wait_turn(std::move(turn.waiter), deadline);
    }
    switch (turn.kind) {
      case Turn::Kind::Closed:
        co_return std::unexpected(PgError::pool_closed());
      case Turn::Kind::TimedOut:
        co_return std::unexpected(PgError::pool_timed_out());
      case Turn::Kind::HandedOver:
        co_return PooledConnection(self, std::move(turn.connection));
      case Turn::Kind::Idle: {
        std::string failure;
        if (auto tested = co_await test_idle(std::move(turn.connection), turn.idle_since,
                                             deadline, failure)) {
          co_return PooledConnection(self, std::move(tested));
        }
        // It was closed; another idle one or room may follow, within the same deadline. Giving
        // up names the failed ping, which took what was left of it.
        if (now() >= deadline) co_return std::unexpected(PgError::pool_timed_out(failure));
        break;
      }
      case Turn::Kind::Room:
        co_return co_await open_new(deadline);
      case Turn::Kind::Queued:  // never after wait_turn
        break;
    }
  }
}

asio::awaitable<PgResult<std::uint64_t>> Pool::execute(const Query& query) {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await (*connection)->execute(query);
}

asio::awaitable<PgResult<std::optional<Row>>> Pool::fetch_optional(const Query& query) {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await (*connection)->fetch_optional(query);
}

asio::awaitable<PgResult<Row>> Pool::fetch_one(const Query& query) {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await (*connection)->fetch_one(query);
}

void Pool::close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    size_ -= idle.size();
    while (!waiters_.empty()) serve_locked(nullptr);
  }
  asio::post(executor_, [weak = upkeep_timer_] {
    if (auto timer = weak.lock()) timer->cancel();
  });
  // `idle` closes its connections here, outside the lock.
}

std::size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

asio::awaitable<void> Pool::upkeep(std::weak_ptr<Pool> weak,
                                   std::shared_ptr<asio::steady_timer> timer,
                                   std::chrono::steady_clock::duration interval) {
  for (;;) {
    timer->expires_after(interval);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::deque<Idle> expired;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      std::lock_guard lock(pool->mu_);
      if (pool->closed_) co_return;
      const Deadline at = now();
      for (auto it = pool->idle_.begin(); it != pool->idle_.end();) {
        const bool idle_too_long = at - it->idle_since >= pool->options_.idle_timeout;
        if (idle_too_long || !pool->reusable(*it->connection, at)) {
          expired.push_back(std::move(*it));
          it = pool->idle_.erase(it);
          pool->forget_one_locked();
        } else {
          ++it;
        }
      }
    }
    // `expired` closes its connections here, outside the lock.
  }
}

}  // namespace korvel_postgres::backend
