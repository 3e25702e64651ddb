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
//
// A wait that can last (for a thread to end, for a timer, for a connection) also asks the
// handler, at least every kInterruptCheckInterval, whether it should be given up: the Python
// module answers from the interpreter's pending signals, so that Ctrl-C ends such a wait as it
// ends Python's own. A wait that is told to give up returns early and its caller unwinds what it
// was doing; nothing that waits only a moment (a store lock held for a few statements) asks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace korvel_core {

// The longest stretch for which a wait that can last blocks before it asks whether to give up.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

class WaitHandler {
 public:
  // Runs `wait(arg)`, which blocks until another thread acts; returns when it has returned. An
  // exception from `wait` leaves through here after the handler has restored its state.
  virtual void run_wait(void (*wait)(void*), void* arg) = 0;

  // Asked between the stretches of a wait that can last: true when the thread's caller wants it
  // given up. The waiting operation then ends as early as it can and stores nothing more; the
  // handler keeps whatever it has to report. Called on the handler's own thread, outside
  // run_wait. Without an override, waits are never given up.
  virtual bool interrupted() { return false; }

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

// Whether the calling thread's innermost handler wants its waits given up; false without one.
bool wait_interrupted();

// For a loop that waits in many short stretches: asks wait_interrupted at most once per
// kInterruptCheckInterval (first once that long has passed since the poll was made), since asking
// may cost more than a stretch (the Python module takes the interpreter lock to ask). The first
// true answer sticks.
class InterruptionPoll {
 public:
  InterruptionPoll() : next_check_(std::chrono::steady_clock::now() + kInterruptCheckInterval) {}

  bool interrupted();

 private:
  std::chrono::steady_clock::time_point next_check_;
  bool interrupted_ = false;
};

// A wait that can last, taken as waits for others in stretches: `stretch()` blocks for at most
// kInterruptCheckInterval and returns whether what it waits for has come. After each stretch
// that did not end it, the handler is asked whether to give up. True once a stretch returned
// true; false when the wait was given up first.
template <class Stretch>
bool wait_in_stretches(Stretch&& stretch) {
  for (;;) {
    bool done = false;
    wait_for_others([&] { done = stretch(); });
    if (done) return true;
    if (wait_interrupted()) return false;
  }
}

// wait_in_stretches on a condition variable until `ready()` holds (`mu` is unlocked on entry and
// on return; `ready` is called with it held).
template <class Ready>
bool wait_until_ready(std::mutex& mu, std::condition_variable& cv, Ready&& ready) {
  return wait_in_stretches([&] {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kInterruptCheckInterval, ready);
  });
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
