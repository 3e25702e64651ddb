#include "korvel/core/task_claim.hpp"

#include <variant>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

bool TaskClaim::is_expired() const {
  return expires_at.has_value() && now().unix_seconds() >= *expires_at;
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

}  // namespace korvel_core
