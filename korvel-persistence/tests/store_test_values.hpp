#pragma once

// Values shared by the tests of every store: snapshots in each state and position, pending
// requests, and the message of a result. Depends on the model and the store contract only, so the
// PostgreSQL store's tests use it as well.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/persistence/backend.hpp"

namespace korvel_test {

using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;
using korvel_core::WorkflowSnapshotState;
using korvel_persistence::Backend;
using korvel_persistence::BackendError;
using korvel_persistence::BackendResult;

// The message of a failed result, or "ok" when it succeeded (so EXPECT_EQ shows both sides).
template <class T>
std::string message_of(const BackendResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

inline Bytes bytes(std::string text) { return Bytes(std::move(text)); }

inline constexpr std::int64_t kStartSecs = 1'700'000'000;

// An InProgress snapshot at `position`, with `input` as its initial input.
inline WorkflowSnapshot in_progress(std::string id, ExecutionPosition::Kind position,
                                    std::optional<Bytes> input = bytes("input")) {
  WorkflowSnapshot snapshot;
  snapshot.instance_id = std::move(id);
  snapshot.definition_hash = "hash";
  snapshot.initial_input = std::move(input);
  snapshot.state.kind =
      WorkflowSnapshotState::InProgress{ExecutionPosition{std::move(position)}, {}, std::nullopt};
  return snapshot;
}

inline WorkflowSnapshot at_task(std::string id, std::string task_id) {
  return in_progress(std::move(id), ExecutionPosition::AtTask{std::move(task_id)});
}

// A snapshot in the named state: "InProgress" (at task t1), "Paused", "Completed", "Failed" or
// "Cancelled".
inline WorkflowSnapshot in_state(std::string id, std::string_view state) {
  WorkflowSnapshot snapshot = at_task(std::move(id), "t1");
  if (state == "Paused") {
    snapshot.mark_paused(korvel_core::PauseRequest{std::nullopt, std::nullopt, {}});
  } else if (state == "Completed") {
    snapshot.mark_completed(bytes("done"));
  } else if (state == "Failed") {
    snapshot.mark_failed("boom");
  } else if (state == "Cancelled") {
    snapshot.mark_cancelled(std::nullopt, std::nullopt, std::nullopt);
  }
  return snapshot;
}

// The condition of a walk's write at `node` of the test definition ("hash"), any run.
inline korvel_persistence::WhereLeft where_left(std::string node, bool unfinished,
                                                bool any_position = false,
                                                std::optional<std::size_t> results = std::nullopt) {
  return {"hash", std::nullopt, std::move(node), unfinished, any_position, results};
}

inline SignalRequest request(std::string reason, std::string by = "ops") {
  return SignalRequest{std::move(reason), std::move(by), Instant::from_unix_seconds(kStartSecs)};
}

}  // namespace korvel_test
