#pragma once

// The pooled worker's pieces below its public face (korvel/runtime/worker.hpp): the loop, the
// execution of one offered task, and the lookup of the place an offered id stands for.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/task_claim.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/runtime/error.hpp"
#include "korvel/runtime/helpers/command_channel.hpp"
#include "korvel/runtime/task_executor.hpp"
#include "korvel/runtime/worker.hpp"

namespace korvel_runtime::worker_detail {

// How a worker takes up the id `offered_id` under which `snapshot` (an instance of `root`) is
// offered. The place is found as a durable walk finds it: from the root along the main chain (the
// chain through each fork's join), passing every node whose result is stored (a fork once every
// branch stored its result, then on to its join), up to the first node that has none. Results are
// kept by id, so only this replay tells which node of an id that appears twice the instance stands
// at. Iterative over any length and nesting.
struct OfferedPlace {
  enum class Kind {
    // The definition has no node of that id: the instance can never go on.
    Missing,
    // The id names the first node not passed (a fork: a node in its branches): `node` runs.
    At,
    // The id names a node passed on the way: it ran and whoever ran it stopped before moving the
    // instance past it. The instance moves on to `node` (null: the end) without running again.
    Past,
    // The id names neither, or the input of `node` cannot be replayed: the worker cannot tell
    // where the instance stands, and leaves it to a durable resume.
    Unclear,
  };
  Kind kind = Kind::Unclear;
  const korvel_core::WorkflowContinuation* node = nullptr;  // into `root`
  korvel_core::Bytes input;  // the input with which a durable walk reaches `node`
};
OfferedPlace find_offered_place(const korvel_core::WorkflowContinuation& root,
                                const korvel_core::WorkflowSnapshot& snapshot,
                                std::string_view offered_id);

// Whether `error` says the task executor can run no task any more (its runtime is gone).
bool executor_gone(const RuntimeError& error);

// The claim lifetime as the store takes it; absent without one or when it does not fit the
// signed range of milliseconds: the claim then never lapses, and nothing extends it.
std::optional<korvel_core::SignedDuration> claim_lifetime(const PooledWorker& worker);

// Exactly half of `d`, to the nanosecond: the period at which a claim is extended.
korvel_core::Duration half(korvel_core::Duration d);

}  // namespace korvel_runtime::worker_detail

namespace korvel_runtime {
class ClaimKeeper;
}  // namespace korvel_runtime

namespace korvel_runtime::worker_detail {

using korvel_runtime::ClaimKeeper;

// Carries one offered task from its claim to the release of the claim, as worker.hpp describes;
// answers the instance's status, or the error that ended the attempt (storage errors; the task's
// own error, panic or timeout, a store's refusal of a settling save, or TaskNotFound for an
// offered id that the definition lacks, when it failed the instance; an executor that can run no
// task any more). `workflow` is the definition whose hash the task names; `keeper` keeps the
// claim while the task (or a fork under the claim) runs. Every argument is borrowed until the
// coroutine completes. Where the worker leaves the instance as it stood, its place unclear, it
// marks the stored instance left as it stands (TaskClaimStore::leave_instance with
// korvel_persistence::left_mark), under its claim, so that no worker's poll offers it again until
// it changes.
asio::awaitable<RuntimeResult<korvel_core::WorkflowStatus>> execute_external_task(
    const PooledWorker& worker, const ClaimKeeper& keeper, const ExternalWorkflow& workflow,
    const SharedTaskExecutor& executor, const korvel_core::AvailableTask& task);

// The worker's loop (the body of the spawned worker), as worker.hpp describes. Owns its arguments;
// the claim keeper goes (stopped, its thread joined) with the loop.
asio::awaitable<RuntimeResult<void>> run_external_actor_loop(
    PooledWorker worker, std::unique_ptr<ClaimKeeper> keeper, SharedTaskExecutor executor,
    ExternalWorkflows workflows, helpers::CommandReceiver<WorkerCommand> commands);

}  // namespace korvel_runtime::worker_detail
