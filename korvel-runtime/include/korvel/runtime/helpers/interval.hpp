#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/wait_traits.hpp>
#include <chrono>
#include <optional>
#include <system_error>

#include "korvel/core/time.hpp"

namespace korvel_runtime::helpers {

// A model duration as a timer duration: whole nanoseconds, clamped to the largest count that
// the timer's representation holds (about 292 years) instead of overflowing.
std::chrono::nanoseconds to_timer_duration(korvel_core::Duration d);

// `t + d` for a non-negative `d`, stopping at the clock's largest time point instead of wrapping.
template <class TimePoint>
TimePoint saturating_add(TimePoint t, typename TimePoint::duration d) {
  if (d <= TimePoint::duration::zero()) return t;
  if (TimePoint::max() - t <= d) return TimePoint::max();
  return t + d;
}

// A periodic tick source for one coroutine, on the executor it was made with.
//
// The schedule starts when the timer is made: the first tick is due at once, and each later one
// is due one period after the previous tick's due time (not after the moment it was awaited).
// Ticks that fell due while the caller was busy are therefore not skipped: each `tick()` returns
// at once until the schedule has caught up, and the ticks then resume their regular pace.
//
// Not thread safe: use it from the coroutines of one runtime only. The clock is a parameter so
// that tests can drive it by hand.
template <class Clock = std::chrono::steady_clock, class WaitTraits = asio::wait_traits<Clock>>
class BasicIntervalTimer {
 public:
  using clock_type = Clock;
  using duration = typename Clock::duration;
  using time_point = typename Clock::time_point;

  // `period` must be above zero: a zero period would make every tick due at once forever.
  BasicIntervalTimer(const asio::any_io_executor& ex, duration period)
      : timer_(ex), period_(period), next_due_(Clock::now()) {}

  // Waits for the next due tick. True once it is consumed; false when the wait was cancelled
  // (by cancel() or through the awaiting coroutine's cancellation slot), in which case the tick
  // stays due for the next call. Must not be awaited twice at the same time.
  asio::awaitable<bool> tick() {
    timer_.expires_at(next_due_);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    next_due_ = saturating_add(next_due_, period_);
    co_return true;
  }

  // Ends a pending tick() with false. Call it on the timer's executor.
  void cancel() { timer_.cancel(); }

  duration period() const { return period_; }
  time_point next_due() const { return next_due_; }

 private:
  asio::basic_waitable_timer<Clock, WaitTraits> timer_;
  duration period_;
  time_point next_due_;
};

using IntervalTimer = BasicIntervalTimer<>;

}  // namespace korvel_runtime::helpers
