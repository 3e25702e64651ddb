#pragma once

// Shared pieces of the runtime tests: a hand-driven clock for timers, a bounded run of an
// io_context, and a gate that a coroutine can wait on until the test opens it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>

namespace korvel_runtime::testing {

// A steady clock that moves only when a test advances it. Timers on it fall due by this clock;
// the wait traits make the reactor look again every millisecond, so an advance is noticed
// promptly without any test depending on how long that takes.
struct ManualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(duration(now_ns.load())); }
  static void advance(duration d) { now_ns.fetch_add(d.count()); }

  static inline std::atomic<std::int64_t> now_ns{1'000'000'000};
};

struct ManualWaitTraits {
  static ManualClock::duration to_wait_duration(const ManualClock::duration&) {
    return std::chrono::milliseconds(1);
  }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point&) {
    return std::chrono::milliseconds(1);
  }
};

// Runs handlers until `done()` holds. The limit only turns a hang into a failure; no test relies
// on how fast anything happens.
inline bool run_until(asio::io_context& ctx, const std::function<bool()>& done,
                      std::chrono::seconds within = std::chrono::seconds(20)) {
  const auto limit = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Waits until the test cancels `gate` (or the wait is cancelled some other way); returns
// `value`, and records in `aborted` whether the wait ended by a cancellation that the gate's own
// opener did not make (`opened` false).
struct Gate {
  explicit Gate(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}
  void open() {
    opened = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool opened = false;
  bool aborted = false;
};

inline asio::awaitable<int> wait_for_gate(Gate* gate, int value) {
  std::error_code ec;
  co_await gate->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!gate->opened) gate->aborted = true;
  co_return value;
}

}  // namespace korvel_runtime::testing
