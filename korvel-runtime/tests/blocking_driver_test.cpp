#include "korvel/runtime/helpers/blocking_driver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "korvel/core/waiting.hpp"
#include "test_support.hpp"

namespace korvel_runtime::helpers {
namespace {

using testing::Gate;

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

asio::awaitable<int> announce_then_wait(std::atomic<bool>* started, Gate* gate, int value) {
  started->store(true);
  co_return co_await testing::wait_for_gate(gate, value);
}

asio::awaitable<int> open_and_report(Gate* gate, std::thread::id* ran_on, int value) {
  *ran_on = std::this_thread::get_id();
  gate->open();
  co_return value;
}

// Thread A drives while its operation waits for a gate that only thread B's operation opens:
// B's operation must run on A's thread, or neither call could ever return.
TEST(BlockingDriver, SecondThreadsOperationRunsWhileAnotherThreadDrives) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  Gate gate(ctx);
  std::atomic<bool> a_started{false};
  std::thread::id a_id, b_ran_on;
  std::expected<int, JoinError> a_result = 0;

  std::thread a([&] {
    a_id = std::this_thread::get_id();
    a_result = driver.block_on(announce_then_wait(&a_started, &gate, 1));
  });
  wait_for(a_started);
  auto b_result = driver.block_on(open_and_report(&gate, &b_ran_on, 2));
  a.join();

  EXPECT_EQ(b_result, 2);
  EXPECT_EQ(a_result, 1);
  EXPECT_EQ(b_ran_on, a_id);
}

asio::awaitable<int> open_then_wait(Gate* open, std::atomic<bool>* started, Gate* wait, int value) {
  open->open();
  started->store(true);
  co_return co_await testing::wait_for_gate(wait, value);
}

// When the driving thread's own operation ends first, a waiting thread takes the lease over and
// drives its operation to the end.
TEST(BlockingDriver, WaitingThreadTakesOverTheLease) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  Gate gate_a(ctx), gate_b(ctx);
  std::atomic<bool> a_started{false}, b_started{false};
  std::thread::id b_id, opened_on;
  std::expected<int, JoinError> a_result = 0, b_result = 0;

  std::thread a([&] { a_result = driver.block_on(announce_then_wait(&a_started, &gate_a, 1)); });
  wait_for(a_started);
  std::thread b([&] {
    b_id = std::this_thread::get_id();
    b_result = driver.block_on(open_then_wait(&gate_a, &b_started, &gate_b, 2));
  });
  a.join();  // A's operation is done while B's still waits
  wait_for(b_started);
  asio::post(ctx, [&] {
    opened_on = std::this_thread::get_id();
    gate_b.open();
  });
  b.join();

  EXPECT_EQ(a_result, 1);
  EXPECT_EQ(b_result, 2);
  EXPECT_EQ(opened_on, b_id);
}

asio::awaitable<std::thread::id> ran_where(bool* driving) {
  *driving = is_driving_runtime();
  co_return std::this_thread::get_id();
}

// With the lease held by a thread whose operation cannot end yet, block_on_or_run_aside runs the
// operation on the calling thread at once (marked as driving); with the lease free it behaves like
// block_on.
TEST(BlockingDriver, RunAsideDoesNotWaitForTheLeaseHolder) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  Gate gate(ctx);
  std::atomic<bool> a_started{false};
  std::expected<int, JoinError> a_result = 0;

  std::thread a([&] { a_result = driver.block_on(announce_then_wait(&a_started, &gate, 1)); });
  wait_for(a_started);
  bool driving = false;
  auto aside = driver.block_on_or_run_aside(ran_where(&driving));
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(*aside, std::this_thread::get_id());
  EXPECT_TRUE(driving);
  EXPECT_FALSE(is_driving_runtime());
  asio::post(ctx, [&] { gate.open(); });
  a.join();
  EXPECT_EQ(a_result, 1);

  driving = false;
  EXPECT_EQ(driver.block_on_or_run_aside(ran_where(&driving)), std::this_thread::get_id());
  EXPECT_TRUE(driving);
}

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Answers `value` and leaves work behind on its context that never ends by itself, as the upkeep
// timer of a short-lived connection pool does.
asio::awaitable<int> answer_leaving_work_behind(int value) {
  asio::co_spawn(co_await asio::this_coro::executor, sleep_for_an_hour(),
                 [](std::exception_ptr) {});
  co_return value;
}

// block_on_or_aside calls exactly one of its factories: the bound operation while the lease is
// free, the replacement on the calling thread while another thread's operation holds the lease.
// Work left on the private context does not keep the call waiting.
TEST(BlockingDriver, ReplacementRunsAsideOnlyWhileAnotherThreadHoldsTheLease) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  Gate gate(ctx);
  std::atomic<bool> a_started{false};
  std::expected<int, JoinError> a_result = 0;
  int bound_calls = 0, aside_calls = 0;
  auto bound = [&] {
    ++bound_calls;
    return answer_leaving_work_behind(1);
  };
  auto aside = [&] {
    ++aside_calls;
    return answer_leaving_work_behind(2);
  };

  std::thread a([&] { a_result = driver.block_on(announce_then_wait(&a_started, &gate, 0)); });
  wait_for(a_started);
  EXPECT_EQ(driver.block_on_or_aside(bound, aside), 2);
  EXPECT_EQ(std::pair(bound_calls, aside_calls), std::pair(0, 1));
  asio::post(ctx, [&] { gate.open(); });
  a.join();
  EXPECT_EQ(a_result, 0);

  EXPECT_EQ(driver.block_on_or_aside(bound, aside), 1);
  EXPECT_EQ(std::pair(bound_calls, aside_calls), std::pair(1, 1));
}

asio::awaitable<bool> report_driving() { co_return is_driving_runtime(); }

asio::awaitable<int> mark_ran(bool* ran) {
  *ran = true;
  co_return 1;
}

asio::awaitable<int> nested_block_on(BlockingDriver* other, bool* nested_ran) {
  auto nested = other->block_on(mark_ran(nested_ran));
  co_return nested ? 1 : (nested.error().kind == JoinError::Kind::Cancelled ? -1 : -2);
}

asio::awaitable<int> throw_inside() {
  throw std::runtime_error("driver op failed");
  co_return 0;
}

TEST(BlockingDriver, MarksDrivingThreadsAndRefusesNestedCalls) {
  asio::io_context ctx, other_ctx;
  BlockingDriver driver(ctx), other(other_ctx);
  EXPECT_FALSE(is_driving_runtime());
  EXPECT_EQ(driver.block_on(report_driving()), true);
  EXPECT_FALSE(is_driving_runtime());

  bool nested_ran = false;
  EXPECT_EQ(driver.block_on(nested_block_on(&other, &nested_ran)), -1);
  EXPECT_FALSE(nested_ran);

  auto failed = driver.block_on(throw_inside());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(exception_text(failed.error().payload), "driver op failed");

  {
    DrivingRuntimeScope scope;
    EXPECT_TRUE(is_driving_runtime());
  }
  EXPECT_FALSE(is_driving_runtime());
}

// Counts the waits handed to it, from any thread.
struct CountingHandler final : korvel_core::WaitHandler {
  void run_wait(void (*wait)(void*), void* arg) override {
    ++waits;
    wait(arg);
  }
  std::atomic<int> waits{0};
};

// Opens the gate published in `gate` (on its timer's context) once `handler` has been handed a
// wait, or after ten seconds without one, so that a missing wait fails the test instead of
// hanging it.
std::thread open_once_waiting(const std::atomic<Gate*>& gate, const CountingHandler& handler) {
  return std::thread([&gate, &handler] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((handler.waits == 0 || gate.load() == nullptr) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (Gate* g = gate.load()) asio::post(g->timer.get_executor(), [g] { g->open(); });
  });
}

// Publishes a gate on the context it runs on, then waits for it.
asio::awaitable<int> wait_for_own_gate(std::atomic<Gate*>* published, int value) {
  auto executor = co_await asio::this_coro::executor;
  Gate gate(static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
  published->store(&gate);
  co_return co_await testing::wait_for_gate(&gate, value);
}

// Calls `scenario(what, block)` for each place where a caller waits, `block(op)` blocking on `op`
// there: driving with nothing ready, waiting for the lease that another thread holds, and
// running aside while it holds it.
template <class Scenario>
void in_each_waiting_place(asio::io_context& ctx, BlockingDriver& driver, Scenario&& scenario) {
  scenario("driving, nothing ready", [&](auto op) { return driver.block_on(std::move(op)); });
  Gate held(ctx);
  std::atomic<bool> a_started{false};
  std::thread a([&] { EXPECT_EQ(driver.block_on(announce_then_wait(&a_started, &held, 1)), 1); });
  wait_for(a_started);
  scenario("waiting for the lease", [&](auto op) { return driver.block_on(std::move(op)); });
  scenario("running aside",
           [&](auto op) { return driver.block_on_or_run_aside(std::move(op)); });
  asio::post(ctx, [&] { held.open(); });
  a.join();
}

// A thread with a wait handler installed hands it exactly its waits: none for an operation that
// runs straight through; one when its own runtime has nothing ready, when another thread holds
// the lease, and when it runs aside and waits there.
TEST(BlockingDriver, OnlyWaitsGoThroughTheWaitHandler) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  CountingHandler handler;
  korvel_core::ScopedWaitHandler scope(handler);

  bool ran = false;
  EXPECT_EQ(driver.block_on(mark_ran(&ran)), 1);
  EXPECT_EQ(handler.waits, 0);

  in_each_waiting_place(ctx, driver, [&](const char* what, auto&& block) {
    SCOPED_TRACE(what);
    handler.waits = 0;
    std::atomic<Gate*> gate{nullptr};
    std::thread opener = open_once_waiting(gate, handler);
    EXPECT_EQ(block(wait_for_own_gate(&gate, 2)), 2);
    opener.join();
    EXPECT_GE(handler.waits, 1);
  });
}

// Says "give up" whenever it is asked, and counts the asks.
struct GivingUpHandler final : korvel_core::WaitHandler {
  void run_wait(void (*wait)(void*), void* arg) override { wait(arg); }
  bool interrupted() override {
    ++asked;
    return true;
  }
  int asked = 0;
};

// Waits at a gate of the context it runs on that nobody opens; then would start more work.
asio::awaitable<int> wait_at_own_gate_then_more(bool* aborted, bool* more) {
  auto executor = co_await asio::this_coro::executor;
  Gate gate(static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
  co_await testing::wait_for_gate(&gate, 0);
  *aborted = gate.aborted;
  co_await mark_ran(more);
  co_return 1;
}

// A caller whose wait handler says to give up cancels its own operation, wherever it runs: the
// wait it is suspended at ends aborted, it starts nothing more, and the call reports it
// cancelled. The handler is asked only once the caller has waited.
TEST(BlockingDriver, AnInterruptedWaitCancelsTheCallersOperation) {
  asio::io_context ctx;
  BlockingDriver driver(ctx);
  GivingUpHandler handler;
  korvel_core::ScopedWaitHandler scope(handler);

  bool ran = false;
  EXPECT_EQ(driver.block_on(mark_ran(&ran)), 1);
  EXPECT_EQ(handler.asked, 0);

  in_each_waiting_place(ctx, driver, [&](const char* what, auto&& block) {
    SCOPED_TRACE(what);
    bool aborted = false, more = false;
    auto result = block(wait_at_own_gate_then_more(&aborted, &more));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, JoinError::Kind::Cancelled);
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(more);
  });
  EXPECT_GE(handler.asked, 3);
}

}  // namespace
}  // namespace korvel_runtime::helpers
