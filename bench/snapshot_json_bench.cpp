// Encoding and decoding of a large snapshot: 1,000 completed task results of 1 KiB each, the
// size at which a long workflow writes its snapshot after every step (about 3.7 MB of JSON text).
// Throughput is bytes of JSON text per second of CPU time; after each result the figure is
// printed in MB/s beside its goal.
//
// Times on a shared machine vary from run to run; instruction counts do not. For those, run one
// iteration under callgrind, collecting only inside the operation ("Collected" is then the count
// of one encode; `from_json*` and `--benchmark_filter=Decode` give the other direction):
//   valgrind --tool=callgrind --toggle-collect='korvel_core::WorkflowSnapshot::to_json*'
//     build/bench/korvel_bench_snapshot_json --benchmark_filter=Encode --benchmark_min_time=0

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/snapshot.hpp"

namespace {

using korvel_core::Bytes;
using korvel_core::WorkflowSnapshot;

constexpr int kTasks = 1'000;
constexpr std::size_t kOutputSize = 1'024;

// Throughput goals in MB/s (10^6 bytes) of JSON text.
struct Goal {
  std::string_view benchmark;
  double mb_per_s;
};
constexpr Goal kGoals[] = {{"BM_SnapshotEncode", 1'000}, {"BM_SnapshotDecode", 500}};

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
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text_size));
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
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json->size()));
  state.counters["json_bytes"] = static_cast<double>(json->size());
}
BENCHMARK(BM_SnapshotDecode)->Unit(benchmark::kMillisecond);

// The console table, then under each result its throughput in MB/s and its ratio to the goal.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The spread of repetitions (stddev, cv) has no throughput to compare.
      const bool spread = run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
                          run.aggregate_name != "median";
      if (run.error_occurred || spread) continue;
      const auto goal = std::find_if(std::begin(kGoals), std::end(kGoals), [&](const Goal& g) {
        return g.benchmark == run.run_name.function_name;
      });
      const auto rate = run.counters.find("bytes_per_second");
      if (goal == std::end(kGoals) || rate == run.counters.end()) continue;
      const double mb_per_s = rate->second.value / 1e6;
      GetOutputStream() << "  " << run.benchmark_name() << ": " << std::fixed
                        << std::setprecision(0) << mb_per_s
                        << " MB/s of JSON text = " << std::setprecision(2)
                        << mb_per_s / goal->mb_per_s << " x the goal of " << std::setprecision(0)
                        << goal->mb_per_s << " MB/s\n";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
