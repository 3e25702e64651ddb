#include "korvel/core/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "korvel/core/overloaded.hpp"

namespace korvel_core {
namespace {

constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();

// The completed results of the states that keep them (InProgress, Paused, Cancelled).
const TaskResultMap* completed_results(const WorkflowSnapshotState& state) {
  return std::visit(
      Overloaded{
          [](const WorkflowSnapshotState::InProgress& s) { return &s.completed_tasks; },
          [](const WorkflowSnapshotState::Paused& s) { return &s.completed_tasks; },
          [](const WorkflowSnapshotState::Cancelled& s) { return &s.completed_tasks; },
          [](const auto&) -> const TaskResultMap* { return nullptr; },
      },
      state.kind);
}

// `base` raised to `e` by repeated squaring, every product rounded to single precision. The
// retry waits that stores and workers compare depend on this exact sequence of roundings.
float single_precision_power(float base, std::uint32_t e) {
  float result = (e % 2 == 1) ? base : 1.0f;
  while (e >= 2) {
    base = base * base;
    e /= 2;
    if (e % 2 == 1) result = result * base;
  }
  return result;
}

// Truncates toward zero into signed milliseconds; NaN gives 0 and values outside the range give
// its nearest end, the lower end being -(2^63 - 1) so that the count can always be negated.
std::int64_t delay_to_millis(double delay) {
  if (std::isnan(delay)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (delay >= kTwo63) return kMaxMillis;
  if (delay <= -kTwo63) return -kMaxMillis;
  return static_cast<std::int64_t>(delay);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and details
// ---------------------------------------------------------------------------------------------

std::string_view ExecutionPosition::name() const {
  static constexpr std::string_view kNames[] = {"NotStarted", "AtTask",  "AtFork",
                                                "AtJoin",     "AtDelay", "AtSignal"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

std::string_view WorkflowSnapshotState::name() const {
  static constexpr std::string_view kNames[] = {"InProgress", "Completed", "Failed", "Cancelled",
                                                "Paused"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::pause_details() const {
  if (const auto* paused = std::get_if<Paused>(&kind)) {
    return std::pair{paused->reason, paused->paused_by};
  }
  return std::nullopt;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::cancellation_details() const {
  if (const auto* cancelled = std::get_if<Cancelled>(&kind)) {
    return std::pair{cancelled->reason, cancelled->cancelled_by};
  }
  return std::nullopt;
}

std::optional<WorkflowStatus> WorkflowSnapshotState::as_terminal_status() const {
  return std::visit(
      Overloaded{
          [](const InProgress&) -> std::optional<WorkflowStatus> { return std::nullopt; },
          [](const Completed&) -> std::optional<WorkflowStatus> {
            return WorkflowStatus{WorkflowStatus::Completed{}};
          },
          [](const Failed& s) -> std::optional<WorkflowStatus> {
            return WorkflowStatus{WorkflowStatus::Failed{s.error}};
          },
          [](const Cancelled& s) -> std::optional<WorkflowStatus> {
            return WorkflowStatus{WorkflowStatus::Cancelled{s.reason, s.cancelled_by}};
          },
          [](const Paused& s) -> std::optional<WorkflowStatus> {
            return WorkflowStatus{WorkflowStatus::Paused{s.reason, s.paused_by}};
          },
      },
      kind);
}

PauseRequest PauseRequest::make(std::optional<std::string> reason,
                                std::optional<std::string> requested_by) {
  return PauseRequest{std::move(reason), std::move(requested_by), now()};
}

std::string_view signal_kind_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::Cancel:
      return "Cancel";
    case SignalKind::Pause:
      return "Pause";
  }
  return "Cancel";  // unreachable: every enumerator is handled above
}

// ---------------------------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------------------------

void WorkflowSnapshot::start_run() {
  // The last mark handed out, in microseconds since the epoch; marks only grow, whatever the
  // clock does (a test clock that stands still, a clock set back).
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  const Instant clock = now();
  const std::int64_t micros =
      clock.secs * 1'000'000 + static_cast<std::int64_t>(clock.nanos / 1'000);
  std::int64_t previous = last.load(std::memory_order_relaxed);
  std::int64_t mark = 0;
  do {
    mark = std::max(micros, previous + 1);
  } while (!last.compare_exchange_weak(previous, mark, std::memory_order_relaxed));
  const std::int64_t secs = mark >= 0 ? mark / 1'000'000 : -((-mark + 999'999) / 1'000'000);
  start = Instant{secs, static_cast<std::uint32_t>((mark - secs * 1'000'000) * 1'000)};
}

bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  return a.instance_id == b.instance_id && a.definition_hash == b.definition_hash &&
         a.state == b.state && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.initial_input == b.initial_input && a.task_deadline == b.task_deadline &&
         a.task_retries == b.task_retries;
}

WorkflowSnapshot WorkflowSnapshot::with_initial_input(std::string instance_id,
                                                      std::string definition_hash, Bytes input) {
  const std::uint64_t stamp = now().unix_seconds();  // one reading for both times
  WorkflowSnapshot snapshot;
  snapshot.instance_id = std::move(instance_id);
  snapshot.definition_hash = std::move(definition_hash);
  snapshot.state.kind = WorkflowSnapshotState::InProgress{};
  snapshot.created_at = stamp;
  snapshot.updated_at = stamp;
  snapshot.initial_input = std::move(input);
  return snapshot;
}

void WorkflowSnapshot::mark_task_completed(std::string_view node_id, Bytes output) {
  auto* state = std::get_if<WorkflowSnapshotState::InProgress>(&this->state.kind);
  if (state == nullptr) return;
  std::string id(node_id);
  state->completed_tasks.insert_or_assign(id, TaskResult{id, std::move(output)});
  state->last_completed_task_id = std::move(id);
  updated_at = now().unix_seconds();
}

void WorkflowSnapshot::update_position(ExecutionPosition position) {
  auto* state = std::get_if<WorkflowSnapshotState::InProgress>(&this->state.kind);
  if (state == nullptr) return;
  state->position = std::move(position);
  updated_at = now().unix_seconds();
}

void WorkflowSnapshot::mark_completed(Bytes final_output) {
  state.kind = WorkflowSnapshotState::Completed{std::move(final_output)};
  task_deadline.reset();
  task_retries.clear();
  updated_at = now().unix_seconds();
}

void WorkflowSnapshot::mark_failed(std::string error) {
  state.kind = WorkflowSnapshotState::Failed{std::move(error)};
  task_deadline.reset();
  task_retries.clear();
  updated_at = now().unix_seconds();
}

void WorkflowSnapshot::mark_cancelled(std::optional<std::string> reason,
                                      std::optional<std::string> cancelled_by,
                                      std::optional<std::string> interrupted_at_task) {
  TaskResultMap completed;
  if (auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&state.kind)) {
    completed = std::move(in_progress->completed_tasks);  // the old state is replaced below
  }
  const Instant t = now();
  state.kind =
      WorkflowSnapshotState::Cancelled{std::move(reason), std::move(cancelled_by), t,
                                       std::move(completed), std::move(interrupted_at_task)};
  task_deadline.reset();
  updated_at = t.unix_seconds();
}

void WorkflowSnapshot::mark_paused(const PauseRequest& request) {
  auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&state.kind);
  if (in_progress == nullptr) return;
  const Instant t = now();  // the time of the transition, not of the request
  WorkflowSnapshotState::Paused paused{request.reason,
                                       request.requested_by,
                                       t,
                                       std::move(in_progress->completed_tasks),
                                       std::move(in_progress->position),
                                       std::move(in_progress->last_completed_task_id)};
  state.kind = std::move(paused);
  task_deadline.reset();
  updated_at = t.unix_seconds();
}

void WorkflowSnapshot::mark_unpaused() {
  auto* paused = std::get_if<WorkflowSnapshotState::Paused>(&state.kind);
  if (paused == nullptr) return;
  WorkflowSnapshotState::InProgress in_progress{std::move(paused->position),
                                                std::move(paused->completed_tasks),
                                                std::move(paused->last_completed_task_id)};
  state.kind = std::move(in_progress);
  updated_at = now().unix_seconds();
}

const TaskResult* WorkflowSnapshot::get_task_result(std::string_view node_id) const {
  const TaskResultMap* results = completed_results(state);
  if (results == nullptr) return nullptr;
  auto it = results->find(node_id);
  return it == results->end() ? nullptr : &it->second;
}

std::optional<Bytes> WorkflowSnapshot::get_task_result_bytes(std::string_view node_id) const {
  const TaskResult* result = get_task_result(node_id);
  if (result == nullptr) return std::nullopt;
  return result->output;
}

std::optional<Bytes> WorkflowSnapshot::get_last_task_output() const {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&state.kind);
  if (in_progress == nullptr || !in_progress->last_completed_task_id) return std::nullopt;
  auto it = in_progress->completed_tasks.find(*in_progress->last_completed_task_id);
  if (it == in_progress->completed_tasks.end()) return std::nullopt;
  return it->second.output;
}

// ---------------------------------------------------------------------------------------------
// Retry and deadline records
// ---------------------------------------------------------------------------------------------

// The wait before the next attempt is initial_delay * multiplier^(attempts - 1): the power in
// single precision, the product in double precision, truncated to whole milliseconds. Neither
// `max_delay` nor `max_retries` is applied here; executors decide from `attempts` whether to
// retry. A negative or NaN multiplier gives a time in the past or now; it never fails.
Instant WorkflowSnapshot::record_retry(std::string_view task_id, const RetryPolicy& policy,
                                       std::string error, std::optional<std::string> worker_id) {
  const Instant t = now();  // one reading for the new record, the retry time and updated_at
  auto [it, inserted] = task_retries.try_emplace(std::string(task_id));
  TaskRetryState& record = it->second;
  if (inserted) record.next_retry_at = t;
  // Saturates rather than wrapping back to zero, which would restart the retry budget.
  if (record.attempts != std::numeric_limits<std::uint32_t>::max()) ++record.attempts;
  record.last_error = std::move(error);
  record.last_failed_worker = std::move(worker_id);
  record.policy = policy;

  const float factor = single_precision_power(policy.backoff_multiplier, record.attempts - 1);
  const auto base_ms =
      static_cast<double>(static_cast<unsigned __int128>(policy.initial_delay.secs) * 1000 +
                          policy.initial_delay.nanos / 1'000'000);
  const double delay = static_cast<double>(factor) * base_ms;

  record.next_retry_at = t.plus_millis(delay_to_millis(delay));
  updated_at = t.unix_seconds();
  return record.next_retry_at;
}

void WorkflowSnapshot::clear_retry_state(std::string_view task_id) {
  task_retries.erase(std::string(task_id));
}

// The timeout is capped at 2^63 - 1 ms before anything is derived from it, so `timeout_ms` always
// matches the stored deadline and can be read back as a signed count.
void WorkflowSnapshot::set_task_deadline(std::string_view task_id, Duration timeout) {
  constexpr Duration kCap{static_cast<std::uint64_t>(kMaxMillis) / 1000,
                          static_cast<std::uint32_t>(kMaxMillis % 1000) * 1'000'000};
  const Duration capped = timeout > kCap ? kCap : timeout;
  const std::uint64_t timeout_ms = capped.secs * 1000 + capped.nanos / 1'000'000;  // <= 2^63 - 1
  task_deadline = TaskDeadline{std::string(task_id), now().plus(capped), timeout_ms};
}

void WorkflowSnapshot::refresh_task_deadline() {
  if (!task_deadline) return;
  const std::int64_t ms = task_deadline->timeout_ms > static_cast<std::uint64_t>(kMaxMillis)
                              ? kMaxMillis
                              : static_cast<std::int64_t>(task_deadline->timeout_ms);
  task_deadline->deadline = now().plus_millis(ms);
}

}  // namespace korvel_core
