#include "korvel/runtime/helpers/blocking_driver.hpp"

#include <exception>
#include <thread>

#include "korvel/core/catch_all.hpp"

namespace korvel_runtime::helpers {

namespace {

// How many driving scopes the current thread is inside.
thread_local int driving_depth = 0;

// Holds the lease for one drive; hands it back and wakes the waiting callers on every exit.
class Lease {
 public:
  Lease(std::mutex& mu, std::condition_variable& cv, bool& leased)
      : mu_(mu), cv_(cv), leased_(leased) {}
  ~Lease() {
    std::lock_guard lock(mu_);
    leased_ = false;
    cv_.notify_all();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool& leased_;
};

}  // namespace

bool is_driving_runtime() { return driving_depth > 0; }

DrivingRuntimeScope::DrivingRuntimeScope() { ++driving_depth; }
DrivingRuntimeScope::~DrivingRuntimeScope() { --driving_depth; }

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
      Lease lease(mu_, cv_, leased_);
      drive_until_finished(call);
    }
    lock.lock();
  }
}

void BlockingDriver::drive_until_finished(CallBase& call) {
  DrivingRuntimeScope driving;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (call.finished) return;
    }
    if (context_.stopped()) context_.restart();
    // A handler that lets an exception escape: our own coroutine is still pending and its
    // completion refers to the caller's frame, so stopping here is not an option: the exception
    // is dropped and the context keeps running.
    const std::size_t ran =
        korvel_core::catch_all([this] { return context_.run_one(); },
                               [](const std::exception_ptr&) -> std::size_t { return 1; });
    // Nothing ran and nothing is left to wait for: the coroutine waits on something that keeps no
    // work on this context (e.g. another thread that will post to it). Let that thread run.
    if (ran == 0) std::this_thread::yield();
  }
}

}  // namespace korvel_runtime::helpers
