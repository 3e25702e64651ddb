#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/runtime/error.hpp"
#include "korvel/runtime/helpers/join_handle.hpp"

namespace korvel_runtime::helpers {

namespace detail {
// The value type T of an asio::awaitable<T>.
template <class A>
struct Awaited;
template <class T>
struct Awaited<asio::awaitable<T>> {
  using type = T;
};
}  // namespace detail

// True while the calling thread is running the handlers of a runtime: inside
// BlockingDriver::block_on while it drives, or inside a DrivingRuntimeScope. Code reached from a
// task (which runs inside a handler) uses it to refuse blocking calls that would have to drive a
// runtime themselves.
bool is_driving_runtime();

// Marks the calling thread as driving a runtime for the scope's lifetime (for threads that run a
// context themselves, e.g. a worker thread). Nests.
class DrivingRuntimeScope {
 public:
  DrivingRuntimeScope();
  ~DrivingRuntimeScope();
  DrivingRuntimeScope(const DrivingRuntimeScope&) = delete;
  DrivingRuntimeScope& operator=(const DrivingRuntimeScope&) = delete;
};

// Runs coroutines on an io_context for synchronous callers, several threads at once.
//
// The context is run by one thread at a time, the holder of the driver's lease. A caller posts
// its coroutine to the context and then either takes the lease, if free, and runs the context
// until its own coroutine has finished, or waits while the lease holder runs it: the holder runs
// every handler that is ready, other callers' coroutines included, so a short operation of one
// thread is not held up behind a long wait of another (it only waits for the handler that runs at
// that moment). When a holder's own coroutine finishes it hands the lease back and wakes the
// waiting callers, one of which takes it over if its coroutine has not finished yet.
//
// A caller's thread waits (for the lease, or as the driver of a context with nothing ready to
// run) through its wait handler (korvel/core/waiting.hpp), and only then: ready handlers run on
// the thread as it is, so a thread that keeps the interpreter lock while it drives gives it up
// exactly while it has to wait.
//
// A caller's wait is taken in stretches of at most korvel_core::kInterruptCheckInterval, and
// between them the wait handler is asked whether to give up (korvel_core::InterruptionPoll; the
// Python module answers Ctrl-C this way). A caller told to give up cancels its own coroutine with
// Asio's terminal cancellation, once: the wait the coroutine is suspended at ends with
// "operation aborted", every later co_await in it throws, so it unwinds without starting
// anything more; the caller still waits for that end, and its call returns the coroutine's
// result, normally a Cancelled JoinError.
//
// The io_context must outlive the driver and every block_on call; it must not be run by anyone
// else, nor constructed with ASIO_CONCURRENCY_HINT_UNSAFE (threads post to it while it runs).
class BlockingDriver {
 public:
  explicit BlockingDriver(asio::io_context& context) : context_(context) {}
  BlockingDriver(const BlockingDriver&) = delete;
  BlockingDriver& operator=(const BlockingDriver&) = delete;

  asio::io_context& context() const { return context_; }

  // Runs `op` on the context and blocks until it has finished; returns its result, or a
  // JoinError when it ended by an exception (Panicked) or was dropped unrun (Cancelled). A call
  // on a thread that is already driving a runtime (is_driving_runtime()) would wait for itself:
  // it is refused with a Cancelled JoinError and `op` never runs.
  template <class T>
  std::expected<T, JoinError> block_on(asio::awaitable<T> op) {
    Call<T> call;
    call.id = next_spawn_id();
    if (is_driving_runtime()) return std::unexpected(JoinError::cancelled(call.id));
    spawn_call(context_, call, std::move(op));
    wait_or_drive(call);
    return std::move(*call.result);
  }

  // Like block_on, except that when another thread holds the lease the operation does not wait
  // for it: it runs at once on a private context that the calling thread drives (marked as
  // driving meanwhile). Only for operations that need nothing bound to this driver's context, such
  // as those of the in-memory store: a control request of one thread is then never held up behind
  // another thread's run, and a thread that a running task waits for can still reach the store.
  template <class T>
  std::expected<T, JoinError> block_on_or_run_aside(asio::awaitable<T> op) {
    auto take = [&op] { return std::move(op); };  // only one of the two is ever called
    return block_on_or_aside(take, take);
  }

  // The general form of block_on_or_run_aside, for operations that are bound to this driver's
  // context and have a replacement that is not (a store whose connections belong to the context
  // can reach the same data over a short-lived connection of the calling thread's own).
  //
  // When the lease is free the caller takes it, in the same step in which it finds it free, and
  // drives the operation that `make_op()` returns, as block_on does. Otherwise it calls
  // `make_aside()` and runs that operation on a private context driven by the calling thread
  // (marked as driving meanwhile) until the operation has finished; the private context is then
  // destroyed with whatever work is left in it (a timer of a short-lived pool, say). Exactly one
  // of the two factories is called; both return the same asio::awaitable<T>.
  template <class MakeOp, class MakeAside>
  auto block_on_or_aside(MakeOp&& make_op, MakeAside&& make_aside)
      -> std::expected<typename detail::Awaited<std::invoke_result_t<MakeOp&>>::type, JoinError> {
    using T = typename detail::Awaited<std::invoke_result_t<MakeOp&>>::type;
    static_assert(std::is_same_v<std::invoke_result_t<MakeAside&>, asio::awaitable<T>>);
    Call<T> call;
    call.id = next_spawn_id();
    if (is_driving_runtime()) return std::unexpected(JoinError::cancelled(call.id));
    if (try_take_lease()) {
      LeaseGuard lease(*this);
      spawn_call(context_, call, make_op());
      drive_until_finished(context_, call);
    } else {
      // Destroying the context drops an unfinished coroutine, whose completion then reports it
      // cancelled, so `call.result` is always set after this scope.
      asio::io_context aside;
      spawn_call(aside, call, make_aside());
      drive_until_finished(aside, call);
    }
    return std::move(*call.result);
  }

 private:
  struct CallBase {
    std::uint64_t id = 0;
    bool finished = false;  // guarded by mu_
    // Reaches the call's coroutine. Shared with the coroutine's frame, since Asio keeps its
    // cancellation state in the signal's storage for as long as the coroutine exists.
    std::shared_ptr<asio::cancellation_signal> cancel =
        std::make_shared<asio::cancellation_signal>();
    bool cancel_sent = false;  // by the caller's thread, which alone reads it
  };
  template <class T>
  struct Call : CallBase {
    // Written by the coroutine on the driving thread; read by the caller after `finished`.
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::optional<std::expected<T, JoinError>> result;
  };

  // The spawned side of block_on. `call` lives in block_on's frame, which does not return before
  // the completion below has run.
  template <class T>
  static asio::awaitable<void> run_call(Call<T>* call, asio::awaitable<T> op,
                                        std::shared_ptr<asio::cancellation_signal> /*kept*/) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      call->value.emplace();
    } else {
      call->value.emplace(co_await std::move(op));
    }
  }

  // Delivers a coroutine's end to its waiting caller. If Asio destroys it uncalled, the caller is
  // released with "cancelled" rather than left waiting forever.
  template <class T>
  class Completion {
   public:
    Completion(BlockingDriver* driver, Call<T>* call) : driver_(driver), call_(call) {}
    Completion(Completion&& other) noexcept
        : driver_(other.driver_), call_(std::exchange(other.call_, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (call_) finish(std::unexpected(JoinError::cancelled(call_->id)));
    }

    void operator()(std::exception_ptr e) {
      if (e) {
        finish(std::unexpected(JoinError::from_exception(call_->id, e)));
      } else if constexpr (std::is_void_v<T>) {
        finish({});
      } else {
        finish(std::expected<T, JoinError>(std::in_place, std::move(*call_->value)));
      }
    }

   private:
    void finish(std::expected<T, JoinError> result) {
      Call<T>* call = std::exchange(call_, nullptr);
      std::lock_guard lock(driver_->mu_);
      call->result.emplace(std::move(result));
      call->finished = true;
      driver_->cv_.notify_all();
    }

    BlockingDriver* driver_;
    Call<T>* call_;
  };

  template <class T>
  void spawn_call(asio::io_context& context, Call<T>& call, asio::awaitable<T> op) {
    asio::co_spawn(context, run_call<T>(&call, std::move(op), call.cancel),
                   asio::bind_cancellation_slot(call.cancel->slot(), Completion<T>(this, &call)));
  }

  // Holds the lease for one drive; hands it back and wakes the waiting callers on every exit.
  class LeaseGuard {
   public:
    explicit LeaseGuard(BlockingDriver& driver) : driver_(driver) {}
    ~LeaseGuard() { driver_.give_back_lease(); }
    LeaseGuard(const LeaseGuard&) = delete;
    LeaseGuard& operator=(const LeaseGuard&) = delete;

   private:
    BlockingDriver& driver_;
  };

  // True when the lease was free; it is then the caller's until give_back_lease.
  bool try_take_lease();
  void give_back_lease();
  // Returns once `call` has finished, running the context under the lease while needed.
  void wait_or_drive(CallBase& call);
  // Runs `context`'s handlers on the calling thread (marked as driving) until `call` has
  // finished: this driver's context under the lease, or a private one.
  void drive_until_finished(asio::io_context& context, CallBase& call);
  // Runs one ready handler of `context`, or waits for one (through the thread's wait handler, for
  // at most korvel_core::kInterruptCheckInterval; `waited` is then set) and runs it. 0 when
  // nothing ran: the context is out of work, was stopped, or the stretch passed. An exception
  // that escapes a handler is dropped and counts as a handler run.
  static std::size_t run_one_handler(asio::io_context& context, bool& waited);

  asio::io_context& context_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool leased_ = false;
};

}  // namespace korvel_runtime::helpers
