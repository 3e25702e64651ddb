// Encoding and decoding of a large snapshot: 1,000 completed task results of 1 KiB each, the
// size at which a long workflow writes its snapshot after every step. Throughput is reported as
// bytes of task output per second (the JSON text is about four times larger).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "korvel/core/snapshot.hpp"

namespace {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;

constexpr int kTasks = 1'000;
constexpr std::size_t kOutputSize = 1'024;
constexpr std::int64_t kPayloadBytes = kTasks * static_cast<std::int64_t>(kOutputSize);

WorkflowSnapshot large_snapshot() {
  // Pseudo-random bytes over the whole range 0..255, the same on every run.
  std::uint32_t seed = 12345;
  auto next_byte = [&seed] {
    seed = seed * 1'664'525u + 1'013'904'223u;
    return static_cast<char>(seed >> 24);
  };
  korvel_core::TaskResultMap results;
  for (int t = 0; t < kTasks; ++t) {
    std::string output(kOutputSize, '\0');
    for (char& c : output) c = next_byte();
    const std::string id = "task-" + std::to_string(t);
    results.insert_or_assign(id, korvel_core::TaskResult{id, Bytes(std::move(output))});
  }
  WorkflowSnapshot s;
  s.instance_id = "bench-instance";
  s.definition_hash = std::string(64, 'a');
  s.state.kind = korvel_core::WorkflowSnapshotState::InProgress{
      {korvel_core::ExecutionPosition::AtTask{"task-1000"}}, std::move(results), "task-999"};
  s.created_at = 1'767'225'600;
  s.updated_at = 1'767'225'700;
  s.initial_input = Bytes::copy_of("{\"order\": 42}");
  return s;
}

void BM_SnapshotEncode(benchmark::State& state) {
  const WorkflowSnapshot snapshot = large_snapshot();
  std::size_t text_size = 0;
  for (auto _ : state) {
    auto json = snapshot.to_json();
    if (!json) {
      state.SkipWithError(json.error().message.c_str());
      break;
    }
    text_size = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetBytesProcessed(state.iterations() * kPayloadBytes);
  state.counters["json_bytes"] = static_cast<double>(text_size);
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond);

void BM_SnapshotDecode(benchmark::State& state) {
  const auto json = large_snapshot().to_json();
  if (!json) {
    state.SkipWithError(json.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto snapshot = WorkflowSnapshot::from_json(*json);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(snapshot->instance_id.data());
  }
  state.SetBytesProcessed(state.iterations() * kPayloadBytes);
  state.counters["json_bytes"] = static_cast<double>(json->size());
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond);

}  // namespace
