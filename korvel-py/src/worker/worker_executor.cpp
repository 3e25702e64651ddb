#include "worker/worker_executor.hpp"

#include <memory>
#include <string>
#include <utility>

#include "python/gil.hpp"
#include "task.hpp"
#include "text.hpp"
#include "worker/worker_thread.hpp"

namespace korvel_py {
namespace {

using korvel_runtime::TaskFailure;
using korvel_runtime::TaskOutcome;
using python::Ref;

using Registries = std::shared_ptr<const std::vector<Ref>>;

// The first registry that holds `task_id` (borrowed), or null. Requires the lock.
PyObject* registry_holding(const std::vector<Ref>& registries, PyObject* key) {
  for (const Ref& registry : registries) {
    if (PyDict_GetItemWithError(registry.get(), key) != nullptr) return registry.get();
    PyErr_Clear();  // a lookup that raised passes this registry over
  }
  return nullptr;
}

TaskOutcome run_attempt(const std::vector<Ref>& registries, const std::string& task_id,
                        const korvel_core::Bytes& input) {
  PythonEntry entry;
  if (!entry) return std::unexpected(TaskFailure::executor_gone("the interpreter is exiting"));
  auto gil = python::GilAcquire::try_acquire();
  if (!gil) return std::unexpected(TaskFailure::executor_gone("Failed to acquire Python GIL"));

  Ref key = python::make_str(task_id);
  if (!key) PyErr_Clear();
  PyObject* registry = key ? registry_holding(registries, key.get()) : nullptr;
  if (registry == nullptr) {
    return std::unexpected(
        TaskFailure(format("Task '{}' not found in any workflow registry", task_id)));
  }
  auto output = execute_python_task(task_id, input, registry);
  if (output) return std::move(*output);
  return std::unexpected(TaskFailure(task_failure_text(output.error(), /*with_traceback=*/false)));
}

// A coroutine of its own with every argument by value: the attempt owns what it uses.
korvel_runtime::TaskFuture worker_task_attempt(Registries registries, std::string task_id,
                                               korvel_core::Bytes input) {
  co_return run_attempt(*registries, task_id, input);
}

}  // namespace

korvel_runtime::TaskExecutorFn make_worker_task_executor(std::vector<Ref> registries) {
  Registries shared = std::make_shared<const std::vector<Ref>>(std::move(registries));
  return [shared = std::move(shared)](std::string task_id, korvel_core::Bytes input) {
    return worker_task_attempt(shared, std::move(task_id), std::move(input));
  };
}

}  // namespace korvel_py
