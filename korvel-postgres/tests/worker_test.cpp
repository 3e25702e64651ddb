// A pooled worker on the PostgreSQL store: what the Python layer cannot show, a task that outlives
// its deadline, which the deadline check ends, failing the instance while the worker goes on; and
// an instance standing at an id that its definition lacks, which fails instead of staying the
// oldest candidate of every poll. The claim keeper reaches the database through a sibling store
// of its own, on its own runtime, as the Python layer's worker does.

#include "korvel/runtime/worker.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "korvel/runtime/lifecycle.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Duration;
using korvel_core::WorkflowContinuation;
using korvel_runtime::TaskOutcome;

// Moves the process clock past the task's deadline, then waits for an hour: only the deadline
// check can end it.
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

asio::awaitable<BackendResult<std::shared_ptr<const korvel_persistence::Backend>>> open_sibling(
    PostgresBackend::SiblingSettings settings) {
  korvel_postgres::PoolOptions options;
  auto opened = co_await PostgresBackend::open_sibling(std::move(settings), options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<const korvel_persistence::Backend>(std::move(*opened));
}

// The claim keeper's store: a sibling of `store`, opened on the keeper's runtime.
korvel_runtime::ClaimStoreOpener sibling_of(const PostgresBackend& store) {
  return [settings = store.sibling_settings()] { return open_sibling(settings); };
}

asio::awaitable<TaskOutcome> done(std::string, korvel_core::Bytes) {
  co_return korvel_core::Bytes("done");
}

// Worker "w1" on `store`, polling every millisecond with claims of `claim_ttl` (its keeper on a
// sibling of the store), serving `workflows`, spawned on `io`; or the text of what refused it.
std::expected<korvel_runtime::WorkerHandle, std::string> spawn_worker(
    asio::io_context& io, const std::shared_ptr<PostgresBackend>& store, Duration claim_ttl,
    korvel_runtime::SharedTaskExecutor executor, korvel_runtime::ExternalWorkflows workflows) {
  auto worker = korvel_runtime::PooledWorker::create(
      "w1", store, {claim_ttl, Duration{0, 1'000'000}, 1}, sibling_of(*store));
  if (!worker) return std::unexpected(std::move(worker.error()));
  return korvel_runtime::spawn_with_executor(io.get_executor(), std::move(*worker),
                                             std::move(executor), std::move(workflows));
}

// Whether instance `id` leaves InProgress while the worker runs beside, looked at every
// millisecond or so; gives up after `tries` looks, which only turns a hang into a failure.
asio::awaitable<bool> settles(std::shared_ptr<PostgresBackend> store, std::string id,
                              int tries = 20'000) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (; tries > 0; --tries) {
    auto stored = co_await store->load_snapshot(id);
    if (stored && !std::holds_alternative<WorkflowSnapshotState::InProgress>(stored->state.kind)) {
      co_return true;
    }
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// The timed-out task is the oldest candidate; once it has failed its instance, the same worker
// serves the next instance to its end, and stops only when told to.
TEST_F(StoreTest, WorkerEndsATaskPastItsDeadlineAndGoesOn) {
  auto slow = std::make_shared<const WorkflowContinuation>(
      WorkflowContinuation::Task{"slow", Duration{1, 0}, std::nullopt, nullptr, nullptr});
  auto fast = std::make_shared<const WorkflowContinuation>(
      WorkflowContinuation::Task{"fast", std::nullopt, std::nullopt, nullptr, nullptr});
  ASSERT_TRUE(run(korvel_runtime::prepare_run("wf", "hash", "slow", bytes("in"), *store_)));
  ASSERT_TRUE(run(korvel_runtime::prepare_run("next", "hash-2", "fast", bytes("in"), *store_)));
  exec("UPDATE korvel_workflow_snapshots SET ready_at = now() - interval '1 hour' "
       "WHERE instance_id = 'wf'");
  auto executor = std::make_shared<const korvel_runtime::TaskExecutorFn>(
      [clock = clock_](std::string task_id, korvel_core::Bytes input) {
        return task_id == "slow" ? overrun(clock) : done(std::move(task_id), std::move(input));
      });
  // A claim lifetime of 20 ms: the deadline is looked at every 10 ms.
  auto handle = spawn_worker(io_, store_, Duration{0, 20'000'000}, executor,
                             {{"hash", {slow}}, {"hash-2", {fast}}});
  ASSERT_TRUE(handle) << handle.error();
  const bool settled = run(settles(store_, "wf"));
  const bool went_on = settled && run(settles(store_, "next", 5'000));
  handle->shutdown();  // the timeout ended the instance, not the loop
  EXPECT_TRUE(run(loop_ended(*handle)));

  ASSERT_TRUE(settled);
  EXPECT_TRUE(went_on) << "the worker served nothing after the timed-out task";
  EXPECT_EQ(load("next").state.name(), "Completed");
  const WorkflowSnapshot stored = load("wf");
  const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&stored.state.kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "Task 'slow' timed out after 1s");
  EXPECT_EQ(count("korvel_task_claims"), 0);  // released
}

// The oldest candidate stands at a task that its definition lacks. It fails at its first claim,
// written once, and the instance behind it is served: a worker asking for one task at a time
// would otherwise be offered the same broken instance at every poll.
TEST_F(StoreTest, WorkerFailsAnInstanceAtATaskItsDefinitionLacksAndServesTheNext) {
  auto definition = std::make_shared<const WorkflowContinuation>(
      WorkflowContinuation::Task{"a", std::nullopt, std::nullopt, nullptr, nullptr});
  save(at_task("broken", "missing"));
  save(at_task("next", "a"));
  exec("UPDATE korvel_workflow_snapshots SET ready_at = now() - interval '1 hour' "
       "WHERE instance_id = 'broken'");
  auto executor = std::make_shared<const korvel_runtime::TaskExecutorFn>(done);
  auto handle = spawn_worker(io_, store_, Duration{300, 0}, executor, {{"hash", {definition}}});
  ASSERT_TRUE(handle) << handle.error();
  const bool served = run(settles(store_, "next"));
  handle->shutdown();
  EXPECT_TRUE(run(loop_ended(*handle)));

  ASSERT_TRUE(served);
  EXPECT_EQ(load("next").state.name(), "Completed");
  const WorkflowSnapshot broken = load("broken");
  const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&broken.state.kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "Task 'missing' not found in registry");
  EXPECT_EQ(count("korvel_workflow_snapshot_history WHERE instance_id = 'broken'"), 2);
  EXPECT_EQ(count("korvel_task_claims"), 0);
}

// More candidates than any bound one worker could keep in memory stand at a task ahead of their
// stored results, all older than the ready ones: the worker cannot tell which node each stands at,
// and leaves each as it stands, writing nothing but the store's mark. No poll offers a marked one
// again while it stands so, and the ready instances are served by a worker asking for one task at
// a time; moved where the worker can place it, a left instance is served too.
TEST_F(StoreTest, WorkerPassesOverInstancesItLeftUntilTheyChange) {
  auto definition = std::make_shared<const WorkflowContinuation>(WorkflowContinuation::Task{
      "a", std::nullopt, std::nullopt, nullptr,
      std::make_unique<WorkflowContinuation>(
          WorkflowContinuation::Task{"b", std::nullopt, std::nullopt, nullptr, nullptr})});
  constexpr int kLeft = 300;
  std::vector<WorkflowSnapshot> left;
  for (int i = 0; i < kLeft; ++i) left.push_back(at_task("left-" + std::to_string(i), "b"));
  std::vector<asio::awaitable<BackendResult<bool>>> saves;
  for (const WorkflowSnapshot& snapshot : left) saves.push_back(store_->save_snapshot(snapshot));
  for (const auto& saved : run_together(std::move(saves))) ASSERT_TRUE(saved);
  const std::vector<std::string> ready = {"r1", "r2", "r3"};
  for (const std::string& id : ready) save(at_task(id, "a"));
  exec("UPDATE korvel_workflow_snapshots SET ready_at = now() - interval '1 hour' "
       "WHERE instance_id LIKE 'left-%'");
  auto executor = std::make_shared<const korvel_runtime::TaskExecutorFn>(done);
  auto handle = spawn_worker(io_, store_, Duration{300, 0}, executor, {{"hash", {definition}}});
  ASSERT_TRUE(handle) << handle.error();
  bool served = true;
  for (const std::string& id : ready) served = served && run(settles(store_, id, 10'000));
  const std::int64_t left_saves =
      count("korvel_workflow_snapshot_history WHERE instance_id LIKE 'left-%'");
  const std::int64_t left_passed_over = count(
      "korvel_workflow_snapshots WHERE instance_id LIKE 'left-%' AND status = 'InProgress' "
      "AND current_task_id = 'b' AND ready_at IS NULL");
  save(at_task("left-7", "a"));
  const bool moved_served = served && run(settles(store_, "left-7", 5'000));
  handle->shutdown();
  EXPECT_TRUE(run(loop_ended(*handle)));

  ASSERT_TRUE(served) << "the instances the worker left kept it from serving the others";
  for (const std::string& id : ready) EXPECT_EQ(load(id).state.name(), "Completed") << id;
  EXPECT_EQ(left_saves, kLeft);  // untouched: written once each, by the test
  EXPECT_EQ(left_passed_over, kLeft);
  EXPECT_TRUE(moved_served) << "the left instance put right was not served";
  EXPECT_EQ(load("left-7").state.name(), "Completed");
  EXPECT_EQ(count("korvel_task_claims"), 0);
}

}  // namespace
}  // namespace korvel_pg_test
