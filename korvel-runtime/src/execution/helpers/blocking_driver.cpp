#include "korvel/runtime/helpers/blocking_driver.hpp"

#include <asio/post.hpp>
#include <exception>
#include <thread>

#include "korvel/core/catch_all.hpp"
#include "korvel/core/waiting.hpp"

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
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (call.finished) return;
    }
    if (try_take_lease()) {
      LeaseGuard lease(*this);
      drive_until_finished(context_, call);
      continue;
    }
    // Another thread drives; it runs our coroutine too. We are woken when it finishes or when the
    // lease comes free. The driver's lock is released before the wait handler takes back what it
    // gave up, since the driving thread may need both.
    const bool woken = korvel_core::wait_until_ready(
        mu_, cv_, [this, &call] { return call.finished || !leased_; });
    if (!woken && !call.cancel_sent) {
      // The coroutine is the driving thread's to touch: the cancellation goes there.
      call.cancel_sent = true;
      asio::post(context_, [signal = call.cancel] {
        signal->emit(asio::cancellation_type::terminal);
      });
    }
  }
}

void BlockingDriver::drive_until_finished(asio::io_context& context, CallBase& call) {
  DrivingRuntimeScope driving;
  korvel_core::InterruptionPoll interruption;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (call.finished) return;
    }
    if (context.stopped()) context.restart();
    bool waited = false;
    const std::size_t ran = run_one_handler(context, waited);
    // Asked only around waits (a context that ran dry counts: the coroutine waits elsewhere),
    // never in a stretch of ready work.
    if ((waited || ran == 0) && !call.cancel_sent && interruption.interrupted()) {
      // Between handlers, on the thread that runs the context: the coroutine is suspended.
      call.cancel_sent = true;
      call.cancel->emit(asio::cancellation_type::terminal);
    }
    // Nothing ran and nothing is left to wait for: the coroutine waits on something that keeps no
    // work on this context (e.g. another thread that will post to it). Let that thread run.
    if (ran == 0) std::this_thread::yield();
  }
}

std::size_t BlockingDriver::run_one_handler(asio::io_context& context, bool& waited) {
  // A handler that lets an exception escape: the caller's own coroutine is still pending and its
  // completion refers to the caller's frame, so stopping here is not an option: the exception is
  // dropped and the context keeps running.
  auto run = [](auto&& one) {
    return korvel_core::catch_all([&] { return one(); },
                                  [](const std::exception_ptr&) -> std::size_t { return 1; });
  };
  // A ready handler runs on this thread as it is; only when none is ready does the thread wait
  // (for a timer, for I/O, for another thread to post), and that wait, together with the handler
  // it ends with, goes through the thread's wait handler.
  std::size_t ran = run([&] { return context.poll_one(); });
  if (ran == 0 && !context.stopped()) {
    waited = true;
    korvel_core::wait_for_others([&] {
      ran = run([&] { return context.run_one_for(korvel_core::kInterruptCheckInterval); });
    });
  }
  return ran;
}

}  // namespace korvel_runtime::helpers
