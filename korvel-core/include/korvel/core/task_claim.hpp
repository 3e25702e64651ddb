#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/core/bytes.hpp"

namespace korvel_core {

struct WorkflowSnapshot;

// A worker's time-limited claim on one task of one instance.
struct TaskClaim {
  std::string instance_id;
  std::string task_id;
  std::string worker_id;
  std::uint64_t claimed_at = 0;             // Unix seconds
  std::optional<std::uint64_t> expires_at;  // Unix seconds; absent: never lapses

  // True when the expiry is set and the current Unix second is at or past it.
  bool is_expired() const;
  friend bool operator==(const TaskClaim&, const TaskClaim&) = default;
};

// A task that a store offers to a worker.
struct AvailableTask {
  std::string instance_id;
  std::string task_id;
  std::string definition_hash;
  Bytes input;
  friend bool operator==(const AvailableTask&, const AvailableTask&) = default;
};

// The task `task_id` of `snapshot`, with the last completed output (or else the initial input) as
// its input; absent when neither exists.
std::optional<AvailableTask> build_available_task(const WorkflowSnapshot& snapshot,
                                                  const std::string& task_id);

}  // namespace korvel_core
