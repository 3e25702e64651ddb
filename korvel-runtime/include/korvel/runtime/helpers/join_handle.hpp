#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/runtime/error.hpp"

namespace korvel_runtime::helpers {

// A process-wide number for a spawned coroutine (never 0); it names the coroutine in JoinError.
std::uint64_t next_spawn_id();

namespace detail {

// Holds no I/O object, so a handle may outlive its runtime.
template <class T>
struct JoinState {
  explicit JoinState(std::uint64_t id) : id(id) {}
  std::uint64_t id;
  asio::cancellation_signal cancel;  // reaches the spawned coroutine
  bool aborted = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::optional<std::expected<T, JoinError>> result;
  // The timer in the frame of a join that waits now; cancelled to wake it.
  asio::steady_timer* waiter = nullptr;
};

template <class T>
asio::awaitable<void> run_joinable(std::shared_ptr<JoinState<T>> state, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(op));
  }
}

// The completion of the spawned coroutine. Move-only; if Asio destroys it without calling it
// (the runtime was destroyed first), the result becomes "cancelled" so that nobody who still
// holds the handle waits for a result that cannot come.
template <class T>
class JoinCompletion {
 public:
  explicit JoinCompletion(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  JoinCompletion(JoinCompletion&&) noexcept = default;
  JoinCompletion& operator=(JoinCompletion&&) noexcept = default;
  ~JoinCompletion() {
    if (state_ && !state_->result)
      state_->result.emplace(std::unexpect, JoinError::cancelled(state_->id));
  }

  void operator()(std::exception_ptr e) {
    auto state = std::move(state_);
    if (state->aborted) {
      state->result.emplace(std::unexpect, JoinError::cancelled(state->id));
    } else if (e) {
      state->result.emplace(std::unexpect, JoinError::from_exception(state->id, e));
    } else if constexpr (std::is_void_v<T>) {
      state->result.emplace();
    } else {
      state->result.emplace(std::move(*state->value));
    }
    if (state->waiter) state->waiter->cancel();
  }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

}  // namespace detail

// The handle of a coroutine spawned with spawn_joinable: its result can be awaited from another
// coroutine of the same runtime, whether the coroutine finished before or after the wait began.
// Move-only; dropping the handle detaches the coroutine (it runs on, its result is discarded).
// Not thread safe: use it, and join it, on the runtime that runs the coroutine.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  std::uint64_t id() const { return state_->id; }
  bool is_finished() const { return state_->result.has_value(); }

  // Cancels the coroutine at its current wait (Asio's terminal cancellation); whatever it does
  // afterwards, its join reports it as cancelled. No effect once it has finished.
  void abort() {
    if (state_->result) return;
    state_->aborted = true;
    state_->cancel.emit(asio::cancellation_type::terminal);
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<U> op);
  template <class U>
  friend asio::awaitable<std::expected<U, JoinError>> join(JoinHandle<U> handle);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `op` as a coroutine of its own on `ex` (it first runs once the caller yields to the
// runtime). An exception that ends it never leaves the runtime: join reports it.
template <class T>
JoinHandle<T> spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  auto state = std::make_shared<detail::JoinState<T>>(next_spawn_id());
  asio::co_spawn(
      ex, detail::run_joinable<T>(state, std::move(op)),
      asio::bind_cancellation_slot(state->cancel.slot(), detail::JoinCompletion<T>(state)));
  return JoinHandle<T>(std::move(state));
}

// Waits for the coroutine of `handle` and returns its result, or a JoinError when it was
// cancelled or ended by an exception. Consumes the handle, so a result is taken at most once. If
// the waiting coroutine is itself cancelled, the wait ends at once with a "cancelled" JoinError
// while the spawned coroutine runs on undisturbed.
template <class T>
asio::awaitable<std::expected<T, JoinError>> join(JoinHandle<T> handle) {
  auto state = std::move(handle.state_);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  while (!state->result) {
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(JoinError::cancelled(state->id));
    }
    state->waiter = &wake;
    // Unregisters the timer however the wait ends, frame destruction included.
    struct Unregister {
      detail::JoinState<T>* state;
      ~Unregister() { state->waiter = nullptr; }
    } unregister{state.get()};
    std::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(*state->result);
}

}  // namespace korvel_runtime::helpers
