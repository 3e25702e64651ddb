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

// What every attempt of one engine call shares. The registry reference is given back by the last
// holder, which is the engine call's own, under the lock.
struct Shared {
  Ref registry;
  std::shared_ptr<python::Interruption> interruption;
};
using SharedHolder = std::shared_ptr<const Shared>;

TaskOutcome run_attempt(const Shared& shared, const std::string& task_id,
                        const korvel_core::Bytes& input) {
  auto gil = python::GilAcquire::try_acquire();
  if (!gil) return std::unexpected(TaskFailure("Failed to acquire Python GIL"));
  bool missing = false;
  auto output = execute_python_task(task_id, input, shared.registry.get(), &missing);
  if (output) return std::move(*output);
  std::string text = task_failure_text(output.error(), /*with_traceback=*/false);
  if (python::Interruption::stops_program(output.error())) {
    shared.interruption->keep(std::move(output.error()));
    return std::unexpected(TaskFailure::interrupted(std::move(text)));
  }
  // A registry that lacks the task ran nothing: the walk leaves the instance at the task.
  if (missing) return std::unexpected(TaskFailure::not_registered(std::move(text)));
  return std::unexpected(TaskFailure(std::move(text)));
}

// A coroutine of its own (not a capturing lambda), with every argument by value, so the attempt
// owns what it needs however long the runtime keeps it.
korvel_runtime::TaskFuture python_task_attempt(SharedHolder shared, std::string task_id,
                                               korvel_core::Bytes input) {
  co_return run_attempt(*shared, task_id, input);
}

}  // namespace

korvel_runtime::TaskExecutorFn make_task_executor(
    Ref registry, std::shared_ptr<python::Interruption> interruption) {
  SharedHolder holder =
      std::make_shared<const Shared>(Shared{std::move(registry), std::move(interruption)});
  return [holder = std::move(holder)](std::string task_id, korvel_core::Bytes input) {
    return python_task_attempt(holder, std::move(task_id), std::move(input));
  };
}

}  // namespace korvel_py
