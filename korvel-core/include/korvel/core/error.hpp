#pragma once

#include <optional>
#include <string>
#include <variant>

#include "korvel/core/time.hpp"

namespace korvel_core {

// The model's error. Besides real failures it carries the outcomes that are not failures
// (Cancelled, Paused, Waiting, AwaitingSignal, SignalConsumed), which the runtime turns into
// statuses. `message()` is the fixed display text of each kind.
struct WorkflowError {
  struct DuplicateTaskId {
    std::string task_id;
  };
  struct TaskNotFound {
    std::string task_id;
  };
  struct TaskNotImplemented {
    std::string task_id;
  };
  struct DefinitionMismatch {
    std::string expected;
    std::string found;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
  };
  struct EmptyFork {};
  struct TaskPanicked {
    std::string message;
  };
  struct ResumeError {
    std::string message;
  };
  struct Deserialization {
    std::string message;
  };
  struct BranchNotFound {
    std::string branch_id;
  };
  struct Waiting {
    Instant wake_at;
  };
  struct TaskTimedOut {
    std::string task_id;
    Duration timeout;
  };
  struct AwaitingSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<Instant> wake_at;
  };
  struct SignalConsumed {};
  // A durable walk found a worker's live claim on what it was to run next (internal: the call
  // answers that the instance is in progress).
  struct ClaimedByWorker {};

  using Kind =
      std::variant<DuplicateTaskId, TaskNotFound, TaskNotImplemented, DefinitionMismatch, Cancelled,
                   Paused, EmptyFork, TaskPanicked, ResumeError, Deserialization, BranchNotFound,
                   Waiting, TaskTimedOut, AwaitingSignal, SignalConsumed, ClaimedByWorker>;

  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  std::string message() const;
};

}  // namespace korvel_core
