#pragma once

// Texts and small helpers shared by the checkpointing walk and its fork branches.

#include <exception>

#include "korvel/core/error.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime::walk_detail {

// A delay longer than the signed 64-bit range of milliseconds.
inline constexpr const char* kDurationOutOfRange =
    "Source duration value is out of range for the target type";
// A wait whose end would lie past the latest representable instant.
inline constexpr const char* kWakeOutOfRange = "Wake time is out of range for the date-time type";

// An exception that escaped a task's operation, as the failure of that attempt:
// WorkflowError::TaskPanicked with the exception's text.
inline RuntimeError task_panicked(const std::exception_ptr& payload) {
  return korvel_core::WorkflowError{korvel_core::WorkflowError::TaskPanicked{
      exception_text(payload).value_or("Task panicked with unknown payload")}};
}

}  // namespace korvel_runtime::walk_detail
