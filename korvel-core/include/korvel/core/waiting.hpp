#pragma once

// Waiting for other threads without holding up what the waiting thread holds.
//
// A thread that keeps something other threads need while it works (the Python module keeps the
// interpreter lock while a durable run makes progress) installs a WaitHandler for that scope.
// Code about to block the calling thread until another thread acts (a store lock held elsewhere,
// a runtime with nothing ready to run, a result that another thread computes) runs the wait
// through `wait_for_others`, which hands it to the thread's innermost handler: the handler gives
// up what it holds for the wait and takes it back afterwards. Without a handler the wait simply
// runs. Work itself is never passed to a handler, only waits, so a thread that never waits never
// gives anything up.
//
// A wait must not hold a lock when it returns that the handler's thread-mates could need while
// the handler takes its own resource back: it waits until the lock *can* be had, and the caller
// takes it afterwards (see lock_waiting_for_others).

#include <utility>

namespace korvel_core {

class WaitHandler {
 public:
  // Runs `wait(arg)`, which blocks until another thread acts; returns when it has returned. An
  // exception from `wait` leaves through here after the handler has restored its state.
  virtual void run_wait(void (*wait)(void*), void* arg) = 0;

 protected:
  ~WaitHandler() = default;
};

// The calling thread's innermost handler, or null.
WaitHandler* current_wait_handler();

// Installs `handler` for the calling thread for the scope's lifetime; scopes nest.
class ScopedWaitHandler {
 public:
  explicit ScopedWaitHandler(WaitHandler& handler);
  ~ScopedWaitHandler();
  ScopedWaitHandler(const ScopedWaitHandler&) = delete;
  ScopedWaitHandler& operator=(const ScopedWaitHandler&) = delete;

 private:
  WaitHandler* previous_;
};

// Runs `wait()` through the calling thread's handler, or directly without one.
template <class Wait>
void wait_for_others(Wait&& wait) {
  WaitHandler* handler = current_wait_handler();
  if (handler == nullptr) {
    wait();
    return;
  }
  handler->run_wait([](void* arg) { (*static_cast<Wait*>(arg))(); }, &wait);
}

// Takes `lock` (an unlocked std::unique_lock or std::shared_lock on its mutex) for the calling
// thread. Uncontended, it is taken at once. Held elsewhere and with a handler installed, the
// thread waits through the handler until the mutex comes free and then tries again, so it never
// holds the mutex while its handler takes back what it gave up for the wait.
template <class Lock>
void lock_waiting_for_others(Lock& lock) {
  if (lock.try_lock()) return;
  if (current_wait_handler() == nullptr) {
    lock.lock();
    return;
  }
  do {
    wait_for_others([&lock] {
      lock.lock();
      lock.unlock();
    });
  } while (!lock.try_lock());
}

}  // namespace korvel_core
