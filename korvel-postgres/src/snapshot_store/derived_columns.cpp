/*
 * Derives the plain columns stored beside a workflow snapshot. derive_columns names the state and
 * its position, then visits the state variant. Only InProgress fills the task, wake, signal, offer
 * and readiness fields. InProgress, Paused and Cancelled set the count, and Completed, Failed and
 * Cancelled set the terminal close status. Helpers clamp counts to 32 bits, pick a wake time and
 * replace NUL bytes in error text.
 */
#include "snapshot_store/derived_columns.hpp"

#include <cstddef>
#include <limits>
#include <variant>

#include "korvel/core/overloaded.hpp"
#include "korvel/core/task_claim.hpp"

namespace korvel_postgres::snapshot_store {

using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::Overloaded;
using korvel_core::TaskResultMap;
using korvel_core::WorkflowSnapshot;
using State = korvel_core::WorkflowSnapshotState;

// Counts at or above INT32_MAX become INT32_MAX, e.g. 3,000,000,000 yields 2,147,483,647, so the
// cast never wraps negative.
std::int32_t clamped_count(std::size_t count) {
  constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(count < kMax ? count : kMax);
}

namespace {

// Qualified call, because unqualified lookup would stop at this overload and never reach the
// size_t form.
std::int32_t clamped_count(const TaskResultMap& results) {
  return snapshot_store::clamped_count(results.size());
}

// The wake time written for an InProgress position: a delay's, or a signal wait's timeout.
std::optional<Instant> wake_time(const ExecutionPosition& position) {
  if (const auto* delay = std::get_if<ExecutionPosition::AtDelay>(&position.kind)) {
    return delay->wake_at;
  }
  if (const auto* wait = std::get_if<ExecutionPosition::AtSignal>(&position.kind)) {
    return wait->wake_at;
  }
  // Task, fork, join and not-started positions carry no wake time.
  return std::nullopt;
}

// Each NUL grows the text by two bytes, e.g. "a\0b" (3 bytes) becomes 5 bytes, so the reserve is
// only a lower bound.
std::string without_nul(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out.append(kReplacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> position_kind(const WorkflowSnapshot& snapshot) {
  if (const auto* s = std::get_if<State::InProgress>(&snapshot.state.kind)) {
    return s->position.name();
  }
  if (const auto* s = std::get_if<State::Paused>(&snapshot.state.kind)) return s->position.name();
  return std::nullopt;
}

// Every field starts at its default, and each branch sets only its own state's fields.
DerivedColumns derive_columns(const WorkflowSnapshot& snapshot) {
  DerivedColumns columns;
  columns.status = snapshot.state.name();
  columns.position_kind = position_kind(snapshot);
  std::visit(Overloaded{
                 [&](const State::InProgress& s) {
                   if (const auto* at = std::get_if<ExecutionPosition::AtTask>(&s.position.kind)) {
                     columns.current_task_id = at->task_id;
                   }
                   columns.completed_task_count = clamped_count(s.completed_tasks);
                   columns.delay_wake_at = wake_time(s.position);
                   const auto* wait = std::get_if<ExecutionPosition::AtSignal>(&s.position.kind);
                   if (wait != nullptr) columns.awaited_signal = wait->signal_name;
                   columns.offered_task_id = korvel_core::offered_task_id(snapshot);
                   const korvel_core::ReadyTime ready = korvel_core::ready_time(snapshot);
                   // Now sets only the flag and At only the time, while any other kind leaves both
                   // unset.
                   columns.ready_now = ready.kind == korvel_core::ReadyTime::Kind::Now;
                   if (ready.kind == korvel_core::ReadyTime::Kind::At) columns.ready_at = ready.at;
                 },
                 [&](const State::Paused& s) {
                   columns.completed_task_count = clamped_count(s.completed_tasks);
                 },
                 [&](const State::Completed&) {
                   columns.terminal = true;
                   columns.close_status = "completed";
                 },
                 [&](const State::Failed& s) {
                   columns.error = without_nul(s.error);
                   columns.terminal = true;
                   columns.close_status = "failed";
                 },
                 [&](const State::Cancelled& s) {
                   columns.completed_task_count = clamped_count(s.completed_tasks);
                   columns.terminal = true;
                   columns.close_status = "cancelled";
                 },
             },
             snapshot.state.kind);
  return columns;
}

}  // namespace korvel_postgres::snapshot_store
