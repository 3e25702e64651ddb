#pragma once

// Shared helpers of the in-memory store's tests: a blocking driver for store coroutines, a fixture
// with a manual clock, and access to the store's private maps (the values come from
// store_test_values.hpp).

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
#include "store_test_values.hpp"

namespace korvel_test {

using korvel_persistence::InMemoryBackend;

// Drives one store operation to its end on a private single-threaded context.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return result.get();
}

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

  // The stored instances that the store's scans have read so far.
  static std::uint64_t scan_reads(const InMemoryBackend& store) {
    return maps(store).scan_reads.load(std::memory_order_relaxed);
  }

  // The stored claim of (instance id, task id), if any.
  static std::optional<korvel_core::TaskClaim> claim(const InMemoryBackend& store,
                                                     const std::string& instance_id,
                                                     const std::string& task_id) {
    auto claims = maps(store).claims.read();
    const korvel_core::TaskClaim* stored =
        (*claims)->find(detail::IdPairView{instance_id, task_id});
    if (stored == nullptr) return std::nullopt;
    return *stored;
  }
};

}  // namespace korvel_persistence::in_memory

namespace korvel_test {
using Peer = korvel_persistence::in_memory::InMemoryBackendTestPeer;
}  // namespace korvel_test
