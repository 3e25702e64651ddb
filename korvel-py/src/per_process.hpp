#pragma once

// Process-wide state that a child made by fork() must not inherit.

#include <pthread.h>

#include <atomic>

namespace korvel_py {

// The process's one T, made on first use and never destroyed (threads may use it while the
// process tears down its static objects). A child made by fork() gets a new T of its own: the
// parent's threads do not exist there, and one of them may have held the T's lock, in the middle
// of a change, at the moment of the fork. The parent's T is left in the child as it is.
template <class T>
T& per_process() {
  static std::atomic<T*> current{nullptr};
  static const bool installed = [] {
    current.store(new T(), std::memory_order_release);
    pthread_atfork(nullptr, nullptr, [] { current.store(new T(), std::memory_order_release); });
    return true;
  }();
  (void)installed;
  return *current.load(std::memory_order_acquire);
}

}  // namespace korvel_py
