// The walk's copy and its writes where the walk left the instance.

#include "execution/executors/walk_copy.hpp"

#include <utility>
#include <variant>

#include "execution/executors/steps.hpp"
#include "execution/executors/walk_claims.hpp"
#include "korvel/core/transitions.hpp"

namespace korvel_runtime {

using korvel_core::ExecutionPosition;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::BackendResult;
using korvel_persistence::SignalStore;
using korvel_persistence::SnapshotStore;
using korvel_persistence::WhereLeft;

namespace {

// Moves `where` on to where `copy` stands, keeping the storage of its texts; false when the copy
// stands nowhere.
bool stand(const WorkflowSnapshot& copy, WhereLeft& where) {
  // Only an in-progress snapshot has a position, and both early returns leave `where` untouched,
  // so the caller decides whether to keep or reset it.
  const auto* in_progress =
      std::get_if<korvel_core::WorkflowSnapshotState::InProgress>(&copy.state.kind);
  if (in_progress == nullptr) return false;
  std::optional<std::string> node = korvel_core::current_node_id(copy);
  if (!node) return false;
  // Assigned only when it differs, so standing again over an unchanged definition copies no text.
  if (where.definition_hash != copy.definition_hash) where.definition_hash = copy.definition_hash;
  where.start = copy.start;
  where.node_id = std::move(*node);
  where.unfinished = copy.get_task_result(where.node_id) == nullptr;
  where.any_position =
      !std::holds_alternative<ExecutionPosition::AtTask>(in_progress->position.kind);
  where.results = in_progress->completed_tasks.size();
  return true;
}

// The stored instance, read again: nothing when it still stands where `at` says the walk left it,
// overtaken() when it does not, or the read's failure.
asio::awaitable<RuntimeResult<void>> read_where_left(const SnapshotStore& store,
                                                     const std::string& instance_id,
                                                     const WhereLeft& at) {
  auto stored = co_await store.load_snapshot(instance_id);
  if (!stored) co_return std::unexpected(RuntimeError(stored.error()));
  // A mismatch with `at` is not a store failure; it means another walk moved the instance, so it
  // becomes overtaken().
  if (!korvel_persistence::backend::meets(*stored, at)) co_return std::unexpected(overtaken());
  co_return RuntimeResult<void>{};
}

}  // namespace

std::optional<WhereLeft> standing(const WorkflowSnapshot& copy) {
  WhereLeft where;
  if (!stand(copy, where)) return std::nullopt;
  return where;
}

RuntimeError overtaken() { return WorkflowError{WorkflowError::SignalConsumed{}}; }

bool is_overtaken(const RuntimeError& error) {
  const WorkflowError* outcome = error.workflow_error();
  return outcome != nullptr && outcome->is<WorkflowError::SignalConsumed>();
}

asio::awaitable<RuntimeResult<void>> still_where_left(const SnapshotStore& store,
                                                      const WorkflowSnapshot& copy) {
  const std::optional<WhereLeft> at = standing(copy);
  // A copy that stands nowhere gave its take no condition, so there is nothing to compare and the
  // walk is taken as still in place.
  if (!at) co_return RuntimeResult<void>{};
  co_return co_await read_where_left(store, copy.instance_id, *at);
}

asio::awaitable<RuntimeError> not_written(const SnapshotStore& store,
                                          const std::string& instance_id, const WhereLeft& at) {
  auto here = co_await read_where_left(store, instance_id, at);
  // A failed read or overtaken() is answered as is; only an instance that still meets `at` makes
  // the refusal a storage error.
  if (!here) co_return std::move(here.error());
  co_return RuntimeError(korvel_persistence::BackendError::backend(
      "the store did not write instance '" + instance_id +
      "', which still stands where this walk left it"));
}

asio::awaitable<RuntimeResult<bool>> end_with_refused_event(const SignalStore& store,
                                                            WorkflowSnapshot& copy,
                                                            const std::string& signal_name,
                                                            const std::string& text) {
  // The failure is built on a separate snapshot, so `copy` changes only once the take has landed,
  // and the condition is taken from `copy` as the walk left it.
  WorkflowSnapshot ended = copy;
  ended.mark_failed(text);
  // The event's payload is ignored: its use is to store the failed snapshot, not to record the
  // event.
  const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveSnapshot{
      [&ended](const korvel_core::Bytes&) { return ended; }, standing(copy)}};
  auto taken = co_await store.take_event(copy.instance_id, signal_name, use);
  if (!taken) co_return std::unexpected(RuntimeError(taken.error()));
  // Nothing was taken, so nothing was written and `copy` stays as it was.
  if (!*taken) co_return false;
  copy = std::move(ended);
  co_return true;
}

asio::awaitable<RuntimeError> after_failed_take(const SignalStore& store, WorkflowSnapshot& copy,
                                                const std::string& signal_name,
                                                RuntimeError failure) {
  // The outcome of the end is dropped; the walk ends with `failure` whether or not the failed
  // snapshot was stored.
  if (ends_the_instance(failure)) {
    (void)co_await end_with_refused_event(store, copy, signal_name, failure.message());
  }
  co_return failure;
}

// The condition is read here, before the walk changes the copy, so it describes the copy as last
// written or loaded.
WalkCopy::WalkCopy(WorkflowSnapshot& copy) : copy_(copy), where_(standing(copy)) {}

asio::awaitable<void> WalkCopy::put_back(const SnapshotStore& store) {
  auto stored = co_await store.load_snapshot(copy_.instance_id);
  // With no condition any stored snapshot is taken back; otherwise it is taken only while it still
  // meets `where_`, and a failed load leaves the copy as it is.
  if (stored && (!where_ || korvel_persistence::backend::meets(*stored, *where_))) {
    copy_ = std::move(*stored);
  }
}

void WalkCopy::landed() {
  // Emplaced rather than rebuilt, so stand can reuse the storage of the existing texts.
  if (!where_) where_.emplace();
  // A copy that was written finished or failed stands nowhere, so later writes carry no condition.
  if (!stand(copy_, *where_)) where_.reset();
}

asio::awaitable<RuntimeResult<void>> WalkCopy::unwritten(const SnapshotStore& store,
                                                         BackendResult<bool> written) {
  if (!written) {
    co_await put_back(store);
    co_return std::unexpected(RuntimeError(std::move(written.error())));
  }
  RuntimeError refused = co_await not_written(store, copy_.instance_id, *where_);
  // An overtaken walk goes on from the store, so its copy is left as it is.
  if (!is_overtaken(refused)) co_await put_back(store);
  co_return std::unexpected(std::move(refused));
}

asio::awaitable<RuntimeResult<void>> WalkCopy::save(const SnapshotStore& store,
                                                    WalkClaims* claims,
                                                    std::optional<std::string_view> take) {
  korvel_persistence::WalkClaim* change = claims ? claims->change(take) : nullptr;
  auto written = co_await save_cut_to_fit(store, copy_, where(), change);
  // The claims hear every outcome before it is handled: whether the write landed, and whether it
  // failed outright rather than being refused.
  const bool kept_off =
      claims != nullptr && !claims->landed(written && *written, !written.has_value());
  if (!written || !*written) co_return co_await unwritten(store, std::move(written));
  landed();
  // Reported only after landed(), so the condition has already moved on to the copy as saved.
  if (kept_off) co_return std::unexpected(claimed_by_worker());
  co_return RuntimeResult<void>{};
}

asio::awaitable<RuntimeResult<RuntimeResult<void>>> WalkCopy::save_and_check(
    const SignalStore& store, std::optional<std::string> interrupted_at_task, WalkClaims* claims,
    std::optional<std::string_view> take) {
  korvel_persistence::WalkClaim* change = claims ? claims->change(take) : nullptr;
  auto saved = co_await store.save_and_check_requests(copy_, std::move(interrupted_at_task),
                                                      where(), change);
  const bool kept_off =
      claims != nullptr && !claims->landed(saved && *saved, !saved.has_value());
  if (!saved || !*saved) {
    // A refusal arrives as an empty value and a failure as an error; both are turned into the
    // BackendResult<bool> that unwritten takes.
    BackendResult<bool> written = false;
    if (!saved) written = std::unexpected(std::move(saved.error()));
    auto refused = co_await unwritten(store, std::move(written));
    // unwritten always answers an error, which becomes the outer result.
    co_return std::unexpected(std::move(refused.error()));
  }
  landed();
  RuntimeResult<void> guard = guard_outcome(std::move(**saved));
  // A guard error takes precedence over the claim, which is only reported when the guard found
  // nothing.
  if (guard && kept_off) guard = std::unexpected(claimed_by_worker());
  co_return RuntimeResult<RuntimeResult<void>>(std::move(guard));
}

asio::awaitable<RuntimeResult<void>> WalkCopy::save_result(const SnapshotStore& store,
                                                           const std::string& node_id,
                                                           korvel_core::Bytes output) {
  auto written = co_await store.save_task_result(copy_.instance_id, node_id, output, where());
  if (!written || !*written) co_return co_await unwritten(store, std::move(written));
  // The copy takes the result only after the store has accepted it, and landed() then counts it:
  // `results` goes from 2 to 3, and unfinished turns false when `node_id` is the current node.
  copy_.mark_task_completed(node_id, std::move(output));
  landed();
  co_return RuntimeResult<void>{};
}

}  // namespace korvel_runtime
