#include "korvel/runtime/helpers/blocking_driver.hpp"

#include <exception>
#include <thread>

#include "korvel/core/catch_all.hpp"
#include "korvel/core/waiting.hpp"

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
  for (;;) {
    bool drive = false;
    {
      std::lock_guard lock(mu_);
      if (call.finished) return;
      if (!leased_) leased_ = drive = true;
    }
    if (drive) {
      Lease lease(mu_, cv_, leased_);
      drive_until_finished(call);
      continue;
    }
    // Another thread drives; it runs our coroutine too. We are woken when it finishes or when the
    // lease comes free. The driver's lock is released before the wait handler takes back what it
    // gave up, since the driving thread may need both.
    korvel_core::wait_for_others([this, &call] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this, &call] { return call.finished || !leased_; });
    });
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
    // Nothing ran and nothing is left to wait for: the coroutine waits on something that keeps no
    // work on this context (e.g. another thread that will post to it). Let that thread run.
    if (run_one_handler(context_) == 0) std::this_thread::yield();
  }
}

std::size_t BlockingDriver::run_one_handler(asio::io_context& context) {
  // A handler that lets an exception escape: the caller's own coroutine is still pending and its
  // completion refers to the caller's frame, so stopping here is not an option: the exception is
  // dropped and the context keeps running.
  auto run = [&context](std::size_t (asio::io_context::*one)()) {
    return korvel_core::catch_all([&] { return (context.*one)(); },
                                  [](const std::exception_ptr&) -> std::size_t { return 1; });
  };
  // A ready handler runs on this thread as it is; only when none is ready does the thread wait
  // (for a timer, for I/O, for another thread to post), and that wait, together with the handler
  // it ends with, goes through the thread's wait handler.
  std::size_t ran = run(&asio::io_context::poll_one);
  if (ran == 0 && !context.stopped()) {
    korvel_core::wait_for_others([&] { ran = run(&asio::io_context::run_one); });
  }
  return ran;
}

}  // namespace korvel_runtime::helpers
