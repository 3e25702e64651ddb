#include "korvel/runtime/in_process.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "execution/fork/join.hpp"
#include "korvel/core/catch_all.hpp"
#include "korvel/core/waiting.hpp"

namespace korvel_runtime {

namespace {

using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::RetryPolicy;
using korvel_core::WorkflowContinuation;
using korvel_core::WorkflowError;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
constexpr Duration kLargestDuration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};

// The duration nearest to `s` seconds in whole nanoseconds (ties to even), computed exactly from
// the float's bits. `s` must be finite, positive and below 2^64.
Duration positive_float_seconds_to_duration(float s) {
  int exponent = 0;
  const float mantissa = std::frexp(s, &exponent);  // s = mantissa * 2^exponent, 0.5 <= m < 1
  const auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 24));  // exact
  const int shift = exponent - 24;                           // s = significand * 2^shift
  if (shift >= 0) return Duration{significand << shift, 0};  // whole seconds, below 2^64

  // nanoseconds = significand * 1e9 / 2^-shift; the numerator is below 2^54.
  const unsigned right = static_cast<unsigned>(-shift);
  const std::uint64_t numerator = significand * kNanosPerSec;
  if (right > 60) return Duration{};  // below half a nanosecond
  std::uint64_t quotient = numerator >> right;
  const std::uint64_t remainder = numerator & ((std::uint64_t{1} << right) - 1);
  const std::uint64_t half = std::uint64_t{1} << (right - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  return Duration{quotient / kNanosPerSec, static_cast<std::uint32_t>(quotient % kNanosPerSec)};
}

Duration float_seconds_to_duration(float s) {
  // A negative or NaN product only comes from a negative or NaN multiplier; waiting zero keeps
  // every retry wait finite.
  if (std::isnan(s) || s <= 0.0f) return Duration{};
  if (s >= 18446744073709551616.0f) return kLargestDuration;  // 2^64 seconds, infinity included
  return positive_float_seconds_to_duration(s);
}

// `d` less `nanos` nanoseconds; zero when that is more than `d`.
Duration less_time(Duration d, std::uint64_t nanos) {
  const std::uint64_t secs = nanos / kNanosPerSec;
  const auto rest = static_cast<std::uint32_t>(nanos % kNanosPerSec);
  if (d.secs < secs || (d.secs == secs && d.nanos <= rest)) return Duration{};
  if (d.nanos >= rest) return Duration{d.secs - secs, d.nanos - rest};
  return Duration{d.secs - secs - 1, static_cast<std::uint32_t>(d.nanos + kNanosPerSec - rest)};
}

// One attempt; an exception escaping the task fails it with the exception's own text.
std::expected<Bytes, TaskFailure> call_task(const SyncTaskFn& task, std::string_view task_id,
                                            const Bytes& input) {
  return korvel_core::catch_all(
      [&] { return task(task_id, input); },
      [](const std::exception_ptr& e) -> std::expected<Bytes, TaskFailure> {
        return std::unexpected(
            TaskFailure(exception_text(e).value_or("task attempt ended by an unknown exception")));
      });
}

// The end of a walk whose sleep was given up.
RuntimeError sleep_interrupted() {
  return RuntimeError::task(TaskFailure::interrupted("the walk's sleep was interrupted"));
}

// Attempts of one task node until one succeeds or the policy has no retry left.
std::expected<Bytes, RuntimeError> run_task_with_retries(const WorkflowContinuation::Task& node,
                                                         const Bytes& input, const SyncTaskFn& task,
                                                         const Sleeper& sleep) {
  const RetryPolicy policy = node.retry_policy.value_or(default_in_process_retry_policy());
  std::uint32_t retries = 0;
  std::optional<Duration> previous_delay;
  for (;;) {
    auto outcome = call_task(task, node.id, input);
    if (outcome) return std::move(*outcome);
    if (retries >= policy.max_retries || outcome.error().interrupted()) {
      return std::unexpected(RuntimeError::task(outcome.error()));
    }
    const Duration delay = next_in_process_retry_delay(policy, previous_delay);
    if (delay != Duration{} && !sleep(delay)) return std::unexpected(sleep_interrupted());
    ++retries;
    previous_delay = delay;
  }
}

// Asks for the cache lines of the node that comes next, so that they arrive while the current
// task runs: a long chain's nodes have left the cache by the time the walk reaches them, and a
// task is far longer than the wait for memory.
void prefetch_node(const WorkflowContinuation* node) {
  if (node == nullptr) return;
  constexpr std::uintptr_t kLine = 64;
  const auto begin = reinterpret_cast<std::uintptr_t>(node) & ~(kLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(node) + sizeof(WorkflowContinuation);
  for (std::uintptr_t line = begin; line < end; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// A fork whose branches are running: the walk comes back to it each time a branch chain ends.
struct ForkFrame {
  const WorkflowContinuation::Fork* fork;
  std::size_t branch;  // index of the branch that runs now
  Bytes input;         // the fork's input, handed to every branch
  NamedBranchResults results;
};

}  // namespace

bool sleep_for_duration(Duration duration) {
  using Clock = std::chrono::steady_clock;
  if (korvel_core::current_wait_handler() == nullptr) {
    // sleep_for resumes after a signal with the time that is left; taking the sleep in pieces
    // of at most a day keeps every piece representable whatever the duration.
    constexpr std::uint64_t kPieceSecs = 24 * 60 * 60;
    std::uint64_t secs = duration.secs;
    while (secs > kPieceSecs) {
      std::this_thread::sleep_for(std::chrono::seconds(kPieceSecs));
      secs -= kPieceSecs;
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs) +
                                std::chrono::nanoseconds(duration.nanos));
    return true;
  }
  return sleep_in_stretches(duration, [](std::chrono::nanoseconds piece) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(piece);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  });
}

bool sleep_in_stretches(Duration duration, const StretchSleeper& sleep_stretch) {
  // Short stretches, each measured, so that the time asleep adds up to the duration however
  // often the handler is asked in between.
  constexpr std::chrono::nanoseconds stretch = korvel_core::kInterruptCheckInterval;
  Duration left = duration;
  while (left != Duration{}) {
    const bool last = left.secs == 0 && std::chrono::nanoseconds(left.nanos) <= stretch;
    const auto piece = last ? std::chrono::nanoseconds(left.nanos) : stretch;
    std::chrono::nanoseconds slept{};
    korvel_core::wait_for_others([&] { slept = sleep_stretch(piece); });
    left = less_time(left, static_cast<std::uint64_t>(std::max<std::int64_t>(slept.count(), 0)));
    if (left != Duration{} && korvel_core::wait_interrupted()) return false;
  }
  return true;
}

RetryPolicy default_in_process_retry_policy() {
  return RetryPolicy{0, Duration{1, 0}, 2.0f, Duration{60, 0}};
}

Duration next_in_process_retry_delay(const RetryPolicy& policy, std::optional<Duration> previous) {
  if (!previous) return policy.initial_delay;
  if (policy.max_delay && *previous >= *policy.max_delay) return *policy.max_delay;
  const float previous_secs =
      static_cast<float>(previous->secs) + static_cast<float>(previous->nanos) / 1'000'000'000.0f;
  const Duration next = float_seconds_to_duration(previous_secs * policy.backoff_multiplier);
  return policy.max_delay ? std::min(next, *policy.max_delay) : next;
}

std::expected<Bytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& root,
                                                             Bytes input, const SyncTaskFn& task,
                                                             const Sleeper& sleep) {
  std::vector<ForkFrame> forks;
  const WorkflowContinuation* node = &root;
  Bytes current = std::move(input);
  for (;;) {
    // Walk one chain to its end; `current` is then the chain's output.
    while (node != nullptr) {
      if (const auto* t = std::get_if<WorkflowContinuation::Task>(&node->node)) {
        prefetch_node(t->next.get());
        auto output = run_task_with_retries(*t, current, task, sleep);
        if (!output) return std::unexpected(std::move(output.error()));
        current = std::move(*output);
        node = t->next.get();
      } else if (const auto* d = std::get_if<WorkflowContinuation::Delay>(&node->node)) {
        if (d->duration != Duration{} && !sleep(d->duration)) {
          return std::unexpected(sleep_interrupted());
        }
        node = d->next.get();
      } else if (const auto* s = std::get_if<WorkflowContinuation::AwaitSignal>(&node->node)) {
        return std::unexpected(WorkflowError{WorkflowError::ResumeError{
            "AwaitSignal '" + s->id + "' not supported in sync executor"}});
      } else {
        const auto& f = std::get<WorkflowContinuation::Fork>(node->node);
        if (f.branches.empty()) {
          auto resolution = resolve_join(f.join.get(), {});
          if (!resolution) return std::unexpected(std::move(resolution.error()));
          node = resolution->next;
          current = std::move(resolution->input);
        } else {
          forks.push_back(ForkFrame{&f, 0, current, {}});
          node = f.branches.front().get();
        }
      }
    }

    if (forks.empty()) return current;
    ForkFrame& frame = forks.back();
    frame.results.push_back({frame.fork->branches[frame.branch]->id(), std::move(current)});
    if (++frame.branch < frame.fork->branches.size()) {
      node = frame.fork->branches[frame.branch].get();
      current = frame.input;
      continue;
    }
    auto resolution = resolve_join(frame.fork->join.get(), frame.results);
    forks.pop_back();
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    node = resolution->next;  // without a join the fork's value ends the enclosing chain
    current = std::move(resolution->input);
  }
}

std::expected<Bytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& root,
                                                             Bytes input, const SyncTaskFn& task) {
  return execute_continuation_sync(root, std::move(input), task, Sleeper(sleep_for_duration));
}

}  // namespace korvel_runtime
