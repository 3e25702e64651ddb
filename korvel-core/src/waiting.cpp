/*
 * Keeps a per-thread chain of wait handlers. Each ScopedWaitHandler installs one and restores the
 * previous, so scopes must nest. wait_interrupted asks the innermost handler, and false when none
 * is installed.
 */
#include "korvel/core/waiting.hpp"

namespace korvel_core {
namespace {

thread_local WaitHandler* current_handler = nullptr;

}  // namespace

WaitHandler* current_wait_handler() { return current_handler; }

ScopedWaitHandler::ScopedWaitHandler(WaitHandler& handler)
    : previous_(std::exchange(current_handler, &handler)) {}

ScopedWaitHandler::~ScopedWaitHandler() { current_handler = previous_; }

bool wait_interrupted() { return current_handler != nullptr && current_handler->interrupted(); }

// Once true, it stays true. Otherwise it asks at most once per kInterruptCheckInterval.
bool InterruptionPoll::interrupted() {
  if (interrupted_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kInterruptCheckInterval;
  interrupted_ = wait_interrupted();
  return interrupted_;
}

}  // namespace korvel_core
