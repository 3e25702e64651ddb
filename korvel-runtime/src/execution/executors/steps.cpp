// The steps that the walk, fork branches, resume and the pooled worker share: deadlines, retry
// decisions, sleeping, the statuses of applied requests, and which failures end an instance.

#include "execution/executors/steps.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "execution/executors/walk_copy.hpp"
#include "korvel/core/json_text.hpp"
#include "korvel/core/transitions.hpp"
#include "korvel/runtime/helpers/interval.hpp"

namespace korvel_runtime {

using korvel_core::Duration;
using korvel_core::Instant;
using korvel_core::TaskDeadline;
using korvel_core::WorkflowError;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_core::WorkflowStatus;
using korvel_persistence::SignalStore;
using korvel_persistence::SnapshotStore;

asio::awaitable<RuntimeResult<void>> set_deadline_if_needed(const std::string& task_id,
                                                            WorkflowSnapshot& snapshot,
                                                            const SnapshotStore& store,
                                                            std::optional<Duration> timeout) {
  if (!timeout || snapshot.get_task_result(task_id) != nullptr) co_return RuntimeResult<void>{};
  WalkCopy copy(snapshot);
  snapshot.set_task_deadline(task_id, *timeout);
  co_return co_await copy.save(store);
}

RuntimeResult<void> guard_outcome(korvel_persistence::RequestCheck applied) {
  if (!applied) return std::unexpected(RuntimeError(applied.error()));
  if (!*applied) return {};
  if (**applied == korvel_core::SignalKind::Cancel) {
    return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Cancelled{}}));
  }
  return std::unexpected(RuntimeError(WorkflowError{WorkflowError::Paused{}}));
}

std::chrono::nanoseconds deadline_check_interval(const TaskDeadline& deadline) {
  constexpr std::chrono::nanoseconds kMin = std::chrono::milliseconds(1);
  constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(1);
  const Duration left = korvel_core::now().until(deadline.deadline);
  // Two seconds or more left always give the upper bound; below that the count fits easily.
  if (left.secs >= 2) return kMax;
  const std::int64_t left_ns =
      static_cast<std::int64_t>(left.secs) * 1'000'000'000 + static_cast<std::int64_t>(left.nanos);
  return std::clamp(std::chrono::nanoseconds(left_ns / 2), kMin, kMax);
}

bool deadline_reached(const TaskDeadline& deadline) {
  return korvel_core::now() >= deadline.deadline;
}

WorkflowError task_timed_out(const TaskDeadline& deadline) {
  return WorkflowError{
      WorkflowError::TaskTimedOut{deadline.task_id, Duration::from_millis(deadline.timeout_ms)}};
}

bool retry_allowed(const WorkflowSnapshot& snapshot, std::string_view task_id,
                   const korvel_core::RetryPolicy* node_policy) {
  if (node_policy == nullptr) return false;
  auto record = snapshot.task_retries.find(std::string(task_id));
  if (record == snapshot.task_retries.end()) return node_policy->max_retries > 0;
  return record->second.attempts < record->second.policy.max_retries;
}

Instant record_failed_attempt(WorkflowSnapshot& snapshot, std::string_view task_id,
                              const korvel_core::RetryPolicy& policy, std::string error,
                              std::optional<std::string> worker_id) {
  const Instant next_retry_at =
      snapshot.record_retry(task_id, policy, std::move(error), std::move(worker_id));
  snapshot.task_deadline.reset();
  return next_retry_at;
}

asio::awaitable<void> sleep_until(Instant when) {
  // Pieces of at most a day keep every timer expiry far from the clock's limits, and a wait that
  // outlasts one piece re-reads the process clock before the next.
  constexpr Duration kPiece{24 * 60 * 60, 0};
  Duration left = korvel_core::now().until(when);
  if (left == Duration{}) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (left != Duration{}) {
    timer.expires_after(helpers::to_timer_duration(std::min(left, kPiece)));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled: the caller's own cancellation decides what follows
    left = korvel_core::now().until(when);
  }
}

WorkflowStatus cancelled_status_of(const WorkflowSnapshotState& state) {
  WorkflowStatus::Cancelled status;
  if (auto details = state.cancellation_details()) {
    status.reason = std::move(details->first);
    status.cancelled_by = std::move(details->second);
  }
  return WorkflowStatus{std::move(status)};
}

WorkflowStatus paused_status_of(const WorkflowSnapshotState& state) {
  WorkflowStatus::Paused status;
  if (auto details = state.pause_details()) {
    status.reason = std::move(details->first);
    status.paused_by = std::move(details->second);
  }
  return WorkflowStatus{std::move(status)};
}

asio::awaitable<WorkflowStatus> load_cancelled_status(const SnapshotStore& store,
                                                      const std::string& instance_id) {
  auto loaded = co_await store.load_snapshot(instance_id);
  if (!loaded) co_return WorkflowStatus{WorkflowStatus::Cancelled{}};
  co_return cancelled_status_of(loaded->state);
}

asio::awaitable<WorkflowStatus> load_paused_status(const SnapshotStore& store,
                                                   const std::string& instance_id) {
  auto loaded = co_await store.load_snapshot(instance_id);
  if (!loaded) co_return WorkflowStatus{WorkflowStatus::Paused{}};
  co_return paused_status_of(loaded->state);
}

asio::awaitable<RuntimeResult<std::optional<WorkflowStatus>>> apply_pending_requests(
    const SignalStore& store, const std::string& instance_id,
    std::optional<std::string> interrupted_at_task, DetailsLoad details) {
  auto applied = co_await store.check_requests(instance_id, std::move(interrupted_at_task));
  if (!applied) co_return std::unexpected(RuntimeError(applied.error()));
  if (!*applied) co_return std::optional<WorkflowStatus>();
  // The reason and requester of the applied request are read back from the stored state.
  auto loaded = co_await store.load_snapshot(instance_id);
  if (!loaded && details == DetailsLoad::Required) {
    co_return std::unexpected(RuntimeError(loaded.error()));
  }
  if (**applied == korvel_core::SignalKind::Cancel) {
    co_return std::optional<WorkflowStatus>(loaded ? cancelled_status_of(loaded->state)
                                                   : WorkflowStatus{WorkflowStatus::Cancelled{}});
  }
  co_return std::optional<WorkflowStatus>(loaded ? paused_status_of(loaded->state)
                                                 : WorkflowStatus{WorkflowStatus::Paused{}});
}

bool ends_the_instance(const RuntimeError& error) {
  if (error.is_unregistered_task()) return false;
  const auto* store = error.get<RuntimeError::Backend>();
  return store == nullptr || store->error.kind != korvel_persistence::BackendError::Kind::Backend;
}

namespace {

// The bytes that `text` takes where `copies` of it are stored: as the stored JSON writes it,
// escapes included (up to six bytes a character), and in each other copy as a text column holds
// it (a store's column of a failure's text): its own bytes, but a NUL, which no text column
// holds, as the three bytes of the U+FFFD that stands for it there.
std::size_t stored_size(std::string_view text, std::size_t copies) {
  const auto nuls = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
  return korvel_core::json_string_size(text) - 2 + (copies - 1) * (text.size() + 2 * nuls);
}

// `text`, of which `copies` are stored, cut so that, with the note that ends it, it takes at least
// `excess` bytes fewer; none when nothing of it would be left.
std::optional<std::string> cut_text(const std::string& text, std::size_t excess,
                                    std::size_t copies) {
  const std::string note =
      " ... [error text cut to fit the store: " + std::to_string(text.size()) + " bytes in all]";
  // Characters are taken off the end, each counted as it is stored, until they make up the excess
  // and the note that replaces them. A whole character goes at a time (an escape is never split):
  // back to the first byte of its UTF-8 sequence, so the text stays valid.
  std::size_t left = excess + stored_size(note, copies);
  std::size_t keep = text.size();
  while (left > 0 && keep > 0) {
    std::size_t start = keep - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view character(text.data() + start, keep - start);
    left -= std::min(left, stored_size(character, copies));
    keep = start;
  }
  if (keep == 0) return std::nullopt;
  return text.substr(0, keep) + note;
}

}  // namespace

bool cut_error_to_fit(WorkflowSnapshot& snapshot, const korvel_persistence::BackendError& refusal) {
  if (refusal.kind != korvel_persistence::BackendError::Kind::Serialization ||
      refusal.excess == 0) {
    return false;
  }
  std::string* text = nullptr;
  std::size_t copies = 1;
  if (auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&snapshot.state.kind)) {
    text = &failed->error;
    // A failure's text is held twice, in the snapshot and beside it (a store's error column).
    copies = 2;
  } else {
    std::size_t largest = 0;
    for (auto& [task_id, record] : snapshot.task_retries) {
      const std::size_t size = stored_size(record.last_error, copies);
      if (text == nullptr || size > largest) {
        text = &record.last_error;
        largest = size;
      }
    }
  }
  if (text == nullptr) return false;
  auto cut = cut_text(*text, refusal.excess, copies);
  if (!cut) return false;
  *text = std::move(*cut);
  return true;
}

asio::awaitable<korvel_persistence::BackendResult<bool>> save_cut_to_fit(
    const korvel_persistence::SnapshotStore& store, WorkflowSnapshot& snapshot,
    const korvel_persistence::WhereLeft* condition, korvel_persistence::WalkClaim* claim) {
  constexpr int kTries = 3;
  auto saved = co_await store.save_snapshot(snapshot, condition, claim);
  for (int tries = 0; tries < kTries && !saved && cut_error_to_fit(snapshot, saved.error());
       ++tries) {
    saved = co_await store.save_snapshot(snapshot, condition, claim);
  }
  co_return saved;
}

std::optional<Instant> wake_time_after(Instant start, Duration d) {
  if (!korvel_core::SignedDuration::from_duration(d)) return std::nullopt;
  if (start.until(Instant::max()) < d) return std::nullopt;
  return start.plus(d);
}

}  // namespace korvel_runtime
