#include "task_executor.hpp"

#include <memory>
#include <string>
#include <utility>

#include "python/gil.hpp"
#include "task.hpp"

namespace korvel_py {
namespace {

using korvel_runtime::TaskFailure;
using korvel_runtime::TaskOutcome;
using python::Ref;

using RegistryHolder = std::shared_ptr<const Ref>;

TaskOutcome run_attempt(const Ref& registry, const std::string& task_id,
                        const korvel_core::Bytes& input) {
  auto gil = python::GilAcquire::try_acquire();
  if (!gil) return std::unexpected(TaskFailure("Failed to acquire Python GIL"));
  auto output = execute_python_task(task_id, input, registry.get());
  if (output) return std::move(*output);
  return std::unexpected(TaskFailure(task_failure_text(output.error(), /*with_traceback=*/false)));
}

// A coroutine of its own (not a capturing lambda), with every argument by value, so the attempt
// owns what it needs however long the runtime keeps it.
korvel_runtime::TaskFuture python_task_attempt(RegistryHolder registry, std::string task_id,
                                               korvel_core::Bytes input) {
  co_return run_attempt(*registry, task_id, input);
}

}  // namespace

korvel_runtime::TaskExecutorFn make_task_executor(Ref registry) {
  RegistryHolder holder = std::make_shared<const Ref>(std::move(registry));
  return [holder = std::move(holder)](std::string task_id, korvel_core::Bytes input) {
    return python_task_attempt(holder, std::move(task_id), std::move(input));
  };
}

}  // namespace korvel_py
