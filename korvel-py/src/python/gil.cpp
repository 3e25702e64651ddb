#include "python/gil.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "per_process.hpp"
#include "python/ref.hpp"

namespace korvel_py::python {
namespace {

// The queue is process-wide and never destroyed: references may be dropped by threads that
// outlive static destruction order (worker threads ending during interpreter shutdown).
struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<std::size_t> size{0};
};

// A child made by fork() starts with a queue of its own; what the parent's queue held is leaked.
DeferredQueue& deferred_queue() { return per_process<DeferredQueue>(); }

int drain_pending_call(void*) {
  drain_deferred_releases();
  return 0;
}

}  // namespace

bool gil_held() {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

void release_reference(PyObject* object) {
  if (gil_held()) {
    Py_DECREF(object);
  } else {
    defer_release(object);
  }
}

void defer_release(PyObject* object) {
  DeferredQueue& queue = deferred_queue();
  bool first = false;
  {
    std::lock_guard lock(queue.mutex);
    try {
      queue.objects.push_back(object);
    } catch (const std::bad_alloc&) {
      return;  // leaking one reference is the only safe choice without the lock
    }
    first = queue.objects.size() == 1;
    queue.size.store(queue.objects.size(), std::memory_order_release);
  }
  // Ask the main thread to drain at its next bytecode boundary as well, in case no other thread
  // enters a scope soon. Only done for the first queued object; a full pending-call table simply
  // leaves the work to the next scope.
  if (first && Py_IsInitialized() && !_Py_IsFinalizing()) {
    Py_AddPendingCall(&drain_pending_call, nullptr);
  }
}

std::size_t deferred_release_count() {
  return deferred_queue().size.load(std::memory_order_acquire);
}

void drain_deferred_releases() {
  DeferredQueue& queue = deferred_queue();
  if (queue.size.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.size.store(0, std::memory_order_release);
  }
  // Releasing may run finalizers that drop further references; those are handled normally since
  // this thread holds the lock.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace korvel_py::python
