#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "korvel/core/bytes.hpp"
#include "korvel/core/task.hpp"
#include "korvel/core/task_result_map.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"

namespace korvel_core {

// Where an in-progress or paused instance stands or is parked.
struct ExecutionPosition {
  struct NotStarted {
    friend bool operator==(const NotStarted&, const NotStarted&) = default;
  };
  struct AtTask {
    std::string task_id;
    friend bool operator==(const AtTask&, const AtTask&) = default;
  };
  struct AtFork {
    std::string fork_id;
    TaskResultMap completed_branches;
    Instant wake_at;
    friend bool operator==(const AtFork&, const AtFork&) = default;
  };
  struct AtJoin {
    std::string join_id;
    TaskResultMap completed_branches;
    friend bool operator==(const AtJoin&, const AtJoin&) = default;
  };
  struct AtDelay {
    std::string delay_id;
    Instant entered_at;
    Instant wake_at;
    std::optional<std::string> next_task_id;
    friend bool operator==(const AtDelay&, const AtDelay&) = default;
  };
  struct AtSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<Instant> wake_at;  // end of the timeout; absent without one
    std::optional<std::string> next_task_id;
    friend bool operator==(const AtSignal&, const AtSignal&) = default;
  };
  using Kind = std::variant<NotStarted, AtTask, AtFork, AtJoin, AtDelay, AtSignal>;

  Kind kind;

  // The variant's name: "NotStarted", "AtTask", ...
  std::string_view name() const;
  friend bool operator==(const ExecutionPosition&, const ExecutionPosition&) = default;
};

struct WorkflowSnapshotState {
  struct InProgress {
    ExecutionPosition position;
    TaskResultMap completed_tasks;
    std::optional<std::string> last_completed_task_id;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    Bytes final_output;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    Instant cancelled_at;
    TaskResultMap completed_tasks;
    std::optional<std::string> interrupted_at_task;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    Instant paused_at;
    TaskResultMap completed_tasks;
    ExecutionPosition position;
    std::optional<std::string> last_completed_task_id;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  using Kind = std::variant<InProgress, Completed, Failed, Cancelled, Paused>;

  Kind kind;

  // The state's name ("InProgress", "Completed", ...), as stores show and store it.
  std::string_view name() const;
  // (reason, paused_by) of a paused state; absent otherwise.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> pause_details()
      const;
  // (reason, cancelled_by) of a cancelled state; absent otherwise.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
  cancellation_details() const;
  // The status of a state that needs no walk: absent for InProgress; Paused counts as terminal.
  std::optional<WorkflowStatus> as_terminal_status() const;

  friend bool operator==(const WorkflowSnapshotState&, const WorkflowSnapshotState&) = default;
};

// The deadline of the task that is about to run or running.
struct TaskDeadline {
  std::string task_id;
  Instant deadline;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const TaskDeadline&, const TaskDeadline&) = default;
};

// The retry record of a task that failed and is to be retried.
struct TaskRetryState {
  std::uint32_t attempts = 0;
  RetryPolicy policy;
  std::string last_error;
  std::optional<std::string> last_failed_worker;
  Instant next_retry_at;
  friend bool operator==(const TaskRetryState&, const TaskRetryState&) = default;
};

// The request that a pause applies.
struct PauseRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
  Instant requested_at;

  // A request made now.
  static PauseRequest make(std::optional<std::string> reason,
                           std::optional<std::string> requested_by);
  friend bool operator==(const PauseRequest&, const PauseRequest&) = default;
};

// A pending pause or cancel request as the stores hold it.
struct SignalRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
  Instant requested_at;
  friend bool operator==(const SignalRequest&, const SignalRequest&) = default;
};

enum class SignalKind { Cancel, Pause };
// "Cancel" or "Pause".
std::string_view signal_kind_name(SignalKind kind);

// The error of the snapshot's JSON writer or reader; the message is the whole text.
struct JsonError {
  std::string message;
};

// The durable record of one workflow instance. A plain value: every holder works on its own copy
// and writes the whole snapshot back. Copies share the stored results (TaskResultMap), so a copy
// costs what the snapshot holds besides them, never the number of results; maps in the snapshot
// have no observable order. Operations never fail; one that does not act in the current
// state leaves the snapshot untouched, `updated_at` included.
struct WorkflowSnapshot {
  std::string instance_id;
  std::string definition_hash;
  WorkflowSnapshotState state;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t updated_at = 0;  // Unix seconds
  std::optional<Bytes> initial_input;
  std::optional<TaskDeadline> task_deadline;
  std::unordered_map<std::string, TaskRetryState> task_retries;
  // When the run that the stored instance belongs to started, to the microsecond: what tells two
  // runs of one instance id apart, so that a walk of an older run never writes over a newer one.
  // Stores keep it beside the durable form (PostgreSQL in `started_at`), not in the JSON, and mark
  // it at a run's first save (SnapshotStore::save_run_start), which hands it back; every other
  // save keeps what is stored. Absent until a run starts the instance.
  std::optional<Instant> start;

  // A new instance: InProgress at NotStarted, created_at == updated_at == now.
  static WorkflowSnapshot with_initial_input(std::string instance_id, std::string definition_hash,
                                             Bytes input);

  // InProgress only: records the node's output (replacing an earlier one) and makes it the last.
  void mark_task_completed(std::string_view node_id, Bytes output);
  // InProgress only.
  void update_position(ExecutionPosition position);
  // Any state: becomes Completed / Failed; the deadline and every retry record are dropped.
  void mark_completed(Bytes final_output);
  void mark_failed(std::string error);
  // Any state: becomes Cancelled (completed results carried over from InProgress only); the
  // deadline is dropped, retry records are kept.
  void mark_cancelled(std::optional<std::string> reason, std::optional<std::string> cancelled_by,
                      std::optional<std::string> interrupted_at_task);
  // InProgress only: becomes Paused at the current time; the deadline is dropped.
  void mark_paused(const PauseRequest& request);
  // Paused only: back to InProgress with the kept position and results.
  void mark_unpaused();

  // Results of InProgress, Paused and Cancelled states; absent in Completed and Failed.
  const TaskResult* get_task_result(std::string_view node_id) const;
  std::optional<Bytes> get_task_result_bytes(std::string_view node_id) const;
  // InProgress only: the output stored under the last completed id.
  std::optional<Bytes> get_last_task_output() const;

  // Records a failed attempt and returns the time of the next one (see the retry arithmetic in
  // snapshot.cpp). Stamps updated_at.
  Instant record_retry(std::string_view task_id, const RetryPolicy& policy, std::string error,
                       std::optional<std::string> worker_id);
  // The following three never stamp updated_at.
  void clear_retry_state(std::string_view task_id);
  void set_task_deadline(std::string_view task_id, Duration timeout);
  void refresh_task_deadline();

  // Compact JSON, the durable form. The members of every map are written in the order of their
  // keys (compared byte by byte), so equal snapshots give equal bytes. Fails (writing nothing)
  // when a retry policy's multiplier is not finite or a text is not valid UTF-8, since no reader
  // could take such a document back.
  std::expected<Bytes, JsonError> to_json() const;
  // Reads every form the writer produces and the relaxed forms the format allows.
  static std::expected<WorkflowSnapshot, JsonError> from_json(const Bytes& data);

  // Marks this snapshot as the start of a new run of its instance by the process clock (a store
  // without a clock of its own): `start` becomes a time later than every start this process
  // marked before (the process clock to the microsecond, moved on
  // by a microsecond when it has not advanced), so two runs of one id never share one.
  void start_run();

  // Equality of the durable form: `start`, which the JSON does not hold, is not compared.
  friend bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b);
};

}  // namespace korvel_core
