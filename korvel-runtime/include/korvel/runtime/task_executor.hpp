#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "korvel/core/bytes.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

// The outcome of one task attempt: the task's output, or its failure.
using TaskOutcome = std::expected<korvel_core::Bytes, TaskFailure>;

// One attempt of a task, as an operation that has not started yet. It owns everything it needs
// (it never refers to the arguments of the call that made it), so it may be stored, spawned or
// raced against a timer and outlive that call. It may complete within its first step (the Python
// executors run the whole task while holding the interpreter lock and never suspend) or suspend
// any number of times; the runtime assumes neither. The runtime may abandon it unfinished: a
// suspended attempt then receives Asio's terminal cancellation at its current wait, and its result,
// if it still produces one, is discarded.
using TaskFuture = asio::awaitable<TaskOutcome>;

// The runtime's only view of a task: called with the task id and the attempt's input, it returns
// the attempt. Both arguments are passed by value so that a coroutine implementation keeps its
// own copies (a reference parameter would dangle once the attempt is raced or spawned). One call
// is one attempt; the runtime calls again for each retry. A task id that the executor cannot
// resolve is an ordinary failure of the attempt. Implementations must be callable from several
// threads at once.
using TaskExecutorFn = std::function<TaskFuture(std::string task_id, korvel_core::Bytes input)>;

// Executors are shared by reference count between the engine or worker that built one and every
// walk in progress.
using SharedTaskExecutor = std::shared_ptr<const TaskExecutorFn>;

}  // namespace korvel_runtime
