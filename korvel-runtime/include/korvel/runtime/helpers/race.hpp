#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/wait_traits.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvel/runtime/helpers/interval.hpp"

namespace korvel_runtime::helpers {

// What a tick callback tells race_with_ticks.
enum class TickAction { Continue, Stop };

// The operation was abandoned: a tick callback said Stop, or the racing coroutine itself was
// cancelled.
struct RaceStopped {};

// The operation ended by an exception, kept here instead of crossing the spawn.
struct RacePanicked {
  std::exception_ptr payload;
};

template <class T>
using RaceOutcome = std::variant<T, RaceStopped, RacePanicked>;

namespace detail {

template <class T, class Clock, class WaitTraits>
struct RaceState {
  RaceState(const asio::any_io_executor& ex, typename Clock::duration period) : ticks(ex, period) {}
  BasicIntervalTimer<Clock, WaitTraits> ticks;
  asio::cancellation_signal cancel;  // reaches the spawned operation
  bool done = false;
  std::optional<T> result;
  std::exception_ptr panic;
};

// The spawned side: runs the operation and leaves its result in the shared state. Parameters are
// by value: this coroutine outlives the call that spawns it.
template <class State, class T>
asio::awaitable<void> run_race_operation(std::shared_ptr<State> state, asio::awaitable<T> op) {
  state->result.emplace(co_await std::move(op));
}

template <class F>
using TickResult = std::invoke_result_t<F&>;

}  // namespace detail

// Runs `op` while calling `on_tick` at every tick of an interval timer of period `period` (which
// must be above zero), and returns the operation's result; the deadline watchdogs (the walk's,
// and a pooled worker's deadline check) are built on it.
//
//  - The interval's first tick is due at once and is consumed before `op` starts, without calling
//    `on_tick`. Ticks that fall due while the callback or the operation keeps the runtime busy
//    follow at once afterwards (see BasicIntervalTimer).
//  - `on_tick` returns TickAction, or an asio::awaitable<TickAction> that is awaited to its end
//    before the operation is looked at again. Stop abandons the operation: it receives Asio's
//    terminal cancellation at its current wait, its result is discarded whenever it comes, and the
//    race returns RaceStopped at once without waiting for it.
//  - An operation that completes is never overruled by a tick that falls due at the same moment:
//    its result is taken first.
//  - An exception thrown by `op` is returned as RacePanicked. An exception thrown by `on_tick`
//    leaves the race (after abandoning the operation), as it would from any awaited call.
//  - Cancelling the coroutine that awaits the race abandons the operation and returns
//    RaceStopped.
//
// `op` runs as a coroutine of its own on the same executor, so it must not refer to anything that
// the caller's frame owns unless the caller outlives it; TaskFuture satisfies this. The clock is
// a parameter for tests.
template <class Clock = std::chrono::steady_clock, class WaitTraits = asio::wait_traits<Clock>,
          class T, class OnTick>
asio::awaitable<RaceOutcome<T>> race_with_ticks(asio::awaitable<T> op,
                                                typename Clock::duration period, OnTick on_tick) {
  using State = detail::RaceState<T, Clock, WaitTraits>;
  auto ex = co_await asio::this_coro::executor;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto state = std::make_shared<State>(ex, period);

  co_await state->ticks.tick();  // the first tick, due at once
  asio::co_spawn(ex, detail::run_race_operation(state, std::move(op)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   if (e) state->panic = std::move(e);
                   state->ticks.cancel();
                 }));
  for (;;) {
    if (state->done) {
      if (state->panic) co_return RacePanicked{state->panic};
      co_return RaceOutcome<T>(std::in_place_index<0>, std::move(*state->result));
    }
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      state->cancel.emit(asio::cancellation_type::terminal);
      co_return RaceStopped{};
    }
    // Ends early (false) when the operation completes, or when this coroutine is cancelled.
    if (!co_await state->ticks.tick()) continue;
    if (state->done) continue;

    TickAction action = TickAction::Continue;
    try {
      if constexpr (std::is_same_v<detail::TickResult<OnTick>, TickAction>) {
        action = on_tick();
      } else {
        action = co_await on_tick();
      }
    } catch (...) {
      state->cancel.emit(asio::cancellation_type::terminal);
      throw;
    }
    if (action == TickAction::Stop && !state->done) {
      state->cancel.emit(asio::cancellation_type::terminal);
      co_return RaceStopped{};
    }
  }
}

}  // namespace korvel_runtime::helpers
