#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/core/bytes.hpp"
#include "korvel/core/time.hpp"

namespace korvel_core {

struct WorkflowSnapshot;

// A time-limited claim on one task of one instance, held by a worker or by a durable walk.
struct TaskClaim {
  std::string instance_id;
  std::string task_id;
  std::string worker_id;              // the holder: a worker's id, or a walk's holder id
  std::uint64_t claimed_at = 0;       // Unix seconds
  std::optional<Instant> expires_at;  // absent: never lapses
  // Held by a durable walk: another walk takes it over, live or not; a worker's poll and claim
  // treat it as any live claim.
  bool walk = false;

  // True when the expiry is set and `now` is at or past it. Every store tests a claim by this
  // rule, at its own precision.
  bool is_expired(Instant now) const;
  // The same at the current time of the process clock.
  bool is_expired() const;

  // The expiry of a claim that lasts `lifetime` from `base`, rounded up to a whole multiple of
  // `resolution_nanos` (the precision the store keeps, 1 to 1'000'000'000): a claim never lapses
  // before its lifetime has passed, so one shorter than the store's precision is never granted
  // already expired, and nothing more than that precision is added. Absent when the result lies
  // outside the instant range (the claim then has no expiry, or an extension fails). Serves both a
  // new claim (base = now) and an extension (base = the stored expiry).
  static std::optional<Instant> expiry_after(Instant base, SignedDuration lifetime,
                                             std::uint32_t resolution_nanos = 1);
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

// The id under which an instance in progress is offered to workers: the task it stands at
// (AtTask), or the join at which a durable walk left it before running the join (AtJoin, whose
// id is the join's first task). None at any other position and in any other state. A worker
// claims, runs and settles a join as it does a task; only the join's input, the joined branch
// results in the definition's branch order, needs the definition, so the worker rebuilds it.
std::optional<std::string> offered_task_id(const WorkflowSnapshot& snapshot);

// The task that `snapshot` offers to a worker at `now`, as far as the snapshot decides it: the
// instance is InProgress with an offered_task_id, its retry record for that id (if any) allows
// the next attempt at `now` (`next_retry_at` equal to or before it), and an input exists
// (build_available_task; at a join that is the last branch's output, not the join's input). Absent
// otherwise. The number of attempts already made is not looked at.
// A task whose result is stored is offered as well, whatever its retry record: its runner stopped
// (or was paused) after storing the result and before moving the instance past it, and nothing but
// a poll would ever carry such an instance on; the worker that takes it up settles it from the
// stored result and runs nothing again. What only a store holds, claims and pending requests, is
// the store's to test.
std::optional<AvailableTask> ready_task(const WorkflowSnapshot& snapshot, Instant now);

// From when `snapshot`, as it stands, can yield a task to a worker's poll by the passing of time
// alone, so that a store can leave out of its scan, by an index, everything that waits:
//  - Now: it offers a task (ready_task) whatever the time, a retry time aside;
//  - At: from `at` on: the retry time of its offered task (ready_task), the wake time of its
//    delay, or the timeout of its signal wait;
//  - Never: nothing the clock does makes it yield one (not in progress, not started, parked at a
//    fork, a signal wait without timeout, an offered task without an input).
// A signal wait also goes on when an event of its signal is buffered, which the snapshot cannot
// tell: a store finds such waits from its events. What only a store holds (claims, requests) is the
// store's to add.
struct ReadyTime {
  enum class Kind { Never, Now, At };
  Kind kind = Kind::Never;
  Instant at{};  // Kind::At only
  friend bool operator==(const ReadyTime&, const ReadyTime&) = default;
};
ReadyTime ready_time(const WorkflowSnapshot& snapshot);

}  // namespace korvel_core
