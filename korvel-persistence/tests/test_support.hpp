#pragma once

// Shared helpers of the store tests: a blocking driver for store coroutines, a fixture with a
// manual clock, snapshot builders, and access to the in-memory store's private maps.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "in_memory/maps.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/persistence/in_memory.hpp"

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
using korvel_persistence::InMemoryBackend;

// Drives one store operation to its end on a private single-threaded context.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

// The message of a failed result, or "ok" when it succeeded (so EXPECT_EQ shows both sides).
template <class T>
std::string message_of(const BackendResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

inline Bytes bytes(std::string text) { return Bytes(std::move(text)); }

inline constexpr std::int64_t kStartSecs = 1'700'000'000;

// Installs a manual clock standing at kStartSecs (a whole second) for the length of a test.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<korvel_core::ManualClock> clock_ =
      std::make_shared<korvel_core::ManualClock>(Instant::from_unix_seconds(kStartSecs));
  korvel_core::ScopedClock scoped_clock_{clock_};
  std::shared_ptr<InMemoryBackend> store_ = InMemoryBackend::create();

  Instant now() const { return clock_->now(); }
  void advance_secs(std::uint64_t secs) { clock_->advance(korvel_core::Duration{secs, 0}); }

  void save(const WorkflowSnapshot& snapshot) const {
    ASSERT_TRUE(run(store_->save_snapshot(snapshot)).has_value());
  }
  WorkflowSnapshot load(const std::string& id) const {
    auto loaded = run(store_->load_snapshot(id));
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return *loaded;
  }
};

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

inline SignalRequest request(std::string reason, std::string by = "ops") {
  return SignalRequest{std::move(reason), std::move(by), Instant::from_unix_seconds(kStartSecs)};
}

}  // namespace korvel_test

namespace korvel_persistence::in_memory {

// The tests' access to the store's private maps (declared a friend of InMemoryBackend).
struct InMemoryBackendTestPeer {
  static detail::Maps& maps(const InMemoryBackend& store) { return *store.maps_; }

  // Lets an exception escape while `lock`'s write (or read) lock is held, as a failure inside an
  // operation would.
  template <class T>
  static void fail_under_write_lock(const detail::Locked<T>& lock) {
    try {
      auto guard = lock.write();
      if (guard) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
  template <class T>
  static void fail_under_read_lock(const detail::Locked<T>& lock) {
    try {
      auto guard = lock.read();
      if (guard) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }

  // The stored claim of (instance id, task id), if any.
  static std::optional<korvel_core::TaskClaim> claim(const InMemoryBackend& store,
                                                     const std::string& instance_id,
                                                     const std::string& task_id) {
    auto claims = maps(store).claims.read();
    auto it = (*claims)->find(detail::IdPairView{instance_id, task_id});
    if (it == (*claims)->end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace korvel_persistence::in_memory

namespace korvel_test {
using Peer = korvel_persistence::in_memory::InMemoryBackendTestPeer;
}  // namespace korvel_test
