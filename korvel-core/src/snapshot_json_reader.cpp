// The snapshot reader's records: the snapshot itself, task results, the task deadline, retry
// records and their policies, durations. Each is its table of members; `Reader::record` reads
// them all.

#include <cstdint>
#include <expected>
#include <limits>

#include "snapshot_json_reader.hpp"

namespace korvel_core {
namespace snapshot_json {
namespace {

// Member order fixes the bit positions in `required` and the value order of the array form, ["id",
// output]; keys naming no member are skipped, since no `known_keys` is given.
constexpr Member<TaskResult> kTaskResultMembers[] = {
    member<&TaskResult::task_id, &Reader::text>("task_id"),
    member<&TaskResult::output, &Reader::bytes>("output"),
};
// Both members are required, and `min_len` 2 makes the array form give both: ["t1"] fails with
// "invalid length 1, expected struct TaskResult with 2 elements".
constexpr RecordType<TaskResult> kTaskResult{"struct TaskResult",
                                             "struct TaskResult with 2 elements",
                                             kTaskResultMembers, 0b11, 2};

// Exactly these two keys: any other is refused.
constexpr Member<Duration> kDurationMembers[] = {
    member<&Duration::secs, &Reader::u64>("secs"),
    member<&Duration::nanos, &Reader::u32>("nanos"),
};
// Because `known_keys` is set, a key such as `millis` fails as "unknown field `millis`, expected
// `secs` or `nanos`" instead of being skipped.
constexpr RecordType<Duration> kDuration{
    "struct Duration", "struct Duration", kDurationMembers, 0b11, 2, "`secs` or `nanos`"};

constexpr Member<RetryPolicy> kPolicyMembers[] = {
    member<&RetryPolicy::max_retries, &Reader::u32>("max_retries"),
    member<&RetryPolicy::initial_delay, &Reader::duration>("initial_delay"),
    member<&RetryPolicy::backoff_multiplier, &Reader::f32>("backoff_multiplier"),
    member<&RetryPolicy::max_delay, nullable<&Reader::duration>>("max_delay"),
};
// Mask 0b0111 requires bits 0 to 2, so `max_delay` may be left out of the object form and keeps
// its prior value; `min_len` 3 lets the array form stop after `backoff_multiplier`.
constexpr RecordType<RetryPolicy> kPolicy{"struct RetryPolicy",
                                          "struct RetryPolicy with 4 elements", kPolicyMembers,
                                          0b0111, 3};

constexpr Member<TaskRetryState> kRetryStateMembers[] = {
    member<&TaskRetryState::attempts, &Reader::u32>("attempts"),
    member<&TaskRetryState::policy, nested<kPolicy>>("policy"),
    member<&TaskRetryState::last_error, &Reader::text>("last_error"),
    member<&TaskRetryState::last_failed_worker, nullable<&Reader::text>>("last_failed_worker"),
    member<&TaskRetryState::next_retry_at, &Reader::instant>("next_retry_at"),
};
// Mask 0b10111 leaves out bit 3, so only `last_failed_worker` may be absent from the object form,
// yet `min_len` 5 makes the array form give all five values.
constexpr RecordType<TaskRetryState> kRetryState{"struct TaskRetryState",
                                                 "struct TaskRetryState with 5 elements",
                                                 kRetryStateMembers, 0b10111, 5};

constexpr Member<TaskDeadline> kDeadlineMembers[] = {
    member<&TaskDeadline::task_id, &Reader::text>("task_id"),
    member<&TaskDeadline::deadline, &Reader::instant>("deadline"),
    member<&TaskDeadline::timeout_ms, &Reader::u64>("timeout_ms"),
};
constexpr RecordType<TaskDeadline> kDeadline{"struct TaskDeadline",
                                             "struct TaskDeadline with 3 elements",
                                             kDeadlineMembers, 0b111, 3};

using RetryMap = decltype(WorkflowSnapshot::task_retries);

// `task_retries` is keyed by id, each value read in place as a TaskRetryState record; an id given
// twice keeps its later record.
constexpr Member<WorkflowSnapshot> kSnapshotMembers[] = {
    member<&WorkflowSnapshot::instance_id, &Reader::text>("instance_id"),
    member<&WorkflowSnapshot::definition_hash, &Reader::text>("definition_hash"),
    member<&WorkflowSnapshot::state, &Reader::state>("state"),
    member<&WorkflowSnapshot::created_at, &Reader::u64>("created_at"),
    member<&WorkflowSnapshot::updated_at, &Reader::u64>("updated_at"),
    member<&WorkflowSnapshot::initial_input, nullable<&Reader::bytes>>("initial_input"),
    member<&WorkflowSnapshot::task_deadline, nullable<nested<kDeadline>>>("task_deadline"),
    member<&WorkflowSnapshot::task_retries, map_of<kRetryState, RetryMap>>("task_retries"),
};
// Mask 0b11111 requires the first five members, while `initial_input`, `task_deadline` and
// `task_retries` may be absent; the array form may stop after six values, leaving the last two as
// they were.
constexpr RecordType<WorkflowSnapshot> kSnapshot{"struct WorkflowSnapshot",
                                                 "struct WorkflowSnapshot with 8 elements",
                                                 kSnapshotMembers, 0b11111, 6};

}  // namespace

// After the snapshot only whitespace may remain: in `{...} x` the `x` fails as trailing
// characters.
bool Reader::document(WorkflowSnapshot& out) {
  if (!record(kSnapshot, out)) return false;
  skip_ws();
  if (i_ < n_) return fail_peek("trailing characters");
  return true;
}

bool Reader::results(TaskResultMap& out) { return map_of<kTaskResult>(*this, out); }

// Reads into a local so that a failure leaves `out` unchanged; whole seconds held in `nanos` are
// carried, so secs 5 with nanos 2500000000 give carry 2 and the result 7 s, 500000000 ns.
bool Reader::duration(Duration& out) {
  Duration read;
  if (!record(kDuration, read)) return false;
  const std::uint64_t carry = read.nanos / 1'000'000'000u;
  // Since `nanos` is a u32 the carry is at most 4, so this refuses only a sum past the u64
  // maximum.
  if (read.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return fail("overflow deserializing Duration");
  }
  out = Duration{read.secs + carry, read.nanos % 1'000'000'000u};
  return true;
}

}  // namespace snapshot_json

// A failed read becomes a JsonError holding the reader's message, which ends with its line and
// column.
std::expected<WorkflowSnapshot, JsonError> WorkflowSnapshot::from_json(const Bytes& data) {
  snapshot_json::Reader r(data.view());
  WorkflowSnapshot out;
  if (!r.document(out)) return std::unexpected(JsonError{r.error()});
  return out;
}

}  // namespace korvel_core
