// The worker's structures, the spawning of its loop, the loop itself and the handle.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/runtime/helpers/interval.hpp"
#include "korvel/runtime/helpers/join_handle.hpp"
#include "korvel/runtime/claim_keeper.hpp"
#include "worker/worker_internal.hpp"

namespace korvel_runtime {

using helpers::CommandReceiver;

struct WorkerHandle::Inner {
  helpers::CommandSender<WorkerCommand> shutdown_tx;
  // Taken out by the first join; touched on the worker's runtime only.
  std::optional<helpers::JoinHandle<RuntimeResult<void>>> join_handle;
};

std::expected<PooledWorker, std::string> PooledWorker::create(
    std::string worker_id, std::shared_ptr<const korvel_persistence::Backend> backend,
    WorkerSettings settings, ClaimStoreOpener claim_store) {
  if (settings.poll_interval == korvel_core::Duration{}) {
    return std::unexpected("the poll interval must be greater than zero");
  }
  if (settings.claim_ttl && *settings.claim_ttl < korvel_core::Duration{0, 2}) {
    return std::unexpected("the claim lifetime must be at least 2 nanoseconds");
  }
  if (!claim_store) return std::unexpected("the claim store opener is empty");
  return PooledWorker(std::move(worker_id), std::move(backend), settings, std::move(claim_store));
}

void WorkerHandle::shutdown() const { (void)inner_->shutdown_tx.try_send(WorkerCommand::Shutdown); }

asio::awaitable<RuntimeResult<void>> WorkerHandle::join() const {
  std::shared_ptr<Inner> inner = inner_;
  if (!inner->join_handle) co_return RuntimeResult<void>{};
  helpers::JoinHandle<RuntimeResult<void>> handle = std::move(*inner->join_handle);
  inner->join_handle.reset();
  auto joined = co_await helpers::join(std::move(handle));
  if (!joined) co_return std::unexpected(RuntimeError::join(std::move(joined.error())));
  co_return std::move(*joined);
}

std::expected<WorkerHandle, std::string> spawn_with_executor(const asio::any_io_executor& executor,
                                                             PooledWorker worker,
                                                             SharedTaskExecutor task_executor,
                                                             ExternalWorkflows workflows) {
  std::unique_ptr<worker_detail::ClaimKeeper> keeper;
  try {
    keeper = std::make_unique<worker_detail::ClaimKeeper>(worker);
  } catch (const std::system_error& error) {
    return std::unexpected("Failed to start the claim keeper's thread: " + error.code().message());
  }
  // A worker that could not keep a claim must claim nothing: the keeper goes, its thread joined.
  if (auto failed = keeper->wait_for_store()) return std::unexpected(std::move(*failed));
  auto [sender, receiver] = helpers::make_command_channel<WorkerCommand>();
  auto inner =
      std::make_shared<WorkerHandle::Inner>(WorkerHandle::Inner{std::move(sender), std::nullopt});
  inner->join_handle.emplace(helpers::spawn_joinable(
      executor, worker_detail::run_external_actor_loop(std::move(worker), std::move(keeper),
                                                       std::move(task_executor),
                                                       std::move(workflows), std::move(receiver))));
  return WorkerHandle(std::move(inner));
}

namespace worker_detail {
namespace {

// A command waiting, or the queue closed: the loop is to end.
bool stop_requested(CommandReceiver<WorkerCommand>& commands) {
  return commands.try_receive().status != CommandReceiver<WorkerCommand>::Status::Empty;
}

using Polled = korvel_persistence::BackendResult<std::vector<korvel_core::AvailableTask>>;
// One poll, owning what it reads, so that it can be raced against the command queue.
asio::awaitable<Polled> poll(std::shared_ptr<const korvel_persistence::Backend> store,
                             std::string worker_id, std::size_t limit,
                             std::shared_ptr<const korvel_persistence::TaskFilter> filter) {
  co_return co_await store->find_available_tasks(worker_id, limit, *filter);
}

}  // namespace

asio::awaitable<RuntimeResult<void>> run_external_actor_loop(
    PooledWorker worker, std::unique_ptr<ClaimKeeper> keeper, SharedTaskExecutor executor,
    ExternalWorkflows workflows, CommandReceiver<WorkerCommand> commands) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> hashes;
  hashes.reserve(workflows.size());
  for (const auto& [hash, workflow] : workflows) hashes.push_back(hash);
  // The served definitions.
  const auto filter = std::make_shared<korvel_persistence::TaskFilter>(std::move(hashes));

  helpers::IntervalTimer interval(co_await asio::this_coro::executor,
                                  helpers::to_timer_duration(worker.settings().poll_interval));
  for (;;) {
    // A waiting command wins over a tick that is due at the same time.
    if (stop_requested(commands)) co_return RuntimeResult<void>{};
    auto woke = co_await (commands.receive() || interval.tick());
    if (woke.index() == 0) co_return RuntimeResult<void>{};  // a command, or the queue closed

    // A stop does not wait for a poll that waits itself (for a connection, for a server that
    // is down or silent, for a lock another session holds): the poll is cancelled and ends
    // at its wait. That leaves the store as a failed poll does: an exchange cut short leaves its
    // connection broken, the pool closes it, and the server rolls back what was in flight.
    auto polled = co_await (commands.receive() || poll(worker.backend(), worker.worker_id(),
                                                       worker.settings().batch_size, filter));
    if (polled.index() == 0) co_return RuntimeResult<void>{};
    const Polled& tasks = std::get<1>(polled);
    if (!tasks) continue;  // a storage error ends no worker: the next tick polls again
    for (const korvel_core::AvailableTask& task : *tasks) {
      if (stop_requested(commands)) co_return RuntimeResult<void>{};
      auto workflow = workflows.find(task.definition_hash);
      if (workflow == workflows.end()) continue;
      auto done = co_await execute_external_task(worker, *keeper, workflow->second, executor, task);
      // Only an executor that can run no task any more (the interpreter exits) ends the loop, as
      // a stop. Whatever a task or an instance did (a failure, a timeout, a refused save) ended
      // or retried that instance, and the worker goes on serving the others.
      if (!done && executor_gone(done.error())) co_return RuntimeResult<void>{};
    }
  }
}

}  // namespace worker_detail
}  // namespace korvel_runtime
