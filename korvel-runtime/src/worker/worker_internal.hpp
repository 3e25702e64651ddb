#pragma once

// The pooled worker's pieces below its public face (korvel/runtime/worker.hpp): the loop, the
// execution of one offered task, and the lookup of the node an offered id stands for.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "korvel/core/task_claim.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/helpers/command_channel.hpp"
#include "korvel/runtime/task_executor.hpp"
#include "korvel/runtime/worker.hpp"

namespace korvel_runtime::worker_detail {

// The node of `root` at which an instance positioned at `offered_id` stands: the task, delay or
// signal wait of that id on the definition's main chain (the chain from the root through each
// fork's join), or the fork on that chain whose branches hold a node of that id (a fork's position
// names its first branch's first node). Null when there is none. Iterative over any length and
// nesting.
const korvel_core::WorkflowContinuation* find_offered_node(
    const korvel_core::WorkflowContinuation& root, std::string_view offered_id);

// Whether `error` says the task executor can run no task any more (its runtime is gone).
bool executor_gone(const RuntimeError& error);

// The claim lifetime as the store takes it; absent without one or when it does not fit the
// signed range of milliseconds: the claim then never lapses, and nothing extends it.
std::optional<korvel_core::SignedDuration> claim_lifetime(const PooledWorker& worker);

// Exactly half of `d`, to the nanosecond: the period at which a claim is extended.
korvel_core::Duration half(korvel_core::Duration d);

class ClaimKeeper;

// Carries one offered task from its claim to the release of the claim, as worker.hpp describes;
// answers the instance's status, or the error that ended the attempt (storage errors; the task's
// own error, panic or timeout, a store's refusal of a settling save, or TaskNotFound for an
// offered id that the definition lacks, when it failed the instance; an executor that can run no
// task any more). `workflow` is the definition whose hash the task names; `keeper` keeps the
// claim while the task (or a fork under the claim) runs. Every argument is borrowed until the
// coroutine completes.
asio::awaitable<RuntimeResult<korvel_core::WorkflowStatus>> execute_external_task(
    const PooledWorker& worker, const ClaimKeeper& keeper, const ExternalWorkflow& workflow,
    const SharedTaskExecutor& executor, const korvel_core::AvailableTask& task);

// The worker's loop (the body of the spawned worker), as worker.hpp describes. Owns its arguments;
// the claim keeper goes (stopped, its thread joined) with the loop.
asio::awaitable<RuntimeResult<void>> run_external_actor_loop(
    PooledWorker worker, std::unique_ptr<ClaimKeeper> keeper, SharedTaskExecutor executor,
    ExternalWorkflows workflows, helpers::CommandReceiver<WorkerCommand> commands);

}  // namespace korvel_runtime::worker_detail
