#pragma once

// Two resumes of one instance at once, on any store: each store's tests run the same case. Only
// public headers, so that the PostgreSQL tests can include it as well.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/workflow.hpp"
#include "korvel/persistence/backend.hpp"
#include "korvel/runtime/lifecycle.hpp"

namespace korvel_runtime::concurrent_resumes {

using korvel_core::Bytes;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::BackendResult;
using korvel_persistence::SignalStore;

// Forwards to a store so that walks on one runtime interleave step by step: every operation lets
// the runtime run other work before it starts, and each of the first two loads waits until both
// have been made (so both walks start from the same stored state).
class Interleaved final : public SignalStore {
 public:
  explicit Interleaved(std::shared_ptr<const SignalStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
      const std::string& id) const override {
    co_await yield();
    auto loaded = co_await inner_->load_snapshot(id);
    if (++loads_ <= 2) {
      while (loads_ < 2) co_await yield();
    }
    co_return loaded;
  }
  asio::awaitable<BackendResult<void>> save_snapshot(const WorkflowSnapshot& s) const override {
    co_await yield();
    co_return co_await inner_->save_snapshot(s);
  }
  asio::awaitable<BackendResult<bool>> save_snapshot_if(
      const WorkflowSnapshot& s, const korvel_persistence::StillAtTask& c) const override {
    co_await yield();
    co_return co_await inner_->save_snapshot_if(s, c);
  }
  asio::awaitable<BackendResult<void>> save_task_result(const std::string& id,
                                                        const std::string& task_id,
                                                        Bytes output) const override {
    co_await yield();
    co_return co_await inner_->save_task_result(id, task_id, std::move(output));
  }
  asio::awaitable<BackendResult<void>> store_signal(const std::string& id, SignalKind kind,
                                                    SignalRequest request) const override {
    co_await yield();
    co_return co_await inner_->store_signal(id, kind, std::move(request));
  }
  asio::awaitable<BackendResult<std::optional<SignalRequest>>> get_signal(
      const std::string& id, SignalKind kind) const override {
    co_await yield();
    co_return co_await inner_->get_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& id,
                                                    SignalKind kind) const override {
    co_await yield();
    co_return co_await inner_->clear_signal(id, kind);
  }
  asio::awaitable<BackendResult<void>> send_event(const std::string& id, const std::string& name,
                                                  Bytes payload) const override {
    co_await yield();
    co_return co_await inner_->send_event(id, name, std::move(payload));
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> consume_event(
      const std::string& id, const std::string& name) const override {
    co_await yield();
    co_return co_await inner_->consume_event(id, name);
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> take_event(
      const std::string& id, const std::string& name,
      const korvel_persistence::EventUse& use) const override {
    co_await yield();
    co_return co_await inner_->take_event(id, name, use);
  }
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& id, std::optional<std::string> at) const override {
    co_await yield();
    co_return co_await inner_->check_and_cancel(id, std::move(at));
  }
  asio::awaitable<BackendResult<bool>> check_and_pause(const std::string& id) const override {
    co_await yield();
    co_return co_await inner_->check_and_pause(id);
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> unpause(const std::string& id) const override {
    co_await yield();
    co_return co_await inner_->unpause(id);
  }

 private:
  static asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  std::shared_ptr<const SignalStore> inner_;
  mutable int loads_ = 0;
};

// What two resumes at once made of the instance.
struct Outcome {
  std::vector<std::string> statuses;  // of each resume: "completed", or what else it answered
  // The payloads recorded for the waits w1 and w2, as each call of the task "end" found them.
  std::vector<std::pair<std::string, std::string>> seen_by_end;
  std::string output;                   // the stored final output
  std::optional<std::string> leftover;  // an event still buffered afterwards
};

template <class T>
T run_on(asio::io_context& io, std::future<T>& future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> op) {
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  return run_on(io, future);
}

using Seen = std::vector<std::pair<std::string, std::string>>;

inline std::string result_text(const korvel_core::TaskResultMap& results, const char* id) {
  auto it = results.find(id);
  return it == results.end() ? "<none>" : std::string(it->second.output.view());
}

// The task "end": records what is stored for the two waits, and answers "end(<input>)".
inline TaskFuture end_task(std::shared_ptr<const SignalStore> store, std::shared_ptr<Seen> seen,
                           std::string id, Bytes input) {
  auto stored = co_await store->load_snapshot(id);
  if (stored) {
    if (const auto* in_progress =
            std::get_if<korvel_core::WorkflowSnapshotState::InProgress>(&stored->state.kind)) {
      seen->emplace_back(result_text(in_progress->completed_tasks, "w1"),
                         result_text(in_progress->completed_tasks, "w2"));
    }
  }
  co_return Bytes("end(" + std::string(input.view()) + ")");
}

inline std::string status_text(const RuntimeResult<RunOutcome>& result) {
  if (!result) return "error: " + result.error().message();
  using korvel_core::WorkflowStatus;
  if (std::holds_alternative<WorkflowStatus::Completed>(result->status.kind)) return "completed";
  if (std::holds_alternative<WorkflowStatus::AwaitingSignal>(result->status.kind)) {
    return "awaiting signal";
  }
  return "another status";
}

// The instance `id` of w1 -> w2 (two waits for "go") -> end, parked at w1 with the events "one"
// and "two" buffered, resumed twice at once on `io` through `store`. Each event must be taken
// once, by one wait each, and the instance complete.
inline Outcome resume_twice_at_once(asio::io_context& io,
                                    const std::shared_ptr<const SignalStore>& store,
                                    const std::string& id) {
  using WC = korvel_core::WorkflowContinuation;
  auto end = std::make_unique<WC>(WC::Task{"end", std::nullopt, std::nullopt, nullptr, nullptr});
  auto w2 = std::make_unique<WC>(WC::AwaitSignal{"w2", "go", std::nullopt, std::move(end)});
  const std::shared_ptr<const WC> root =
      std::make_shared<const WC>(WC::AwaitSignal{"w1", "go", std::nullopt, std::move(w2)});
  auto seen = std::make_shared<Seen>();
  auto executor = std::make_shared<const TaskExecutorFn>(
      [store, seen, id](std::string, Bytes input) { return end_task(store, seen, id, input); });

  Outcome outcome;
  auto parked = run_on(io, run_block(id, "hash", "w1", Bytes("in"), root, executor, store));
  outcome.statuses.push_back("run: " + status_text(parked));
  for (const char* payload : {"one", "two"}) {
    if (!run_on(io, store->send_event(id, "go", Bytes(payload)))) return outcome;
  }

  auto interleaved = std::make_shared<const Interleaved>(store);
  std::vector<std::future<RuntimeResult<RunOutcome>>> resumes;
  for (int i = 0; i < 2; ++i) {
    resumes.push_back(asio::co_spawn(io, resume_block(id, "hash", root, executor, interleaved),
                                     asio::use_future));
  }
  for (auto& resume : resumes) outcome.statuses.push_back(status_text(run_on(io, resume)));
  outcome.seen_by_end = *seen;
  auto stored = run_on(io, store->load_snapshot(id));
  if (stored) {
    if (const auto* done =
            std::get_if<korvel_core::WorkflowSnapshotState::Completed>(&stored->state.kind)) {
      outcome.output = std::string(done->final_output.view());
    }
  }
  auto left = run_on(io, store->consume_event(id, "go"));
  if (left && *left) outcome.leftover = std::string((*left)->view());
  return outcome;
}

// Both resumes completed the instance, "one" recorded for w1 and "two" for w2 in every state the
// task after them saw, nothing left buffered.
inline void expect_each_event_taken_once(const Outcome& outcome) {
  EXPECT_EQ(outcome.statuses,
            (std::vector<std::string>{"run: awaiting signal", "completed", "completed"}));
  EXPECT_FALSE(outcome.seen_by_end.empty());
  for (const auto& [w1, w2] : outcome.seen_by_end) {
    EXPECT_EQ(w1, "one");
    EXPECT_EQ(w2, "two");
  }
  EXPECT_EQ(outcome.output, "end(two)");
  EXPECT_EQ(outcome.leftover, std::nullopt);
}

}  // namespace korvel_runtime::concurrent_resumes
