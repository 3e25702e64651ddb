// The snapshot reader's two enumerations: the state of an instance and where it stands. Each
// variant with fields is a record of its own; `Reader::tagged` reads the variant's name and then
// its record.

#include "snapshot_json_reader.hpp"

namespace korvel_core::snapshot_json {
namespace {

using P = ExecutionPosition;
using S = WorkflowSnapshotState;

// ---- positions ----------------------------------------------------------------------------------

constexpr Member<P::AtTask> kAtTaskMembers[] = {
    member<&P::AtTask::task_id, &Reader::text>("task_id"),
};
// A lone required member: the object form {"task_id": "t1"} or the array form ["t1"].
constexpr RecordType<P::AtTask> kAtTask{"struct variant ExecutionPosition::AtTask",
                                        "struct variant ExecutionPosition::AtTask with 1 element",
                                        kAtTaskMembers, 0b1, 1};

constexpr Member<P::AtFork> kAtForkMembers[] = {
    member<&P::AtFork::fork_id, &Reader::text>("fork_id"),
    member<&P::AtFork::completed_branches, &Reader::results>("completed_branches"),
    member<&P::AtFork::wake_at, &Reader::instant>("wake_at"),
};
// Every member of AtFork is required; `completed_branches` is a map of task results in which an id
// given twice keeps its later result.
constexpr RecordType<P::AtFork> kAtFork{"struct variant ExecutionPosition::AtFork",
                                        "struct variant ExecutionPosition::AtFork with 3 elements",
                                        kAtForkMembers, 0b111, 3};

constexpr Member<P::AtJoin> kAtJoinMembers[] = {
    member<&P::AtJoin::join_id, &Reader::text>("join_id"),
    member<&P::AtJoin::completed_branches, &Reader::results>("completed_branches"),
};
constexpr RecordType<P::AtJoin> kAtJoin{"struct variant ExecutionPosition::AtJoin",
                                        "struct variant ExecutionPosition::AtJoin with 2 elements",
                                        kAtJoinMembers, 0b11, 2};

constexpr Member<P::AtDelay> kAtDelayMembers[] = {
    member<&P::AtDelay::delay_id, &Reader::text>("delay_id"),
    member<&P::AtDelay::entered_at, &Reader::instant>("entered_at"),
    member<&P::AtDelay::wake_at, &Reader::instant>("wake_at"),
    member<&P::AtDelay::next_task_id, nullable<&Reader::text>>("next_task_id"),
};
// Mask 0b0111 lets only `next_task_id` be absent from the object form; `min_len` 4 still makes the
// array form give all four values.
constexpr RecordType<P::AtDelay> kAtDelay{
    "struct variant ExecutionPosition::AtDelay",
    "struct variant ExecutionPosition::AtDelay with 4 elements", kAtDelayMembers, 0b0111, 4};

constexpr Member<P::AtSignal> kAtSignalMembers[] = {
    member<&P::AtSignal::signal_id, &Reader::text>("signal_id"),
    member<&P::AtSignal::signal_name, &Reader::text>("signal_name"),
    member<&P::AtSignal::wake_at, nullable<&Reader::instant>>("wake_at"),
    member<&P::AtSignal::next_task_id, nullable<&Reader::text>>("next_task_id"),
};
// Mask 0b0011 requires only `signal_id` and `signal_name` in the object form; `wake_at` and
// `next_task_id` may be absent, or `null` to empty them, but the array form must give all four.
constexpr RecordType<P::AtSignal> kAtSignal{
    "struct variant ExecutionPosition::AtSignal",
    "struct variant ExecutionPosition::AtSignal with 4 elements", kAtSignalMembers, 0b0011, 4};

// The unit variant's reader: by the time `tagged` calls it, the bare name or the `null` after the
// key has already been consumed, so it reads nothing and only sets the kind.
bool not_started(Reader&, P& out) {
  out.kind = P::NotStarted{};
  return true;
}

// The order of this table is the variant index: NotStarted sits at 0 to match `unit_index`, and
// unknown-variant messages list the names in this order; every other entry reads its record and
// stores it as the kind through `variant_of`.
constexpr Member<P> kPositionVariants[] = {
    {"NotStarted", not_started},
    {"AtTask", variant_of<P, kAtTask>},
    {"AtFork", variant_of<P, kAtFork>},
    {"AtJoin", variant_of<P, kAtJoin>},
    {"AtDelay", variant_of<P, kAtDelay>},
    {"AtSignal", variant_of<P, kAtSignal>},
};
// With `unit_index` 0, "NotStarted" and {"NotStarted": null} both read; a bare "AtTask" fails as
// "invalid type: unit variant, expected struct variant".
constexpr EnumType<P> kPosition{kPositionVariants, /*unit_index=*/0};

// ---- states -------------------------------------------------------------------------------------

constexpr Member<S::InProgress> kInProgressMembers[] = {
    member<&S::InProgress::position, &Reader::position>("position"),
    member<&S::InProgress::completed_tasks, &Reader::results>("completed_tasks"),
    member<&S::InProgress::last_completed_task_id, nullable<&Reader::text>>(
        "last_completed_task_id"),
};
// Mask 0b011 requires `position` and `completed_tasks`; `last_completed_task_id` may be absent
// from the object form.
constexpr RecordType<S::InProgress> kInProgress{
    "struct variant WorkflowSnapshotState::InProgress",
    "struct variant WorkflowSnapshotState::InProgress with 3 elements", kInProgressMembers, 0b011,
    3};

constexpr Member<S::Completed> kCompletedMembers[] = {
    member<&S::Completed::final_output, &Reader::bytes>("final_output"),
};
constexpr RecordType<S::Completed> kCompleted{
    "struct variant WorkflowSnapshotState::Completed",
    "struct variant WorkflowSnapshotState::Completed with 1 element", kCompletedMembers, 0b1, 1};

constexpr Member<S::Failed> kFailedMembers[] = {
    member<&S::Failed::error, &Reader::text>("error"),
};
constexpr RecordType<S::Failed> kFailed{
    "struct variant WorkflowSnapshotState::Failed",
    "struct variant WorkflowSnapshotState::Failed with 1 element", kFailedMembers, 0b1, 1};

constexpr Member<S::Cancelled> kCancelledMembers[] = {
    member<&S::Cancelled::reason, nullable<&Reader::text>>("reason"),
    member<&S::Cancelled::cancelled_by, nullable<&Reader::text>>("cancelled_by"),
    member<&S::Cancelled::cancelled_at, &Reader::instant>("cancelled_at"),
    member<&S::Cancelled::completed_tasks, &Reader::results>("completed_tasks"),
    member<&S::Cancelled::interrupted_at_task, nullable<&Reader::text>>("interrupted_at_task"),
};
// Mask 0b01100 sets bits 2 and 3, so only `cancelled_at` and `completed_tasks` are required in the
// object form; the three nullable members may be absent.
constexpr RecordType<S::Cancelled> kCancelled{
    "struct variant WorkflowSnapshotState::Cancelled",
    "struct variant WorkflowSnapshotState::Cancelled with 5 elements", kCancelledMembers, 0b01100,
    5};

constexpr Member<S::Paused> kPausedMembers[] = {
    member<&S::Paused::reason, nullable<&Reader::text>>("reason"),
    member<&S::Paused::paused_by, nullable<&Reader::text>>("paused_by"),
    member<&S::Paused::paused_at, &Reader::instant>("paused_at"),
    member<&S::Paused::completed_tasks, &Reader::results>("completed_tasks"),
    member<&S::Paused::position, &Reader::position>("position"),
    member<&S::Paused::last_completed_task_id, nullable<&Reader::text>>("last_completed_task_id"),
};
// Mask 0b011100 sets bits 2 to 4: `paused_at`, `completed_tasks` and `position` are required,
// while `reason`, `paused_by` and `last_completed_task_id` may be absent.
constexpr RecordType<S::Paused> kPaused{
    "struct variant WorkflowSnapshotState::Paused",
    "struct variant WorkflowSnapshotState::Paused with 6 elements", kPausedMembers, 0b011100, 6};

constexpr Member<S> kStateVariants[] = {
    {"InProgress", variant_of<S, kInProgress>}, {"Completed", variant_of<S, kCompleted>},
    {"Failed", variant_of<S, kFailed>},         {"Cancelled", variant_of<S, kCancelled>},
    {"Paused", variant_of<S, kPaused>},
};
// `unit_index` -1 matches no index, so every state needs the form {"Name": fields}: a bare
// "Completed" fails as a unit variant, and {"Failed": null} fails when the Failed record finds
// `null`.
constexpr EnumType<S> kState{kStateVariants, /*unit_index=*/-1};

}  // namespace

// The position goes through the same tagged walk as the state, and is read nested inside the
// InProgress and Paused records.
bool Reader::position(ExecutionPosition& out) { return tagged(kPosition, out); }

bool Reader::state(WorkflowSnapshotState& out) { return tagged(kState, out); }

}  // namespace korvel_core::snapshot_json
