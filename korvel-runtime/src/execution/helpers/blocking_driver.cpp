#include "korvel/runtime/helpers/blocking_driver.hpp"

#include <exception>
#include <thread>

#include "korvel/core/catch_all.hpp"

namespace korvel_runtime::helpers {

namespace {

// How many driving scopes the current thread is inside.
thread_local int driving_depth = 0;

}  // namespace

bool is_driving_runtime() { return driving_depth > 0; }

DrivingRuntimeScope::DrivingRuntimeScope() { ++driving_depth; }
DrivingRuntimeScope::~DrivingRuntimeScope() { --driving_depth; }

bool BlockingDriver::try_take_lease() {
  std::lock_guard lock(mu_);
  if (leased_) return false;
  leased_ = true;
  return true;
}

void BlockingDriver::give_back_lease() {
  std::lock_guard lock(mu_);
  leased_ = false;
  cv_.notify_all();
}

void BlockingDriver::wait_or_drive(CallBase& call) {
  std::unique_lock lock(mu_);
  while (!call.finished) {
    if (leased_) {
      // Another thread drives; it runs our coroutine too. We are woken when it finishes or when
      // the lease comes free.
      cv_.wait(lock);
      continue;
    }
    leased_ = true;
    lock.unlock();
    {
      LeaseGuard lease(*this);
      drive_until_finished(context_, call);
    }
    lock.lock();
  }
}

void BlockingDriver::drive_until_finished(asio::io_context& context, CallBase& call) {
  DrivingRuntimeScope driving;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (call.finished) return;
    }
    if (context.stopped()) context.restart();
    // A handler that lets an exception escape: our own coroutine is still pending and its
    // completion refers to the caller's frame, so stopping here is not an option: the exception
    // is dropped and the context keeps running.
    const std::size_t ran =
        korvel_core::catch_all([&context] { return context.run_one(); },
                               [](const std::exception_ptr&) -> std::size_t { return 1; });
    // Nothing ran and nothing is left to wait for: the coroutine waits on something that keeps no
    // work on this context (e.g. another thread that will post to it). Let that thread run.
    if (ran == 0) std::this_thread::yield();
  }
}

}  // namespace korvel_runtime::helpers
