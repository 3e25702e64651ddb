#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace korvel_runtime::helpers {

// A queue that holds at most one value, for commands sent to a loop running on a runtime: any
// number of senders on any threads, one receiver on the runtime.
//
// The channel closes when close() is called on either end, when the last sender is destroyed, or
// when the receiver is destroyed. Once closed, every send fails; a value already waiting can
// still be received, after which the receiver sees the channel as closed.
//
// A sender never touches the receiver's runtime except while a receive is suspended on it (the
// suspended coroutine's frame, and with it the runtime, is alive then), so senders may outlive
// the runtime: after it is gone, their sends simply fail or wait unread.

namespace detail {

template <class T>
struct CommandChannelState {
  std::mutex mu;
  std::optional<T> value;
  bool closed = false;
  std::size_t senders = 0;
  // The receive that is suspended now, if any: the timer it waits on (in its frame) and the
  // executor to wake it through. Set and cleared by that receive under `mu`.
  asio::steady_timer* waiter = nullptr;
  asio::any_io_executor waiter_executor;
  std::uint64_t waiter_generation = 0;

  // Called under `mu` after a change the receiver must see. The wake-up runs on the receiver's
  // executor, where the timer may be touched; it checks under the lock that the same wait is
  // still registered, since the receive may have ended in the meantime.
  void wake_locked(const std::shared_ptr<CommandChannelState>& self) {
    if (waiter == nullptr) return;
    asio::post(waiter_executor, [self, generation = waiter_generation] {
      std::lock_guard lock(self->mu);
      if (self->waiter != nullptr && self->waiter_generation == generation) self->waiter->cancel();
    });
  }
};

}  // namespace detail

template <class T>
class CommandReceiver;

// A sending end. Copies share the channel; the last copy destroyed closes it.
template <class T>
class CommandSender {
 public:
  CommandSender(const CommandSender& other) : state_(other.state_) { add_sender(); }
  CommandSender& operator=(const CommandSender& other) {
    CommandSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  CommandSender(CommandSender&& other) noexcept = default;
  CommandSender& operator=(CommandSender&& other) noexcept {
    CommandSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~CommandSender() { drop_sender(); }

  // Puts `value` in the slot without waiting. False, and `value` dropped, when the slot is full
  // or the channel is closed. Safe from any thread.
  bool try_send(T value) const {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->wake_locked(state_);
    return true;
  }

  // Closes the channel for every end. Safe from any thread.
  void close() const {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->wake_locked(state_);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<CommandSender<U>, CommandReceiver<U>> make_command_channel();

  explicit CommandSender(std::shared_ptr<detail::CommandChannelState<T>> state)
      : state_(std::move(state)) {
    add_sender();
  }
  void add_sender() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void drop_sender() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0 && !state_->closed) {
      state_->closed = true;
      state_->wake_locked(state_);
    }
  }

  std::shared_ptr<detail::CommandChannelState<T>> state_;
};

// The receiving end. Movable, not copyable; destroying it closes the channel.
template <class T>
class CommandReceiver {
 public:
  enum class Status { Received, Empty, Closed };
  struct TryReceive {
    Status status;
    std::optional<T> value;  // present exactly when status is Received
  };

  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept {
    CommandReceiver moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver() {
    if (state_) close();
  }

  // Takes the waiting value without waiting; Empty when none waits and the channel is open,
  // Closed when none waits and it is closed.
  TryReceive try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      TryReceive r{Status::Received, std::move(state_->value)};
      state_->value.reset();
      return r;
    }
    return {state_->closed ? Status::Closed : Status::Empty, std::nullopt};
  }

  // Waits for a value and takes it. None when the channel is closed with nothing waiting, and
  // also when the awaiting coroutine is cancelled: a cancelled receive takes nothing, so a value
  // that arrives at the same moment stays for the next receive. That makes it safe to race
  // against a timer, e.g. `co_await (receiver.receive() || interval.tick())`.
  // The receiver must outlive the wait; at most one receive may wait at a time.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    auto ex = co_await asio::this_coro::executor;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    for (;;) {
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      {
        std::lock_guard lock(state->mu);
        if (state->value) break;
        if (state->closed) co_return std::nullopt;
        state->waiter = &wake;
        state->waiter_executor = ex;
        ++state->waiter_generation;
      }
      // Unregisters the wait however it ends, frame destruction with the runtime included.
      struct Unregister {
        detail::CommandChannelState<T>* state;
        ~Unregister() {
          std::lock_guard lock(state->mu);
          state->waiter = nullptr;
          state->waiter_executor = nullptr;
        }
      } unregister{state.get()};
      std::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard lock(state->mu);
    std::optional<T> taken = std::move(state->value);
    state->value.reset();
    co_return taken;
  }

  // Closes the channel: later sends fail; a value already waiting stays receivable.
  void close() {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->wake_locked(state_);
  }

 private:
  template <class U>
  friend std::pair<CommandSender<U>, CommandReceiver<U>> make_command_channel();

  explicit CommandReceiver(std::shared_ptr<detail::CommandChannelState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CommandChannelState<T>> state_;
};

// A new, open channel with one sender and its receiver.
template <class T>
std::pair<CommandSender<T>, CommandReceiver<T>> make_command_channel() {
  auto state = std::make_shared<detail::CommandChannelState<T>>();
  return {CommandSender<T>(state), CommandReceiver<T>(state)};
}

}  // namespace korvel_runtime::helpers
