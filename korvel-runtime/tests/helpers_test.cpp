/*
 * Tests the runtime's coroutine helpers on an asio io_context stepped by hand: an interval timer
 * on a manual clock, a one-slot command channel with many senders, `race_with_ticks`, and joinable
 * spawned coroutines. Time moves only when `ManualClock::advance` is called, so ticks fall due
 * exactly when a test says so. `run_until` and `poll` step the context until a condition holds,
 * which lets each assertion see a fixed point in the schedule. The coroutines report through
 * pointers to test locals, and `kNoThrow` turns any escaping exception into a test failure.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "korvel/runtime/helpers/command_channel.hpp"
#include "korvel/runtime/helpers/interval.hpp"
#include "korvel/runtime/helpers/join_handle.hpp"
#include "korvel/runtime/helpers/race.hpp"
#include "test_support.hpp"

namespace korvel_runtime::helpers {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::ManualClock;
using testing::ManualWaitTraits;
using testing::run_until;
using ManualInterval = BasicIntervalTimer<ManualClock, ManualWaitTraits>;

// Completion handler for test coroutines: an exception is a test failure, not a crash.
constexpr auto kNoThrow = [](std::exception_ptr e, auto&&...) {
  // The variadic tail also accepts the result value that value-returning coroutines pass. A
  // non-text exception prints as "?".
  if (e) ADD_FAILURE() << "coroutine threw: " << exception_text(e).value_or("?");
};

// ---------------------------------------------------------------------------------------------
// Interval

asio::awaitable<void> count_ticks(ManualInterval* interval, int* ticks) {
  // (g++ 12 miscompiles a co_await in a while condition: it scrambles the parameters.)
  for (;;) {
    // `tick()` yields false once the interval is cancelled, and that is the only way this loop
    // ends.
    const bool ticked = co_await interval->tick();
    if (!ticked) break;
    ++*ticks;
  }
}

TEST(IntervalTimer, FirstTickAtOnceThenCatchesUpWithItsSchedule) {
  asio::io_context ctx;
  const auto start = ManualClock::now();
  ManualInterval interval(ctx.get_executor(), 10ms);
  int ticks = 0;
  asio::co_spawn(ctx, count_ticks(&interval, &ticks), kNoThrow);

  // The first tick completes at once, without the clock moving.
  ASSERT_TRUE(run_until(ctx, [&] { return ticks == 1; }));  // no time has passed
  ctx.poll();
  EXPECT_EQ(ticks, 1);
  // After the immediate tick, the next one is due one period after construction.
  EXPECT_EQ(interval.next_due(), start + 10ms);

  // 3.5 periods pass while the caller is "busy": the three missed ticks follow at once, the
  // fourth keeps its place in the schedule.
  ManualClock::advance(35ms);
  ASSERT_TRUE(run_until(ctx, [&] { return ticks == 4; }));
  ctx.poll();
  EXPECT_EQ(ticks, 4);
  // Ticks due at 10, 20 and 30 ms all fire once the clock reaches 35 ms. The next due time is 40
  // ms, not 45, because the schedule stays anchored to the start and not to the moment of
  // catch-up.
  EXPECT_EQ(interval.next_due(), start + 40ms);

  ManualClock::advance(5ms);
  // Advancing 5 ms lands exactly on 40 ms, so exactly one more tick is due.
  ASSERT_TRUE(run_until(ctx, [&] { return ticks == 5; }));

  interval.cancel();  // the counting loop ends
  // `run` returns because the ended loop leaves no work behind.
  ctx.run();
  EXPECT_EQ(ticks, 5);
}

TEST(IntervalTimer, TimerDurationsClampInsteadOfOverflowing) {
  // The pair reads as whole seconds plus nanoseconds: {1, 500} gives 1 s + 500 ns.
  EXPECT_EQ(to_timer_duration({1, 500}), 1'000'000'500ns);
  EXPECT_EQ(to_timer_duration({std::numeric_limits<std::uint64_t>::max(), 999'999'999}),
            std::chrono::nanoseconds::max());
  // This pair equals the largest int64 nanosecond count exactly, so it is representable. One
  // nanosecond more would overflow and is clamped instead.
  EXPECT_EQ(to_timer_duration({9'223'372'036, 854'775'807}), std::chrono::nanoseconds::max());
  EXPECT_EQ(to_timer_duration({9'223'372'036, 854'775'808}), std::chrono::nanoseconds::max());

  using TP = std::chrono::steady_clock::time_point;
  // The sum is clamped at `time_point::max()` rather than wrapping around.
  EXPECT_EQ(saturating_add(TP::max() - 1ns, 5ns), TP::max());
  // When there is no overflow, the sum is ordinary.
  EXPECT_EQ(saturating_add(TP{} + 1ns, 5ns), TP{} + 6ns);
}

// ---------------------------------------------------------------------------------------------
// Command channel

TEST(CommandChannel, OneSlotSendsFailWhenFullOrClosed) {
  // The channel comes as a sender and receiver pair. Senders can be copied to make more producers
  // that share the one slot.
  auto [tx, rx] = make_command_channel<int>();
  auto tx2 = tx;  // another producer
  // `Empty` means no value is waiting and the channel is still open.
  EXPECT_EQ(rx.try_receive().status, CommandReceiver<int>::Status::Empty);
  EXPECT_TRUE(tx.try_send(1));
  // The slot holds one value, so a second send fails whichever sender makes it.
  EXPECT_FALSE(tx2.try_send(2));  // full
  auto got = rx.try_receive();
  EXPECT_EQ(got.status, CommandReceiver<int>::Status::Received);
  EXPECT_EQ(got.value, 1);
  EXPECT_TRUE(tx2.try_send(3));

  tx.close();
  // Closing one sender closes the channel for every copy.
  EXPECT_FALSE(tx2.try_send(4));
  EXPECT_EQ(rx.try_receive().value, 3);  // what was waiting stays receivable
  // `Closed` is reported only after the waiting value has been drained.
  EXPECT_EQ(rx.try_receive().status, CommandReceiver<int>::Status::Closed);
}

TEST(CommandChannel, DroppingEitherEndCloses) {
  {
    auto [tx, rx] = make_command_channel<int>();
    { auto moved = std::move(rx); }
    // Destroying the receiver closes the channel, and the senders see it through `try_send` and
    // `is_closed`.
    EXPECT_FALSE(tx.try_send(1));
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = make_command_channel<int>();
    auto tx2 = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().status, CommandReceiver<int>::Status::Empty);  // tx2 still open
    { auto gone = std::move(tx2); }
    // The channel closes only when the last sender is gone.
    EXPECT_EQ(rx.try_receive().status, CommandReceiver<int>::Status::Closed);
  }
}

// `receive()` yields the value, or `nullopt` when the channel closes or the wait is cancelled, as
// the tests below show.
asio::awaitable<void> receive_into(CommandReceiver<int>* rx, std::optional<int>* out, bool* done) {
  *out = co_await rx->receive();
  *done = true;
}

TEST(CommandChannel, WaitingReceiveIsWokenFromAnotherThread) {
  asio::io_context ctx;
  auto [tx, rx] = make_command_channel<int>();
  std::optional<int> got;
  bool done = false;
  asio::co_spawn(ctx, receive_into(&rx, &got, &done), kNoThrow);
  ctx.poll();  // the receive now waits
  ASSERT_FALSE(done);

  // The lambda copies the sender, so the test's own `tx` stays open. A send from another thread
  // wakes the suspended receive, and `ctx.run` then resumes it.
  std::thread sender([tx = tx] { EXPECT_TRUE(tx.try_send(9)); });
  sender.join();
  ctx.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, 9);
}

TEST(CommandChannel, WaitingReceiveEndsWhenTheLastSenderGoes) {
  asio::io_context ctx;
  auto [tx, rx] = make_command_channel<int>();
  // `got` starts at 0, so the later `nullopt` check proves the receive wrote its result.
  std::optional<int> got = 0;
  bool done = false;
  asio::co_spawn(ctx, receive_into(&rx, &got, &done), kNoThrow);
  ctx.poll();
  ASSERT_FALSE(done);

  // The last sender is moved into the thread and destroyed there, which closes the channel while
  // the receive is waiting.
  std::thread dropper([moved = std::move(tx)]() mutable { auto last = std::move(moved); });
  dropper.join();
  ctx.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::nullopt);
}

TEST(CommandChannel, CancelledReceiveLeavesTheValueInTheSlot) {
  asio::io_context ctx;
  auto [tx, rx] = make_command_channel<int>();
  std::optional<int> got = 0;
  bool done = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(ctx, receive_into(&rx, &got, &done),
                 asio::bind_cancellation_slot(cancel.slot(), kNoThrow));
  ctx.poll();
  // A value arrives and the wait is cancelled before the receive runs again.
  EXPECT_TRUE(tx.try_send(5));
  // The terminal cancellation is emitted before the context gets to resume the receive with the
  // sent value.
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(done);
  // The cancelled receive yields `nullopt` and does not consume the value; the next `try_receive`
  // still finds 5.
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(rx.try_receive().value, 5);
}

asio::awaitable<void> receive_or_tick(CommandReceiver<int>* rx, ManualInterval* interval,
                                      std::vector<std::string>* events) {
  using namespace asio::experimental::awaitable_operators;
  for (int i = 0; i < 2; ++i) {
    // The `||` operator yields a variant whose index 0 is the receive side and index 1 the tick.
    // `value_or(-1)` would mark a closed channel.
    auto which = co_await (rx->receive() || interval->tick());
    if (which.index() == 0) {
      events->push_back("command " + std::to_string(std::get<0>(which).value_or(-1)));
    } else {
      events->push_back("tick");
    }
  }
}

// The worker's wait: whichever of a command and a tick comes first.
TEST(CommandChannel, RacesAgainstAnInterval) {
  asio::io_context ctx;
  auto [tx, rx] = make_command_channel<int>();
  // A one-hour period means only the immediate first tick can happen during this test.
  ManualInterval interval(ctx.get_executor(), 1h);
  std::vector<std::string> events;
  bool done = false;
  asio::co_spawn(ctx, receive_or_tick(&rx, &interval, &events), [&](std::exception_ptr e) {
    kNoThrow(e);
    done = true;
  });
  ASSERT_TRUE(run_until(ctx, [&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], "tick");  // the first tick is due at once
  // The poll leaves the second loop pass waiting on both the receive and the far-off tick.
  ctx.poll();                    // the next tick is an hour away; a command comes first
  EXPECT_TRUE(tx.try_send(3));
  ASSERT_TRUE(run_until(ctx, [&] { return done; }));
  EXPECT_EQ(events[1], "command 3");
}

// ---------------------------------------------------------------------------------------------
// Race of one operation against ticks

template <class T>
struct RaceResult {
  // The optional stays empty until `race_with_ticks` has returned, which lets the tests wait on
  // it.
  std::optional<RaceOutcome<T>> outcome;
};

template <class OnTick>
asio::awaitable<void> race_gate(Gate* gate, OnTick on_tick, RaceResult<int>* out) {
  // The raced operation waits on the gate and yields 42 once it opens. Ticks come every 10 ms of
  // manual time.
  out->outcome = co_await race_with_ticks<ManualClock, ManualWaitTraits>(
      testing::wait_for_gate(gate, 42), 10ms, std::move(on_tick));
}

asio::awaitable<int> immediate(int value) { co_return value; }
// The throw happens on the first resumption. `co_return` makes this a coroutine returning int.
asio::awaitable<int> throws_now() {
  throw std::runtime_error("task blew up");
  co_return 0;
}

asio::awaitable<void> race_op(asio::awaitable<int> op, int* ticks, RaceResult<int>* out) {
  out->outcome =
      co_await race_with_ticks<ManualClock, ManualWaitTraits>(std::move(op), 10ms, [ticks] {
        ++*ticks;
        return TickAction::Continue;
      });
}

TEST(RaceWithTicks, OperationThatFinishesAtOnceSeesNoTick) {
  asio::io_context ctx;
  int ticks = 0;
  RaceResult<int> result;
  asio::co_spawn(ctx, race_op(immediate(7), &ticks, &result), kNoThrow);
  ASSERT_TRUE(run_until(ctx, [&] { return result.outcome.has_value(); }));
  // Index 0 of the outcome holds the operation's own result.
  ASSERT_EQ(result.outcome->index(), 0u);
  EXPECT_EQ(std::get<0>(*result.outcome), 7);
  EXPECT_EQ(ticks, 0);  // the first tick is consumed before the operation starts
}

TEST(RaceWithTicks, TicksWhileTheOperationRunsThenItsResult) {
  asio::io_context ctx;
  Gate gate(ctx);
  int ticks = 0;
  RaceResult<int> result;
  auto on_tick = [&ticks] {
    ++ticks;
    return TickAction::Continue;
  };
  asio::co_spawn(ctx, race_gate(&gate, on_tick, &result), kNoThrow);
  ctx.poll();
  // The immediate first tick is consumed without calling `on_tick`, so nothing is counted before
  // time moves.
  EXPECT_EQ(ticks, 0);
  ManualClock::advance(10ms);
  ASSERT_TRUE(run_until(ctx, [&] { return ticks == 1; }));
  ManualClock::advance(10ms);
  ASSERT_TRUE(run_until(ctx, [&] { return ticks == 2; }));

  gate.open();
  ASSERT_TRUE(run_until(ctx, [&] { return result.outcome.has_value(); }));
  ASSERT_EQ(result.outcome->index(), 0u);
  EXPECT_EQ(std::get<0>(*result.outcome), 42);
  // Opening the gate ends the race with no extra tick counted.
  EXPECT_EQ(ticks, 2);
}

TEST(RaceWithTicks, StopAbandonsTheOperation) {
  asio::io_context ctx;
  Gate gate(ctx);
  int ticks = 0;
  RaceResult<int> result;
  // The callback returns Stop on its second call.
  auto on_tick = [&ticks] { return ++ticks == 2 ? TickAction::Stop : TickAction::Continue; };
  asio::co_spawn(ctx, race_gate(&gate, on_tick, &result), kNoThrow);
  ctx.poll();
  // At 25 ms, ticks at 10 and 20 ms are due, so the second one triggers Stop.
  ManualClock::advance(25ms);  // two ticks due
  ASSERT_TRUE(run_until(ctx, [&] { return result.outcome.has_value(); }));
  // Stop ends the race with `RaceStopped` instead of the operation's result.
  EXPECT_TRUE(std::holds_alternative<RaceStopped>(*result.outcome));
  ctx.run();  // the abandoned operation ends at its cancelled wait
  // The gate records that its wait ended by cancellation, which shows the abandoned operation was
  // cancelled and not left hanging.
  EXPECT_TRUE(gate.aborted);
}

asio::awaitable<TickAction> stop_after_a_step(int* ticks) {
  // The post suspends once, so the tick callback's `TickAction` arrives asynchronously through an
  // awaitable.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++*ticks;
  co_return TickAction::Stop;
}

TEST(RaceWithTicks, AsynchronousTickCallback) {
  asio::io_context ctx;
  Gate gate(ctx);
  int ticks = 0;
  RaceResult<int> result;
  asio::co_spawn(ctx,
                 race_gate(
                     &gate, [&ticks] { return stop_after_a_step(&ticks); }, &result),
                 kNoThrow);
  ctx.poll();
  ManualClock::advance(10ms);
  ASSERT_TRUE(run_until(ctx, [&] { return result.outcome.has_value(); }));
  // One tick ran the callback, and its asynchronous Stop ended the race.
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(std::holds_alternative<RaceStopped>(*result.outcome));
}

TEST(RaceWithTicks, ExceptionOfTheOperationIsReturned) {
  asio::io_context ctx;
  int ticks = 0;
  RaceResult<int> result;
  asio::co_spawn(ctx, race_op(throws_now(), &ticks, &result), kNoThrow);
  ASSERT_TRUE(run_until(ctx, [&] { return result.outcome.has_value(); }));
  // The operation's exception is not rethrown; it comes back as `RacePanicked` holding the
  // exception_ptr.
  ASSERT_TRUE(std::holds_alternative<RacePanicked>(*result.outcome));
  EXPECT_EQ(exception_text(std::get<RacePanicked>(*result.outcome).payload), "task blew up");
}

// ---------------------------------------------------------------------------------------------
// Join handle

template <class T>
asio::awaitable<void> join_into(JoinHandle<T> handle,
                                std::optional<std::expected<T, JoinError>>* out) {
  *out = co_await join(std::move(handle));
}

asio::awaitable<void> nothing_to_do() { co_return; }

TEST(JoinHandle, ResultOfACoroutineThatFinishedFirst) {
  asio::io_context ctx;
  // `spawn_joinable` starts the coroutine on the executor and returns a handle that `join` can
  // later await.
  auto handle = spawn_joinable(ctx.get_executor(), immediate(5));
  ctx.poll();
  // The poll ran the immediate coroutine to its end before anyone joined.
  EXPECT_TRUE(handle.is_finished());
  std::optional<std::expected<int, JoinError>> got;
  asio::co_spawn(ctx, join_into(std::move(handle), &got), kNoThrow);
  ctx.restart();  // the poll ran out of work
  ctx.run();
  ASSERT_TRUE(got.has_value());
  // Joining a coroutine that has already finished still delivers its value.
  EXPECT_EQ(*got, 5);

  auto void_handle = spawn_joinable(ctx.get_executor(), nothing_to_do());
  std::optional<std::expected<void, JoinError>> void_got;
  asio::co_spawn(ctx, join_into(std::move(void_handle), &void_got), kNoThrow);
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(void_got.has_value());
  // For a void coroutine, success is an expected with no value.
  EXPECT_TRUE(void_got->has_value());
}

TEST(JoinHandle, JoinWaitsForTheCoroutine) {
  asio::io_context ctx;
  Gate gate(ctx);
  auto handle = spawn_joinable(ctx.get_executor(), testing::wait_for_gate(&gate, 8));
  std::optional<std::expected<int, JoinError>> got;
  asio::co_spawn(ctx, join_into(std::move(handle), &got), kNoThrow);
  ctx.poll();
  // The joiner stays suspended while the gate is closed.
  EXPECT_FALSE(got.has_value());
  gate.open();
  ctx.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 8);
}

TEST(JoinHandle, CancelledAndPanickedCoroutines) {
  asio::io_context ctx;
  Gate gate(ctx);
  auto waiting = spawn_joinable(ctx.get_executor(), testing::wait_for_gate(&gate, 1));
  auto throwing = spawn_joinable(ctx.get_executor(), throws_now());
  ctx.poll();
  // `abort` cancels the coroutine waiting on the gate, so its join reports Cancelled.
  waiting.abort();
  std::optional<std::expected<int, JoinError>> aborted, panicked;
  asio::co_spawn(ctx, join_into(std::move(waiting), &aborted), kNoThrow);
  asio::co_spawn(ctx, join_into(std::move(throwing), &panicked), kNoThrow);
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(aborted.has_value() && !aborted->has_value());
  EXPECT_EQ(aborted->error().kind, JoinError::Kind::Cancelled);
  ASSERT_TRUE(panicked.has_value() && !panicked->has_value());
  EXPECT_EQ(panicked->error().kind, JoinError::Kind::Panicked);
  // The Panicked error keeps the original exception as its payload.
  EXPECT_EQ(exception_text(panicked->error().payload), "task blew up");
}

TEST(JoinHandle, OutlivesItsRuntime) {
  std::optional<JoinHandle<int>> handle;
  {
    asio::io_context ctx;
    handle.emplace(spawn_joinable(ctx.get_executor(), immediate(1)));
  }  // destroyed before the coroutine ever ran
  // The context was destroyed without ever running the coroutine, yet the handle stays usable and
  // reports finished.
  EXPECT_TRUE(handle->is_finished());
}

}  // namespace
}  // namespace korvel_runtime::helpers
