// A pooled worker on the PostgreSQL store: what the Python layer cannot show, a task that outlives
// its deadline, which the heartbeat ends, failing the instance and ending the worker's loop.

#include "korvel/runtime/worker.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "korvel/runtime/lifecycle.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Duration;
using korvel_core::WorkflowContinuation;
using korvel_runtime::TaskOutcome;

// Moves the process clock past the task's deadline, then waits for an hour: only the heartbeat
// can end it.
asio::awaitable<TaskOutcome> overrun(std::shared_ptr<korvel_core::ManualClock> clock) {
  clock->advance(Duration{2, 0});
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return korvel_core::Bytes("late");
}

asio::awaitable<bool> loop_ended(korvel_runtime::WorkerHandle handle) {
  auto joined = co_await handle.join();
  co_return joined.has_value();
}

TEST_F(StoreTest, WorkerEndsATaskPastItsDeadlineAndStops) {
  auto definition = std::make_shared<const WorkflowContinuation>(
      WorkflowContinuation::Task{"slow", Duration{1, 0}, std::nullopt, nullptr, nullptr});
  ASSERT_TRUE(run(korvel_runtime::prepare_run("wf", "hash", "slow", bytes("in"), *store_)));
  auto executor = std::make_shared<const korvel_runtime::TaskExecutorFn>(
      [clock = clock_](std::string, korvel_core::Bytes) { return overrun(clock); });
  // A claim lifetime of 20 ms: the heartbeat looks at the deadline every 10 ms.
  auto worker = korvel_runtime::PooledWorker::create(
      "w1", store_, {Duration{0, 20'000'000}, Duration{0, 1'000'000}, 1});
  ASSERT_TRUE(worker);
  auto handle = korvel_runtime::spawn_with_executor(io_.get_executor(), std::move(*worker),
                                                    executor, {{"hash", {definition}}});
  EXPECT_TRUE(run(loop_ended(handle)));  // no stop was asked for: the timeout ends the loop

  const WorkflowSnapshot stored = load("wf");
  const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&stored.state.kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "Task 'slow' timed out after 1s");
  EXPECT_EQ(count("korvel_task_claims"), 0);  // released
}

}  // namespace
}  // namespace korvel_pg_test
