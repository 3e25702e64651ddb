#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

// How a failed task is retried. Only the in-process executor applies `max_delay`.
struct RetryPolicy {
  std::uint32_t max_retries = 0;
  Duration initial_delay;
  float backoff_multiplier = 1.0f;
  std::optional<Duration> max_delay;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// A task as its author declared it. Only `timeout` and `retries` reach the definition tree.
struct TaskMetadata {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<Duration> timeout;
  std::optional<RetryPolicy> retries;
  std::vector<std::string> tags;

  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};

// A synchronous task body: input bytes to output bytes or an error text.
using TaskFn = std::function<std::expected<Bytes, std::string>(const Bytes&)>;

// Task implementations by task id, each with its declared metadata.
class TaskRegistry {
 public:
  struct Entry {
    std::shared_ptr<const TaskFn> func;
    TaskMetadata metadata;
  };

  void insert(std::string task_id, Entry entry) { tasks_[std::move(task_id)] = std::move(entry); }
  const Entry* find(std::string_view task_id) const {
    auto it = tasks_.find(std::string(task_id));
    return it == tasks_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return tasks_.size(); }

 private:
  std::unordered_map<std::string, Entry> tasks_;
};

}  // namespace korvel_core
