#include "worker/worker_executor.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "process_bound.hpp"
#include "python/gil.hpp"
#include "task.hpp"
#include "text.hpp"
#include "worker/worker_thread.hpp"

namespace korvel_py {
namespace {

using korvel_runtime::TaskFailure;
using korvel_runtime::TaskOutcome;
using python::Ref;

// What every attempt of one started worker shares: the registries, and the process that started
// the worker, the only one whose worker may hand a task's result on.
struct StartedWith {
  std::vector<Ref> registries;
  MadeInProcess started_in;
};
using SharedStartedWith = std::shared_ptr<const StartedWith>;

// The first registry that holds `task_id` (borrowed), or null. Requires the lock.
PyObject* registry_holding(const std::vector<Ref>& registries, PyObject* key) {
  for (const Ref& registry : registries) {
    if (PyDict_GetItemWithError(registry.get(), key) != nullptr) return registry.get();
    PyErr_Clear();  // a lookup that raised passes this registry over
  }
  return nullptr;
}

// The status with which a Python program ends when the task's outcome reaches its top level, as
// the interpreter reckons it: a result is 0; SystemExit gives its code (None is 0, an int is that
// int, anything else is written to sys.stderr and gives 1); any other exception is printed with
// its traceback through sys.excepthook and gives 1. Requires the lock.
int exit_status_of(std::expected<korvel_core::Bytes, python::PyErrValue>& outcome) {
  if (outcome) return 0;
  python::PyErrValue& error = outcome.error();
  if (!error.is_instance_of(PyExc_SystemExit)) {
    std::move(error).restore();
    PyErr_PrintEx(0);
    return 1;
  }
  Ref code = Ref::steal(PyObject_GetAttrString(error.value(), "code"));
  if (!code) {
    PyErr_Clear();
    code = Ref::borrow(error.value());  // printed itself, as the interpreter does
  }
  if (code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) {
    const long status = PyLong_AsLong(code.get());
    if (status == -1 && PyErr_Occurred()) PyErr_Clear();
    return static_cast<int>(status);
  }
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream != nullptr && stream != Py_None) {
    if (PyFile_WriteObject(code.get(), stream, Py_PRINT_RAW) < 0 ||
        PyFile_WriteString("\n", stream) < 0) {
      PyErr_Clear();
    }
  } else {
    PyObject_Print(code.get(), stderr, Py_PRINT_RAW);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  return 1;
}

// Ends a child that a task made with fork() and that came back here from the task, as a script
// whose top level the task's outcome reached ends. Requires the lock; never returns.
//
// The child holds a copy of the worker mid-attempt, but of the parent's threads only this one: the
// worker's loop, its claim keeper, other workers and the parent's main thread are gone, and any
// lock that one of them held at the fork stays held. Handing the outcome back would settle the
// parent's task from the child over the parent's connection and go on claiming work, and unwinding
// into the worker's frames or destroying what it holds would close the parent's connections or
// wait for those threads. So the child never leaves this frame.
//
// It ends through the interpreter's own exit, as sys.exit in a plain script does: atexit handlers
// run and sys.stdout and sys.stderr are flushed, and, as in the interpreter, a flush that fails
// makes the status 120. Nothing there waits on what this module's threads left behind: the
// interpreter reset its own locks and forgot the parent's other threads at the fork, this
// module's exit hook sees the child's own, empty, record of workers, and every object of the
// module that holds a connection, runtime or thread is left undestroyed in a child. (A Python
// lock that one of the program's own threads held at the fork is the hazard of any fork in a
// threaded program; a plain flush would meet it no better.) The C library's exit that would
// follow is not safe: static destructors and exit handlers meant for the parent's threads, and
// the parent's unwritten C stdio buffers written a second time. So the child leaves with _exit.
[[noreturn]] void end_forked_child(
    std::expected<korvel_core::Bytes, python::PyErrValue> outcome) {
  int status = exit_status_of(outcome);
  if (Py_FinalizeEx() < 0) status = 120;
  _exit(status);
}

TaskOutcome run_attempt(const StartedWith& served, const std::string& task_id,
                        const korvel_core::Bytes& input) {
  PythonEntry entry;
  if (!entry) return std::unexpected(TaskFailure::executor_gone("the interpreter is exiting"));
  auto gil = python::GilAcquire::try_acquire();
  if (!gil) return std::unexpected(TaskFailure::executor_gone("Failed to acquire Python GIL"));
  take_python_identity();

  Ref key = python::make_str(task_id);
  if (!key) PyErr_Clear();
  PyObject* registry = key ? registry_holding(served.registries, key.get()) : nullptr;
  if (registry == nullptr) {
    return std::unexpected(
        TaskFailure(format("Task '{}' not found in any workflow registry", task_id)));
  }
  auto output = execute_python_task(task_id, input, registry);
  // A task that called fork() comes back here in the child too; only the parent goes on.
  if (!served.started_in.here()) end_forked_child(std::move(output));
  if (output) return std::move(*output);
  return std::unexpected(TaskFailure(task_failure_text(output.error(), /*with_traceback=*/false)));
}

// A coroutine of its own with every argument by value: the attempt owns what it uses.
korvel_runtime::TaskFuture worker_task_attempt(SharedStartedWith served, std::string task_id,
                                               korvel_core::Bytes input) {
  co_return run_attempt(*served, task_id, input);
}

}  // namespace

korvel_runtime::TaskExecutorFn make_worker_task_executor(std::vector<Ref> registries) {
  SharedStartedWith shared =
      std::make_shared<const StartedWith>(StartedWith{std::move(registries), {}});
  return [shared = std::move(shared)](std::string task_id, korvel_core::Bytes input) {
    return worker_task_attempt(shared, std::move(task_id), std::move(input));
  };
}

}  // namespace korvel_py
