#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/task.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

struct SerializableContinuation;

// The definition tree of a workflow. Built once (by the Python builder), then immutable and read
// by many threads at once without locks. `next` and `join` are owned by their parent; branch
// roots and the tree's root are shared. Copy, destruction and every walk are iterative, so a chain
// of any length is safe on a small stack.
struct WorkflowContinuation {
  struct Task {
    std::string id;
    std::optional<Duration> timeout;
    std::optional<RetryPolicy> retry_policy;
    std::shared_ptr<const TaskFn> func;  // never read by the executors: tasks come from a registry
    std::unique_ptr<WorkflowContinuation> next;
  };
  struct Fork {
    std::string id;
    std::vector<std::shared_ptr<const WorkflowContinuation>> branches;
    std::unique_ptr<WorkflowContinuation> join;  // what follows the fork hangs off its join
  };
  struct Delay {
    std::string id;
    Duration duration;
    std::unique_ptr<WorkflowContinuation> next;
  };
  struct AwaitSignal {
    std::string id;
    std::string signal_name;
    std::optional<Duration> timeout;
    std::unique_ptr<WorkflowContinuation> next;
  };
  using Node = std::variant<Task, Fork, Delay, AwaitSignal>;

  Node node;

  explicit WorkflowContinuation(Node n) : node(std::move(n)) {}
  WorkflowContinuation(const WorkflowContinuation& other);  // deep copy; branches stay shared
  WorkflowContinuation& operator=(const WorkflowContinuation& other);
  WorkflowContinuation(WorkflowContinuation&&) noexcept = default;
  WorkflowContinuation& operator=(WorkflowContinuation&&) noexcept;
  ~WorkflowContinuation();

  const std::string& id() const;
  // The node at which an execution of this node starts: a task's or delay's or signal wait's own
  // id; for a fork, the first id of its first branch, or "unknown" when it has no branches.
  std::string_view first_task_id() const;
  // The function-free copy from which the definition hash is computed.
  SerializableContinuation to_serializable() const;
  // Depth-first lookup of a task node by id: within one chain the first task with the id decides
  // (even without a value); inside a fork a match without a value lets the search go on.
  std::optional<Duration> get_task_timeout(std::string_view task_id) const;
  const RetryPolicy* get_task_retry_policy(std::string_view task_id) const;
  // The node that follows this one in its chain (a fork's join), or null.
  const WorkflowContinuation* next() const;
};

// The definition tree without task implementations, durations in whole milliseconds. Every child
// is owned by its parent.
struct SerializableContinuation {
  struct Task {
    std::string id;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<RetryPolicy> retry_policy;
    std::unique_ptr<SerializableContinuation> next;
  };
  struct Fork {
    std::string id;
    std::vector<std::unique_ptr<SerializableContinuation>> branches;
    std::unique_ptr<SerializableContinuation> join;
  };
  struct Delay {
    std::string id;
    std::uint64_t duration_ms = 0;
    std::unique_ptr<SerializableContinuation> next;
  };
  struct AwaitSignal {
    std::string id;
    std::string signal_name;
    std::optional<std::uint64_t> timeout_ms;
    std::unique_ptr<SerializableContinuation> next;
  };
  using Node = std::variant<Task, Fork, Delay, AwaitSignal>;

  Node node;

  explicit SerializableContinuation(Node n) : node(std::move(n)) {}
  SerializableContinuation(SerializableContinuation&&) noexcept = default;
  SerializableContinuation& operator=(SerializableContinuation&&) noexcept;
  ~SerializableContinuation();

  // The canonical text of the tree from this node (ids written as they are, unescaped).
  std::string canonical_text() const;
  // Lower-case hexadecimal SHA-256 of the canonical text: 64 characters.
  std::string compute_definition_hash() const;
};

// Writes the shortest decimal text that reads back as `value` in single precision, positional
// notation, no exponent, no point for whole values ("2", "1.5", "0.0000001", "-0", "NaN", "inf").
std::string format_multiplier_canonical(float value);

// The outcome of a run, resume or worker step.
struct WorkflowStatus {
  struct InProgress {
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct Waiting {
    std::string delay_id;  // the delay's id, or the fork's when a branch waits
    Instant wake_at;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct AwaitingSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<Instant> wake_at;
    friend bool operator==(const AwaitingSignal&, const AwaitingSignal&) = default;
  };
  using Kind =
      std::variant<InProgress, Completed, Failed, Cancelled, Paused, Waiting, AwaitingSignal>;

  Kind kind;

  friend bool operator==(const WorkflowStatus&, const WorkflowStatus&) = default;
};

}  // namespace korvel_core
