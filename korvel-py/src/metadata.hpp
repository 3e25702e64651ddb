#pragma once

// Task metadata and retry policy classes, and the conversion of seconds into durations.
//
//   PyRetryPolicy(max_retries=2, initial_delay_secs=1.0, backoff_multiplier=2.0)
//   PyTaskMetadata(display_name=None, description=None, timeout_secs=None, retries=None,
//                  tags=None)
//
// Both are plain mutable value holders. They accept any number (negative, NaN, infinite) and
// check nothing beyond types and integer ranges; the builder converts a metadata's values into the
// model's TaskMetadata when it receives them (`to_task_metadata`) and refuses what cannot become a
// definition there. `retries` and `tags` are copied in and out: no object keeps a reference to
// another Python object.

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/task.hpp"
#include "korvel/core/time.hpp"

namespace korvel_py {

enum class DurationError { Negative, NotFinite, TooLarge };

// Seconds as a duration rounded to the nearest nanosecond (halfway to even). Refuses a number
// below zero (negative zero is zero), NaN, an infinity, and 2^64 seconds or more.
std::expected<korvel_core::Duration, DurationError> duration_from_secs(double secs);

struct RetryPolicyValues {
  std::uint32_t max_retries = 2;
  double initial_delay_secs = 1.0;
  double backoff_multiplier = 2.0;
};

struct TaskMetadataValues {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<double> timeout_secs;
  std::optional<RetryPolicyValues> retries;
  std::optional<std::vector<std::string>> tags;
};

// The model's TaskMetadata of a metadata's values; the error is the ValueError message naming the
// value that cannot become part of a definition (a timeout or retry delay that is no duration, a
// multiplier that is NaN or infinite in single precision).
std::expected<korvel_core::TaskMetadata, std::string> to_task_metadata(
    const TaskMetadataValues& values);

// The classes (borrowed; created on first use; nullptr with the exception set on failure).
PyObject* retry_policy_type();
PyObject* task_metadata_type();

// The values held by an instance of either class (the object must be of that class).
const RetryPolicyValues& retry_policy_values(PyObject* policy);
const TaskMetadataValues& task_metadata_values(PyObject* metadata);

// For the test-support module: share the classes of an imported `_korvel`.
void adopt_metadata_types(PyObject* retry_policy, PyObject* task_metadata);

}  // namespace korvel_py
