#pragma once

// Objects bound to the process that made them.
//
// A child made by fork() holds copies of every object of its parent, but none of the parent's
// other threads, and it shares the parent's sockets. An engine, a store object, a worker and a
// worker handle hold what only the process that made them may use: connections whose server
// sessions belong to the parent (anything sent on one, even the goodbye of closing it, reaches
// the parent's session), runtimes and threads that exist only there, and locks that one of the
// parent's threads may have held at the moment of the fork. Such an object remembers the process
// that made it, and in any other process:
//  - each of its methods, and each constructor that takes it, raises the built-in RuntimeError
//    at once, before it touches anything (its repr still works);
//  - freeing it leaves its C++ value as it is: destroying the value would close the parent's
//    connections, post to or join threads that do not exist, or wait for locks that no thread
//    will release. The child leaks what it inherited; its end gives the memory back.
// Plain values (workflows, builders, metadata, statuses) hold nothing of the kind and work in any
// process, and objects made in the child after the fork work as anywhere.

#include <Python.h>
#include <unistd.h>

#include <string_view>

#include "python/class_record.hpp"
#include "python/errors.hpp"

namespace korvel_py {

class MadeInProcess {
 public:
  MadeInProcess() : pid_(getpid()) {}
  // Whether the calling process is the one that made the object.
  bool here() const { return pid_ == getpid(); }

 private:
  pid_t pid_;
};

// Returns true with the built-in RuntimeError set, naming `class_name` ("PyDurableEngine"), when
// `made_in` is another process than the calling one.
bool refuse_inherited(const MadeInProcess& made_in, std::string_view class_name);

// Process-bound values: a PyBox<T> whose value T has a MadeInProcess member `made_in` and names
// its class in `static constexpr const char* kClassName`.

template <class T, auto Method, class Signature = decltype(Method)>
struct InOwnProcess;

template <class T, auto Method, class... A>
struct InOwnProcess<T, Method, PyObject* (*)(PyObject*, A...)> {
  static PyObject* call(PyObject* self, A... args) {
    const bool refused = python::guard<bool>(true, [&] {
      return refuse_inherited(python::unbox<T>(self).made_in, T::kClassName);
    });
    return refused ? nullptr : Method(self, args...);
  }
};

// The method `Method` of a process-bound class, for its method table: it refuses in another
// process before it looks at its arguments.
template <class T, auto Method>
PyCFunction process_bound_method() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&InOwnProcess<T, Method>::call));
}

// tp_dealloc of a process-bound class: destroys the value
// only in the process that made it, and frees the object itself in any process.
template <class T>
void process_bound_dealloc(PyObject* object) {
  if (python::unbox<T>(object).made_in.here()) {
    python::box_dealloc<T>(object);
  } else {
    python::box_free_keeping_value(object);
  }
}

}  // namespace korvel_py
