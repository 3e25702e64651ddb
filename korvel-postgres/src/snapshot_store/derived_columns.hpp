#pragma once

// The columns of a snapshot row that are copies of what the snapshot says, so that instances can
// be selected and shown by plain SQL without decoding `data`. Every write of a snapshot row
// (the snapshot store's saves, the signal store's one-transaction forms, the poll's wake of a
// delay) computes them here and nowhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"

namespace korvel_postgres::snapshot_store {

struct DerivedColumns {
  // The state's name: "InProgress", "Paused", "Completed", "Failed" or "Cancelled".
  std::string_view status;
  // The task of an InProgress snapshot positioned AtTask; none otherwise (a Paused one included).
  std::optional<std::string> current_task_id;
  // Entries of `completed_tasks` (InProgress, Paused, Cancelled; 0 for Completed and Failed),
  // clamped to the column's 32-bit maximum.
  std::int32_t completed_task_count = 0;
  // The Failed state's text, each NUL replaced by U+FFFD: the server refuses NUL in text, and a
  // refused save would leave the instance in progress to rerun its task at every poll. `data`
  // keeps the exact text.
  std::optional<std::string> error;
  // position_kind(snapshot).
  std::optional<std::string_view> position_kind;
  // The wake time of an InProgress snapshot at a delay, or at a signal wait with a timeout; none
  // otherwise (a fork's wake time is never written, nor a Paused snapshot's).
  std::optional<korvel_core::Instant> delay_wake_at;
  // What the poll selects by. From when the instance can yield a task by time alone
  // (korvel_core::ready_time): `ready_now` writes the server's time of the write to `ready_at`,
  // `ready_at` a later time (a retry, a delay's wake, a wait's timeout); neither, NULL: never
  // by time (a signal wait without timeout is found by its events instead).
  bool ready_now = false;
  std::optional<korvel_core::Instant> ready_at;
  // The signal that an InProgress snapshot parked at a signal wait awaits; none otherwise.
  std::optional<std::string> awaited_signal;
  // The id under which an InProgress snapshot is offered (korvel_core::offered_task_id: its
  // task, or its join), which names the claim that keeps it out of the polls; none otherwise.
  std::optional<std::string> offered_task_id;
  // Completed, Failed and Cancelled: `completed_at` is set and the active task rows are closed
  // with `close_status` ("completed", "failed", "cancelled").
  bool terminal = false;
  std::optional<std::string_view> close_status;
};

DerivedColumns derive_columns(const korvel_core::WorkflowSnapshot& snapshot);

// A count of results as `completed_task_count` holds it: clamped to the column's 32-bit maximum.
std::int32_t clamped_count(std::size_t count);

// The name of the position an InProgress or Paused snapshot holds ("NotStarted", "AtTask",
// "AtFork", "AtJoin", "AtDelay", "AtSignal"); none for Completed, Failed and Cancelled.
std::optional<std::string_view> position_kind(const korvel_core::WorkflowSnapshot& snapshot);

}  // namespace korvel_postgres::snapshot_store
