#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvel/core/error.hpp"
#include "korvel/persistence/backend.hpp"

namespace korvel_runtime {

// The error a task reports for one failed attempt: its text and nothing else. An immutable value,
// so it may be moved to other threads and read from several at once. The runtime uses only the
// text: it becomes the last error of a retry record, the error of a failed state and the message
// of the Python exception.
class TaskFailure {
 public:
  explicit TaskFailure(std::string text) : text_(std::move(text)) {}

  // The executor could not run the task at all and will run no task any more (its host, the
  // interpreter, is shutting down). The walk treats it as any failure; a pooled worker leaves the
  // task unsettled, releases its claim for another worker, and stops.
  static TaskFailure executor_gone(std::string text) {
    TaskFailure failure(std::move(text));
    failure.executor_gone_ = true;
    return failure;
  }

  // The attempt was stopped by what stops the whole program (in Python, KeyboardInterrupt from
  // Ctrl-C or SystemExit), not by the task: the walk stops at once, with no retry, and stores
  // nothing more, so the instance stays at its last completed step and a later resume runs the
  // task again; the caller of the run gets the interruption back (RuntimeError::is_interruption).
  // The executor keeps what it needs to report it; the text is for diagnostics only.
  static TaskFailure interrupted(std::string text) {
    TaskFailure failure(std::move(text));
    failure.interrupted_ = true;
    return failure;
  }

  // The executor has no task of that id (a registry that lacks it): nothing ran. The caller's
  // omission, not the workflow's failure: a durable walk stores nothing for it and never retries
  // it, so the instance stays at the task for a caller or worker that has it; the call answers
  // "failed" with the text, as after a store failure.
  static TaskFailure not_registered(std::string text) {
    TaskFailure failure(std::move(text));
    failure.not_registered_ = true;
    return failure;
  }

  const std::string& message() const { return text_; }
  bool executor_gone() const { return executor_gone_; }
  bool interrupted() const { return interrupted_; }
  bool not_registered() const { return not_registered_; }

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;

 private:
  std::string text_;
  bool executor_gone_ = false;
  bool interrupted_ = false;
  bool not_registered_ = false;
};

// The report that a coroutine spawned on a runtime ended without a result: it was cancelled
// (stopped at a suspension point, or dropped unrun with its runtime), or it ended by an exception
// (a "panic"), whose object is kept as the payload. Movable between threads.
struct JoinError {
  enum class Kind { Cancelled, Panicked };

  std::uint64_t spawn_id = 0;  // the coroutine's process-wide number (next_spawn_id), for the text
  Kind kind = Kind::Cancelled;
  std::exception_ptr payload;  // Panicked only: what the coroutine threw

  static JoinError cancelled(std::uint64_t spawn_id) { return {spawn_id, Kind::Cancelled, {}}; }
  static JoinError panicked(std::uint64_t spawn_id, std::exception_ptr payload) {
    return {spawn_id, Kind::Panicked, std::move(payload)};
  }
  // Sorts an exception that ended a spawned coroutine: Asio's "operation aborted" (what a
  // cancelled wait throws) counts as a cancellation, anything else as a panic.
  static JoinError from_exception(std::uint64_t spawn_id, std::exception_ptr e);

  // "spawned task 7 was cancelled", "spawned task 7 panicked: <text>", or "spawned task 7
  // panicked" when the payload has no text (see exception_text).
  std::string message() const;
};

// The text an exception object carries: what() of a std::exception, a thrown std::string, or a
// thrown C string. None for any other object or for a null pointer. Never throws.
std::optional<std::string> exception_text(const std::exception_ptr& e);

// The runtime's one error type. Besides failures it carries the model's outcomes that are not
// failures (Cancelled, Paused, Waiting, AwaitingSignal), which finalisation turns into statuses.
// `message()` is exactly the wrapped value's own text: no prefix, no variant name.
struct RuntimeError {
  struct Workflow {
    korvel_core::WorkflowError error;
  };
  struct Backend {
    korvel_persistence::backend::BackendError error;
  };
  struct Task {
    TaskFailure error;
  };
  struct Join {
    JoinError error;
  };
  using Kind = std::variant<Workflow, Backend, Task, Join>;

  Kind kind;

  // Model and store failures pass through the runtime unchanged, so both convert implicitly:
  //   if (!saved) co_return std::unexpected(saved.error());
  RuntimeError(korvel_core::WorkflowError error)  // NOLINT(google-explicit-constructor)
      : kind(Workflow{std::move(error)}) {}
  RuntimeError(korvel_persistence::backend::BackendError error)  // NOLINT
      : kind(Backend{std::move(error)}) {}
  explicit RuntimeError(Kind k) : kind(std::move(k)) {}

  static RuntimeError workflow(korvel_core::WorkflowError error) { return {std::move(error)}; }
  static RuntimeError backend(korvel_persistence::backend::BackendError error) {
    return {std::move(error)};
  }
  static RuntimeError task(TaskFailure error) { return RuntimeError(Kind{Task{std::move(error)}}); }
  static RuntimeError join(JoinError error) { return RuntimeError(Kind{Join{std::move(error)}}); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }
  // The wrapped model error, or null for the other kinds.
  const korvel_core::WorkflowError* workflow_error() const {
    const auto* w = get<Workflow>();
    return w ? &w->error : nullptr;
  }

  // A task attempt that was interrupted (TaskFailure::interrupted), or an in-process wait that
  // was given up: the walk ended without storing anything more and the run ends with this error,
  // never with a status.
  bool is_interruption() const {
    const auto* task = get<Task>();
    return task != nullptr && task->error.interrupted();
  }

  // A task that the executor does not have (TaskFailure::not_registered).
  bool is_unregistered_task() const {
    const auto* task = get<Task>();
    return task != nullptr && task->error.not_registered();
  }

  std::string message() const;
};

// The result of every runtime operation that can fail.
template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace korvel_runtime
