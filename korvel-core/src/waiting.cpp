#include "korvel/core/waiting.hpp"

namespace korvel_core {
namespace {

thread_local WaitHandler* current_handler = nullptr;

}  // namespace

WaitHandler* current_wait_handler() { return current_handler; }

ScopedWaitHandler::ScopedWaitHandler(WaitHandler& handler)
    : previous_(std::exchange(current_handler, &handler)) {}

ScopedWaitHandler::~ScopedWaitHandler() { current_handler = previous_; }

}  // namespace korvel_core
