/*
 * Provides the shared parts of the store interfaces: the text of each error kind, helpers that
 * build the errors and marks the stores report, the test of a stored snapshot against a WhereLeft
 * condition, and the multi-step forms of the compound operations. Each provided form is a static
 * coroutine that takes a store and chains that store's basic operations (get_signal,
 * load_snapshot, save_snapshot, clear_signal, consume_event, send_event), holding nothing between
 * the steps. The virtual defaults at the end call those forms on *this, so a store that overrides
 * a basic operation changes every form built on it. A failing step returns its error at once, and
 * the steps already done stay done.
 */
#include "korvel/persistence/backend.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "korvel/core/task_claim.hpp"
#include "korvel/core/transitions.hpp"

namespace korvel_persistence::backend {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;

// The prefix is chosen by kind and the error's text follows it unchanged; for example NotFound
// with text "i1:t2" reads "Snapshot not found: i1:t2". Reserving the summed size lets the two
// appends share one allocation.
std::string BackendError::message() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::NotFound:
      prefix = "Snapshot not found: ";
      break;
    case Kind::Serialization:
      prefix = "Serialization error: ";
      break;
    case Kind::Backend:
      prefix = "Backend error: ";
      break;
    case Kind::CannotCancel:
      prefix = "Cannot cancel workflow in state: ";
      break;
    case Kind::CannotPause:
      prefix = "Cannot pause workflow in state: ";
      break;
  }
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
}

// The state's name is put in double quotes; this becomes the text of the CannotPause error that
// provided_unpause returns when there is nothing to undo.
std::string not_paused_text(const WorkflowSnapshotState& state) {
  std::string out = "Workflow is not paused (current state: \"";
  out.append(state.name()).append("\")");
  return out;
}

// Every kind other than Cancel maps to CannotPause, with the state name as the error's text.
BackendError request_refused(SignalKind kind, std::string_view state_name) {
  return kind == SignalKind::Cancel ? BackendError::cannot_cancel(std::string(state_name))
                                    : BackendError::cannot_pause(std::string(state_name));
}

// The key joins the two ids with ':'; instance "i1" and task "t2" give NotFound("i1:t2"). The
// reserve is exactly the two lengths plus the colon.
BackendError claim_not_found(std::string_view instance_id, std::string_view task_id) {
  std::string key;
  key.reserve(instance_id.size() + 1 + task_id.size());
  key.append(instance_id).append(":").append(task_id);
  return BackendError::not_found(std::move(key));
}

// Only an InProgress snapshot counts its completed tasks; any other state counts 0.
std::size_t result_count(const WorkflowSnapshot& snapshot) {
  const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&snapshot.state.kind);
  return in_progress == nullptr ? 0 : in_progress->completed_tasks.size();
}

// There is no mark when the snapshot offers no task. Otherwise the mark records the instance, its
// definition, the offered task id, when the snapshot was last updated and how many results it
// holds.
std::optional<LeftInstance> left_mark(const WorkflowSnapshot& snapshot) {
  std::optional<std::string> offered = korvel_core::offered_task_id(snapshot);
  if (!offered) return std::nullopt;
  return LeftInstance{snapshot.instance_id, snapshot.definition_hash, std::move(*offered),
                      snapshot.updated_at, result_count(snapshot)};
}

// any_position picks the test: stands_at_node accepts any position at the node, stands_at_task
// only a task there. The result count and the start are compared only when the condition sets
// them; results = 2 against an InProgress snapshot with 3 completed tasks fails.
bool meets(const WorkflowSnapshot& stored, const WhereLeft& condition) {
  const std::string_view hash = condition.definition_hash;
  const bool standing =
      condition.any_position
          ? korvel_core::stands_at_node(stored, hash, condition.node_id, condition.unfinished)
          : korvel_core::stands_at_task(stored, hash, condition.node_id, condition.unfinished);
  return standing && (!condition.results || result_count(stored) == *condition.results) &&
         (!condition.start || stored.start == condition.start);
}

// Both kinds of write carry an optional condition. The pointer refers into `use`, so it is valid
// only while `use` is.
const WhereLeft* EventUse::condition() const {
  const std::optional<WhereLeft>& condition = std::visit(
      [](const auto& write) -> const std::optional<WhereLeft>& { return write.condition; }, write);
  return condition ? &*condition : nullptr;
}

BackendError claim_owned_by_other(std::string_view holder) {
  std::string text = "Claim owned by different worker: ";
  text.append(holder);
  return BackendError::backend(std::move(text));
}

// The two checks share their shape; only the kind and the state change differ. Written out twice
// rather than shared through a callback so that each coroutine reads top to bottom.
asio::awaitable<BackendResult<bool>> SignalStore::provided_check_and_pause(
    const SignalStore& store, const std::string& instance_id) {
  // Without a pending pause request this returns false and never loads the snapshot.
  auto request = co_await store.get_signal(instance_id, SignalKind::Pause);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!request->has_value()) co_return false;

  auto snapshot = co_await store.load_snapshot(instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // When the request cannot apply to the current state, nothing is saved or cleared.
  if (!korvel_core::apply_pause_request(*snapshot, **request)) co_return false;  // stays pending

  // The pause is saved before the request is cleared; if clearing fails, the error is returned
  // with the pause already stored and the request still pending.
  auto saved = co_await store.save_snapshot(*snapshot);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto cleared = co_await store.clear_signal(instance_id, SignalKind::Pause);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return true;
}

asio::awaitable<BackendResult<bool>> SignalStore::provided_check_and_cancel(
    const SignalStore& store, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task) {
  // Same shape as provided_check_and_pause, with the node being interrupted passed to the cancel.
  auto request = co_await store.get_signal(instance_id, SignalKind::Cancel);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!request->has_value()) co_return false;

  auto snapshot = co_await store.load_snapshot(instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (!korvel_core::apply_cancel_request(*snapshot, **request, std::move(interrupted_at_task))) {
    co_return false;  // the request stays pending
  }

  auto saved = co_await store.save_snapshot(*snapshot);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto cleared = co_await store.clear_signal(instance_id, SignalKind::Cancel);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return true;
}

asio::awaitable<RequestCheck> SignalStore::provided_check_requests(
    const SignalStore& store, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task) {
  using Applied = std::optional<SignalKind>;
  // Cancel is tried first, and only it receives interrupted_at_task. A cancel that applies skips
  // the pause check; when neither applies the result is an empty optional.
  auto cancelled = co_await store.check_and_cancel(instance_id, std::move(interrupted_at_task));
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  if (*cancelled) co_return Applied(SignalKind::Cancel);
  auto paused = co_await store.check_and_pause(instance_id);
  if (!paused) co_return std::unexpected(std::move(paused.error()));
  if (*paused) co_return Applied(SignalKind::Pause);
  co_return Applied();
}

asio::awaitable<BackendResult<std::optional<RequestCheck>>>
SignalStore::provided_save_and_check_requests(const SignalStore& store,
                                              const WorkflowSnapshot& snapshot,
                                              std::optional<std::string> interrupted_at_task,
                                              const WhereLeft* condition, WalkClaim* claim) {
  using Checked = std::optional<RequestCheck>;
  // A write whose condition does not hold gives an empty outer optional, and the check is not run.
  // A failed check still counts as a saved result, because its error travels inside the
  // RequestCheck.
  auto saved = co_await store.save_snapshot(snapshot, condition, claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return Checked();
  RequestCheck checked =
      co_await store.check_requests(snapshot.instance_id, std::move(interrupted_at_task));
  co_return Checked(std::move(checked));
}

asio::awaitable<BackendResult<WorkflowSnapshot>> SignalStore::provided_unpause(
    const SignalStore& store, const std::string& instance_id) {
  auto snapshot = co_await store.load_snapshot(instance_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto pending = co_await store.get_signal(instance_id, SignalKind::Pause);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // withdrawn depends on whether a pause request is pending. With no pause to lift and no request
  // to withdraw, the call fails with CannotPause.
  const bool withdrawn = korvel_core::withdraws_pause_request(*snapshot, pending->has_value());
  bool lifted = korvel_core::lift_pause(*snapshot);
  if (!lifted && !withdrawn) {
    co_return std::unexpected(BackendError::cannot_pause(not_paused_text(snapshot->state)));
  }
  if (withdrawn) {
    // Cleared before the instance is saved in progress, which a check could otherwise pause
    // again with this very request.
    auto cleared = co_await store.clear_signal(instance_id, SignalKind::Pause);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    if (!lifted) {
      // Nothing is held between the steps: a check may have applied the request before it was
      // cleared. Then the pause it made is lifted, as the caller's later word.
      snapshot = co_await store.load_snapshot(instance_id);
      if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
      lifted = korvel_core::lift_pause(*snapshot);
    }
  }
  // Only a lifted pause is saved. When the call only withdrew a request, the snapshot it loaded is
  // returned as it stood.
  if (lifted) {
    auto saved = co_await store.save_snapshot(*snapshot);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return std::move(*snapshot);
}

// The caller's snapshot is left as it is: start_run marks a copy, and the copy is saved with no
// condition, passing the claim on. The start returned is the one start_run set on that copy.
asio::awaitable<BackendResult<korvel_core::Instant>> SnapshotStore::save_run_start(
    const WorkflowSnapshot& snapshot, WalkClaim* claim) const {
  WorkflowSnapshot started = snapshot;
  started.start_run();
  auto saved = co_await save_snapshot(started, nullptr, claim);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return *started.start;
}

// The load, the test and the save are separate calls, so the stored snapshot may change between
// them. A load error such as NotFound is returned as an error, not as false.
asio::awaitable<BackendResult<bool>> SnapshotStore::provided_save_snapshot(
    const SnapshotStore& store, const WorkflowSnapshot& snapshot, const WhereLeft& condition) {
  auto stored = co_await store.load_snapshot(snapshot.instance_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!meets(*stored, condition)) co_return false;
  co_return co_await store.save_snapshot(snapshot);
}

asio::awaitable<BackendResult<bool>> SnapshotStore::provided_save_task_result(
    const SnapshotStore& store, const std::string& instance_id, const std::string& task_id,
    Bytes output, const WhereLeft& condition) {
  // Same steps as provided_save_snapshot, with the unconditional save_task_result doing the write.
  auto stored = co_await store.load_snapshot(instance_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!meets(*stored, condition)) co_return false;
  co_return co_await store.save_task_result(instance_id, task_id, std::move(output));
}

asio::awaitable<BackendResult<std::optional<Bytes>>> SignalStore::provided_take_event(
    const SignalStore& store, const std::string& instance_id, const std::string& signal_name,
    const EventUse& use) {
  // When no event is buffered the result is an empty optional and nothing is written.
  auto event = co_await store.consume_event(instance_id, signal_name);
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (!*event) co_return std::optional<Bytes>();
  Bytes payload = std::move(**event);

  BackendResult<bool> written = true;
  // The write is picked by the variant's alternative: SaveSnapshot builds its snapshot from the
  // payload, and SaveTaskResult stores the payload as the task's output.
  if (const auto* save = std::get_if<EventUse::SaveSnapshot>(&use.write)) {
    const WorkflowSnapshot snapshot = save->build(payload);
    written = co_await store.save_snapshot(snapshot, use.condition());
  } else {
    const auto& result = std::get<EventUse::SaveTaskResult>(use.write);
    written =
        co_await store.save_task_result(instance_id, result.task_id, payload, use.condition());
  }
  // The payload is returned only when the write succeeded and its condition held.
  if (written && *written) co_return std::optional<Bytes>(std::move(payload));

  // The event was taken but its use is not recorded: buffer it again rather than lose it. The
  // write's own outcome is reported even when buffering it again fails.
  (void)co_await store.send_event(instance_id, signal_name, payload);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The condition did not hold: the event has been buffered again and the result is empty, the
  // same as when there was no event.
  co_return std::optional<Bytes>();
}

asio::awaitable<BackendResult<std::optional<Bytes>>> SignalStore::take_event(
    const std::string& instance_id, const std::string& signal_name, const EventUse& use) const {
  // The default defers to the multi-step form, so the event is consumed before its use is written.
  return provided_take_event(*this, instance_id, signal_name, use);
}

asio::awaitable<BackendResult<bool>> SignalStore::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  return provided_check_and_cancel(*this, instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<bool>> SignalStore::check_and_pause(
    const std::string& instance_id) const {
  return provided_check_and_pause(*this, instance_id);
}

asio::awaitable<RequestCheck> SignalStore::check_requests(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  return provided_check_requests(*this, instance_id, std::move(interrupted_at_task));
}

asio::awaitable<BackendResult<std::optional<RequestCheck>>> SignalStore::save_and_check_requests(
    const WorkflowSnapshot& snapshot, std::optional<std::string> interrupted_at_task,
    const WhereLeft* condition, WalkClaim* claim) const {
  return provided_save_and_check_requests(*this, snapshot, std::move(interrupted_at_task),
                                          condition, claim);
}

asio::awaitable<BackendResult<RunStarted>> SignalStore::save_run_start_and_check_requests(
    const WorkflowSnapshot& snapshot, std::optional<std::string> interrupted_at_task,
    WalkClaim* claim) const {
  // Both save_run_start and check_requests are virtual calls on this store, so overrides of either
  // are used here. A failed start skips the check.
  auto start = co_await save_run_start(snapshot, claim);
  if (!start) co_return std::unexpected(std::move(start.error()));
  RequestCheck checked =
      co_await check_requests(snapshot.instance_id, std::move(interrupted_at_task));
  co_return RunStarted{*start, std::move(checked)};
}

asio::awaitable<BackendResult<WorkflowSnapshot>> SignalStore::unpause(
    const std::string& instance_id) const {
  return provided_unpause(*this, instance_id);
}

}  // namespace korvel_persistence::backend
