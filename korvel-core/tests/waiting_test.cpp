// Waits for other threads go through the thread's wait handler, and only waits do.

#include "korvel/core/waiting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace korvel_core {
namespace {

// Counts the waits handed to it; `after` runs when a wait has returned, where a real handler
// takes back what it gave up.
struct CountingHandler final : WaitHandler {
  void run_wait(void (*wait)(void*), void* arg) override {
    ++waits;
    wait(arg);
    if (after) after();
  }
  int waits = 0;
  std::function<void()> after;
};

// A lock that is free is taken without a wait; one held by another thread is waited for through
// the handler, which never finds the mutex held by its own thread when it takes its resource back.
TEST(Waiting, ContendedLocksAreWaitedForThroughTheHandler) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared lock" : "exclusive lock");
    std::shared_mutex mutex;
    CountingHandler handler;
    handler.after = [&] {
      EXPECT_TRUE(mutex.try_lock()) << "the waiting thread still holds the mutex";
      mutex.unlock();
    };
    ScopedWaitHandler scope(handler);
    auto take = [&] {
      if (shared) {
        std::shared_lock lock(mutex, std::defer_lock);
        lock_waiting_for_others(lock);
        EXPECT_TRUE(lock.owns_lock());
      } else {
        std::unique_lock lock(mutex, std::defer_lock);
        lock_waiting_for_others(lock);
        EXPECT_TRUE(lock.owns_lock());
      }
    };

    take();
    EXPECT_EQ(handler.waits, 0);

    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      std::unique_lock lock(mutex);
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    std::thread releaser([&] {
      // Lets the holder go once the waiting thread has handed its wait to the handler.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
    take();
    holder.join();
    releaser.join();
    EXPECT_GE(handler.waits, 1);
  }
}

// Without a handler a wait simply runs; scopes nest and the innermost handler gets the wait.
TEST(Waiting, TheInnermostHandlerGetsTheWait) {
  int ran = 0;
  wait_for_others([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(current_wait_handler(), nullptr);

  CountingHandler outer, inner;
  {
    ScopedWaitHandler outer_scope(outer);
    {
      ScopedWaitHandler inner_scope(inner);
      wait_for_others([&] { ++ran; });
    }
    wait_for_others([&] { ++ran; });
  }
  EXPECT_EQ(current_wait_handler(), nullptr);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(inner.waits, 1);
  EXPECT_EQ(outer.waits, 1);
}

}  // namespace
}  // namespace korvel_core
