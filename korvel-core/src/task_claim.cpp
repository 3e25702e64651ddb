#include "korvel/core/task_claim.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

bool TaskClaim::is_expired(Instant now) const {
  return expires_at.has_value() && now >= *expires_at;
}

bool TaskClaim::is_expired() const { return is_expired(now()); }

std::optional<Instant> TaskClaim::expiry_after(Instant base, SignedDuration lifetime,
                                               std::uint32_t resolution_nanos) {
  // The common case, to the nanosecond and well inside the range, without wide arithmetic: a walk
  // asks for it at every step.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;  // seconds, some 35,000 years
  if (resolution_nanos <= 1 && base.secs > -kFar && base.secs < kFar && lifetime.secs >= 0 &&
      lifetime.secs < kFar && base.nanos < 1'000'000'000 && lifetime.nanos < 1'000'000'000) {
    std::int64_t secs = base.secs + lifetime.secs;
    std::uint32_t nanos = base.nanos + lifetime.nanos;
    if (nanos >= 1'000'000'000) {
      nanos -= 1'000'000'000;
      ++secs;
    }
    return Instant{secs, nanos};
  }
  using i128 = __int128;
  constexpr i128 kPerSec = 1'000'000'000;
  const auto nanos_of = [](Instant t) { return static_cast<i128>(t.secs) * kPerSec + t.nanos; };
  const i128 step = resolution_nanos == 0 ? 1 : resolution_nanos;
  i128 sum = nanos_of(base) + static_cast<i128>(lifetime.secs) * kPerSec + lifetime.nanos;
  // Up to the next multiple of the step; the remainder of a negative sum is negative.
  i128 rest = sum % step;
  if (rest < 0) rest += step;
  if (rest != 0) sum += step - rest;
  if (sum < nanos_of(Instant::min()) || sum > nanos_of(Instant::max())) return std::nullopt;
  i128 secs = sum / kPerSec;
  i128 nanos = sum % kPerSec;
  if (nanos < 0) {
    nanos += kPerSec;
    --secs;
  }
  return Instant{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

namespace {

// Whether any node of `snapshot` has completed: from then on a task runs on the last completed
// output, and an instance whose last output cannot be found (for example one that is not in
// progress) offers nothing.
bool any_completed(const WorkflowSnapshot& snapshot) {
  return std::visit(
      [](const auto& state) {
        if constexpr (requires { state.completed_tasks; }) {
          return !state.completed_tasks.empty();
        } else {
          return false;
        }
      },
      snapshot.state.kind);
}

// The input that an offer of `snapshot` would carry (see build_available_task): the last completed
// output once any node has completed, else the initial input; none when that is missing.
std::optional<Bytes> offer_input(const WorkflowSnapshot& snapshot) {
  return any_completed(snapshot) ? snapshot.get_last_task_output() : snapshot.initial_input;
}

// Whether offer_input has an input, without copying it.
bool has_offer_input(const WorkflowSnapshot& snapshot) {
  if (!any_completed(snapshot)) return snapshot.initial_input.has_value();
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  return in_progress != nullptr && in_progress->last_completed_task_id &&
         snapshot.get_task_result(*in_progress->last_completed_task_id) != nullptr;
}

// offered_task_id without the copy: the id as the snapshot holds it, or null.
const std::string* offered_id(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return nullptr;
  if (const auto* at = std::get_if<ExecutionPosition::AtTask>(&in_progress->position.kind)) {
    return &at->task_id;
  }
  if (const auto* at = std::get_if<ExecutionPosition::AtJoin>(&in_progress->position.kind)) {
    return &at->join_id;
  }
  return nullptr;
}

}  // namespace

std::optional<AvailableTask> build_available_task(const WorkflowSnapshot& snapshot,
                                                  const std::string& task_id) {
  std::optional<Bytes> input = offer_input(snapshot);
  if (!input) return std::nullopt;
  return AvailableTask{snapshot.instance_id, task_id, snapshot.definition_hash, std::move(*input)};
}

std::optional<std::string> offered_task_id(const WorkflowSnapshot& snapshot) {
  const std::string* id = offered_id(snapshot);
  if (id == nullptr) return std::nullopt;
  return *id;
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

ReadyTime ready_time(const WorkflowSnapshot& snapshot) {
  using Kind = ReadyTime::Kind;
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  if (in_progress == nullptr) return {};
  // Every write of an instance in memory asks this, so it copies nothing.
  if (const std::string* task_id = offered_id(snapshot)) {
    // The same tests as ready_task's, without the clock: a retry time holds back only a task
    // without a stored result, and a task without an input is never offered.
    if (!has_offer_input(snapshot)) return {};
    auto retry = snapshot.task_retries.find(*task_id);
    if (retry != snapshot.task_retries.end() && snapshot.get_task_result(*task_id) == nullptr) {
      return {Kind::At, retry->second.next_retry_at};
    }
    return {Kind::Now};
  }
  if (const auto* delay = std::get_if<ExecutionPosition::AtDelay>(&in_progress->position.kind)) {
    return {Kind::At, delay->wake_at};
  }
  if (const auto* wait = std::get_if<ExecutionPosition::AtSignal>(&in_progress->position.kind)) {
    if (wait->wake_at) return {Kind::At, *wait->wake_at};
  }
  return {};
}

}  // namespace korvel_core
