#include "korvel/core/task_claim.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

bool TaskClaim::is_expired(std::uint64_t now_unix_secs) const {
  return expires_at.has_value() && now_unix_secs >= *expires_at;
}

bool TaskClaim::is_expired() const { return is_expired(now().unix_seconds()); }

std::optional<std::uint64_t> TaskClaim::expiry_after(Instant base, SignedDuration lifetime) {
  std::int64_t secs = 0;
  if (__builtin_add_overflow(base.secs, lifetime.secs, &secs)) return std::nullopt;
  std::uint64_t nanos = std::uint64_t{base.nanos} + lifetime.nanos;
  if (nanos >= 1'000'000'000) {
    if (__builtin_add_overflow(secs, 1, &secs)) return std::nullopt;
    nanos -= 1'000'000'000;
  }
  if (nanos > 0 && __builtin_add_overflow(secs, 1, &secs)) return std::nullopt;
  if (secs > Instant::max().secs || secs < Instant::min().secs) return std::nullopt;
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<AvailableTask> build_available_task(const WorkflowSnapshot& snapshot,
                                                  const std::string& task_id) {
  // Once any node has completed, the task runs on the last completed output; an instance whose
  // last output cannot be found (for example one that is not in progress) offers nothing.
  bool any_completed = std::visit(
      [](const auto& state) {
        if constexpr (requires { state.completed_tasks; }) {
          return !state.completed_tasks.empty();
        } else {
          return false;
        }
      },
      snapshot.state.kind);
  std::optional<Bytes> input =
      any_completed ? snapshot.get_last_task_output() : snapshot.initial_input;
  if (!input) return std::nullopt;
  return AvailableTask{snapshot.instance_id, task_id, snapshot.definition_hash, std::move(*input)};
}

std::optional<std::string> offered_task_id(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return std::nullopt;
  if (const auto* at = std::get_if<ExecutionPosition::AtTask>(&in_progress->position.kind)) {
    return at->task_id;
  }
  if (const auto* at = std::get_if<ExecutionPosition::AtJoin>(&in_progress->position.kind)) {
    return at->join_id;
  }
  return std::nullopt;
}

std::optional<AvailableTask> ready_task(const WorkflowSnapshot& snapshot, Instant now) {
  std::optional<std::string> task_id = offered_task_id(snapshot);
  if (!task_id) return std::nullopt;
  // A task with a stored result is offered too: it ran, and only the move past it is missing, so
  // whoever takes it up carries the instance on without running it again. No retry wait applies
  // to a task that has succeeded.
  auto retry = snapshot.task_retries.find(*task_id);
  if (retry != snapshot.task_retries.end() && now < retry->second.next_retry_at &&
      snapshot.get_task_result(*task_id) == nullptr) {
    return std::nullopt;
  }
  return build_available_task(snapshot, *task_id);
}

}  // namespace korvel_core
