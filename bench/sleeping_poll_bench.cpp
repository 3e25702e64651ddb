// What instances that wait cost a worker's poll, on both stores.
//
// For each scale (0, 10,000 and 100,000 by default; KORVEL_BENCH_SLEEPING="0,1000,5000" gives
// others) the store holds that many instances of each kind that waits: asleep at a delay an hour
// ahead, at a signal wait without its event (its timeout an hour ahead), and at a task whose retry
// lies an hour ahead. Measured beside them:
//  - one idle poll: a worker's poll (limit 1, filtered to the four served definitions) that finds
//    nothing: in each round the median over 31 samples of the mean of 20 polls;
//  - the ready rate: 200 ready instances (a one-task chain) served by one worker that serves all
//    four definitions, polling back to back, from its start to the last task's call, 200 fresh
//    instances in each round.
// Each figure is printed with its ratio to the empty store's in the same run. Goal: with 100,000
// of each kind, a ready rate of at least 0.8x, and an idle poll within 2x, of the empty store's.
// The stores of every scale are made first and measured in rounds, each scale in turn, so that
// whatever else the machine does falls on all of them alike. Informational: it never fails on
// speed.
//
// PostgreSQL: KORVEL_TEST_DATABASE_URL, or else a throwaway server that scripts/pg-server starts
// for the length of the run. The sleeping instances are one of each kind saved by the store (a
// delay and a signal wait as a run that starts parked saves them) and copied by SQL with their
// history and task rows, then vacuumed and analysed, as a database that has held them a while
// would be. One more store holds the largest scale freshly parked and never analysed (a fresh
// database, a bulk load, a restore: the server's upkeep is kept off its tables), where the
// planner has no statistics to choose by; its ready rate has the same goal.

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/core/snapshot.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/persistence/in_memory.hpp"
#include "korvel/postgres/backend.hpp"
#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/settings.hpp"
#include "korvel/runtime/worker.hpp"

namespace {

using korvel_core::Bytes;
using korvel_core::Duration;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::WorkflowSnapshot;
using korvel_persistence::Backend;
using Clock = std::chrono::steady_clock;

constexpr int kReady = 200;
constexpr int kIdleSamples = 31;
constexpr int kIdleBatch = 20;
constexpr int kRounds = 5;  // each scale measured in turn in each; the median over them
const char* const kKinds[] = {"delay", "signal", "retry"};

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on `io` (which nothing else runs meanwhile) until it has finished.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> op) {
  auto future = asio::co_spawn(io, as_optional(std::move(op)), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one();
  }
  return std::move(*future.get());
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sleeping poll: %s\n", what.c_str());
  std::exit(1);
}

std::vector<int> scales() {
  std::vector<int> out;
  const char* given = std::getenv("KORVEL_BENCH_SLEEPING");
  std::stringstream list(given != nullptr && *given != '\0' ? given : "0,10000,100000");
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoi(item));
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  return out;
}

// An instance of `kind` ("ready", or one of kKinds) as the store holds it.
WorkflowSnapshot instance(const std::string& id, const std::string& kind) {
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input(id, kind, Bytes("input"));
  const Instant ahead = korvel_core::now().plus(Duration{3600, 0});
  if (kind == "delay") {
    s.update_position(ExecutionPosition{
        ExecutionPosition::AtDelay{"d", korvel_core::now(), ahead, std::string("t")}});
    s.mark_task_completed("d", Bytes("input"));
  } else if (kind == "signal") {
    s.update_position(
        ExecutionPosition{ExecutionPosition::AtSignal{"s", "go", ahead, std::string("t")}});
  } else {
    s.update_position(ExecutionPosition{ExecutionPosition::AtTask{"t"}});
    if (kind == "retry") {
      s.record_retry("t", korvel_core::RetryPolicy{3, {3600, 0}, 1.0f, {}}, "failed", "w0");
    }
  }
  return s;
}

// Saves `parked` as what parks it does: a delay or a signal wait as a run that starts parked there
// (which marks the node's task row active), a retry as the save of the failed attempt.
void park(asio::io_context& io, const Backend& store, const WorkflowSnapshot& parked) {
  if (parked.definition_hash == "retry") {
    auto saved = drive(io, store.save_snapshot(parked));
    if (!saved) fail("save: " + saved.error().message());
  } else {
    auto saved = drive(io, store.save_run_start(parked));
    if (!saved) fail("save: " + saved.error().message());
  }
}

// One worker serving the four definitions (each a task "t", all that a ready instance runs).
korvel_runtime::ExternalWorkflows served_workflows() {
  auto task = std::make_shared<const korvel_core::WorkflowContinuation>(
      korvel_core::WorkflowContinuation::Task{"t", std::nullopt, std::nullopt, nullptr, nullptr});
  korvel_runtime::ExternalWorkflows workflows;
  for (const char* hash : {"ready", "delay", "signal", "retry"}) workflows[hash] = {task};
  return workflows;
}

std::atomic<int> calls{0};

asio::awaitable<korvel_runtime::TaskOutcome> count_call(std::string, Bytes) {
  calls.fetch_add(1);
  co_return Bytes("done");
}

struct Figures {
  int per_kind = 0;
  bool analysed = true;
  double idle_poll_us = 0;
  double ready_per_s = 0;
};

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The time of one idle poll of `store`, driven on `io`: the median over kIdleSamples of the mean
// of kIdleBatch polls one after another.
double idle_poll_us(asio::io_context& io, const Backend& store) {
  const korvel_persistence::TaskFilter filter(
      std::vector<std::string>{"ready", "delay", "signal", "retry"});
  auto one_poll = [&] {
    auto polled = drive(io, store.find_available_tasks("bench", 1, filter));
    if (!polled) fail("poll: " + polled.error().message());
    if (!polled->empty()) fail("an idle poll offered a task");
  };
  for (int i = 0; i < 3; ++i) one_poll();  // unmeasured: statements prepared, caches warm
  std::vector<double> means;
  for (int sample = 0; sample < kIdleSamples; ++sample) {
    const auto started = Clock::now();
    for (int i = 0; i < kIdleBatch; ++i) one_poll();
    const auto took = Clock::now() - started;
    means.push_back(std::chrono::duration<double, std::micro>(took).count() / kIdleBatch);
  }
  return median(std::move(means));
}

asio::awaitable<bool> loop_ended(korvel_runtime::WorkerHandle handle) {
  auto joined = co_await handle.join();
  co_return joined.has_value();
}

// Tasks called per second while one worker on `store` (on `io`, run on a thread of its own)
// serves the kReady ready instances.
double ready_rate(asio::io_context& io, std::shared_ptr<const Backend> store,
                  korvel_runtime::ClaimStoreOpener opener) {
  calls = 0;
  auto worker = korvel_runtime::PooledWorker::create(
      "bench", std::move(store), {Duration{300, 0}, Duration{0, 1000}, 1}, std::move(opener));
  if (!worker) fail("worker: " + worker.error());
  const auto started = Clock::now();
  auto handle = korvel_runtime::spawn_with_executor(
      io.get_executor(), std::move(*worker),
      std::make_shared<const korvel_runtime::TaskExecutorFn>(count_call), served_workflows());
  if (!handle) fail("worker: " + handle.error());
  io.restart();
  std::thread runner([&io] { io.run(); });
  while (calls.load() < kReady) {
    if (Clock::now() - started > std::chrono::minutes(10)) {
      fail("the ready instances were not served");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto took = Clock::now() - started;
  handle->shutdown();
  // The runtime may hold the store's upkeep: stopped once the loop has ended.
  asio::co_spawn(io, loop_ended(*handle), [&io](std::exception_ptr, bool) { io.stop(); });
  runner.join();
  return kReady / std::chrono::duration<double>(took).count();
}

// The ready instances of round `round`, saved in `store` on `io`.
void save_ready(asio::io_context& io, const Backend& store, int round) {
  std::vector<WorkflowSnapshot> ready;
  for (int i = 0; i < kReady; ++i) {
    ready.push_back(instance("ready-" + std::to_string(round) + "-" + std::to_string(i), "ready"));
  }
  for (const WorkflowSnapshot& snapshot : ready) {
    auto saved = drive(io, store.save_snapshot(snapshot));
    if (!saved) fail("save: " + saved.error().message());
  }
}

// One store at one scale: how to reach it, and what was measured of it so far.
struct Subject {
  int per_kind = 0;
  bool analysed = true;  // the server holds statistics of its tables
  std::shared_ptr<const Backend> store;  // on the measuring runtime
  // A store for a worker, on `io` (the worker's runtime), and the opener of its claim keeper's.
  std::function<std::pair<std::shared_ptr<const Backend>, korvel_runtime::ClaimStoreOpener>(
      asio::io_context& io)>
      worker_store;
  std::vector<double> idle_us;
  std::vector<double> rates;
};

// The rounds, each scale in turn within each, so that what else the machine does meanwhile falls
// on every scale alike; each figure is the median over the rounds.
std::vector<Figures> measure(asio::io_context& io, std::vector<Subject>& subjects) {
  for (int round = 0; round < kRounds; ++round) {
    for (Subject& subject : subjects) {
      subject.idle_us.push_back(idle_poll_us(io, *subject.store));
      save_ready(io, *subject.store, round);
      asio::io_context worker_io;
      auto [store, opener] = subject.worker_store(worker_io);
      subject.rates.push_back(ready_rate(worker_io, std::move(store), std::move(opener)));
    }
  }
  std::vector<Figures> figures;
  for (Subject& subject : subjects) {
    figures.push_back(
        {subject.per_kind, subject.analysed, median(subject.idle_us), median(subject.rates)});
  }
  return figures;
}

std::vector<Figures> in_memory(const std::vector<int>& scales) {
  asio::io_context io;
  std::vector<Subject> subjects;
  for (int per_kind : scales) {
    auto store = korvel_persistence::InMemoryBackend::create();
    for (const char* kind : kKinds) {
      for (int i = 0; i < per_kind; ++i) {
        park(io, *store, instance(std::string(kind) + "-" + std::to_string(i), kind));
      }
    }
    Subject subject;
    subject.per_kind = per_kind;
    subject.store = store;
    subject.worker_store = [store](asio::io_context&) {
      return std::make_pair(std::shared_ptr<const Backend>(store),
                            korvel_runtime::share_claim_store(store));
    };
    subjects.push_back(std::move(subject));
  }
  return measure(io, subjects);
}

std::string with_database(const std::string& url, const std::string& database) {
  const auto query = url.find('?');
  const std::string base = url.substr(0, query);
  const std::string rest = query == std::string::npos ? "" : url.substr(query);
  return base.substr(0, base.rfind('/') + 1) + database + rest;
}

void sql(asio::io_context& io, const std::string& url, const std::string& text) {
  auto settings = korvel_postgres::ConnectSettings::from_url(url);
  if (!settings) fail("url: " + settings.error().message());
  auto conn = drive(io, korvel_postgres::Connection::open(*settings));
  if (!conn) fail("connect: " + conn.error().message());
  auto done = drive(io, (*conn)->simple_query(text));
  if (!done) fail("sql: " + done.error().message());
}

asio::awaitable<korvel_persistence::BackendResult<std::shared_ptr<const Backend>>> open_sibling(
    korvel_postgres::PostgresBackend::SiblingSettings settings) {
  auto opened = co_await korvel_postgres::PostgresBackend::open_sibling(
      std::move(settings), korvel_postgres::PoolOptions{});
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<const Backend>(std::move(*opened));
}

std::shared_ptr<const Backend> connect(asio::io_context& io, const std::string& url) {
  auto store = drive(io, korvel_postgres::PostgresBackend::connect(url));
  if (!store) fail("connect: " + store.error().message());
  return *store;
}

// The sleeping instances of `per_kind` of each kind on the store at `url` (empty until now): one of
// each parked by `store`, then copied with its rows as they stand (the columns derived from its
// snapshot, its history and its task rows).
void park_copies(asio::io_context& io, const Backend& store, const std::string& url,
                 int per_kind) {
  for (const char* kind : kKinds) park(io, store, instance(std::string(kind) + "-0", kind));
  const std::string copies = std::to_string(per_kind - 1);
  auto copy = [&](const std::string& table, const std::string& columns) {
    sql(io, url,
        "INSERT INTO " + table + " (instance_id, " + columns +
            ") SELECT split_part(instance_id, '-', 1) || '-' || g, " + columns + " FROM " + table +
            ", generate_series(1, " + copies + ") AS g WHERE instance_id LIKE '%-0'");
  };
  copy("korvel_workflow_snapshots",
       "status, definition_hash, current_task_id, completed_task_count, data, position_kind, "
       "delay_wake_at, ready_at, awaited_signal, offered_task_id");
  copy("korvel_workflow_snapshot_history", "version, status, current_task_id, data");
  copy("korvel_workflow_tasks", "task_id, status, started_at");
}

std::vector<Figures> on_postgres(const std::string& server_url, const std::vector<int>& scales) {
  asio::io_context io;
  // Every scale analysed; the largest also freshly parked, never analysed.
  std::vector<std::pair<int, bool>> stores;
  for (int per_kind : scales) stores.emplace_back(per_kind, true);
  const int largest = std::ranges::max(scales);
  if (largest > 0) stores.emplace_back(largest, false);
  std::vector<Subject> subjects;
  std::vector<std::string> databases;
  for (const auto& [per_kind, analysed] : stores) {
    const std::string name =
        "korvel_bench_sleeping_" + std::to_string(per_kind) + (analysed ? "" : "_fresh");
    sql(io, server_url, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    sql(io, server_url, "CREATE DATABASE " + name);
    databases.push_back(name);
    const std::string url = with_database(server_url, name);
    std::shared_ptr<const Backend> store = connect(io, url);
    if (!analysed) {
      // The server's upkeep would analyse the tables some seconds after the load.
      sql(io, url,
          "DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables "
          "WHERE tablename LIKE 'korvel_%' LOOP "
          "EXECUTE format('ALTER TABLE %I SET (autovacuum_enabled = false)', t); END LOOP; END $$");
    }
    if (per_kind > 0) park_copies(io, *store, url, per_kind);
    // Vacuumed and analysed, as a database that has held its rows a while is, so that the
    // server's own upkeep does not run beside the measurements.
    if (analysed) sql(io, url, "VACUUM ANALYZE");
    Subject subject;
    subject.per_kind = per_kind;
    subject.analysed = analysed;
    subject.store = store;
    // The worker's store lives on the worker's runtime, as the Python layer's does.
    subject.worker_store = [url](asio::io_context& worker_io) {
      std::shared_ptr<const Backend> worker_store = connect(worker_io, url);
      const auto& postgres = static_cast<const korvel_postgres::PostgresBackend&>(*worker_store);
      korvel_runtime::ClaimStoreOpener opener = [settings = postgres.sibling_settings()] {
        return open_sibling(settings);
      };
      return std::make_pair(std::move(worker_store), std::move(opener));
    };
    subjects.push_back(std::move(subject));
  }
  std::vector<Figures> figures = measure(io, subjects);
  subjects.clear();  // the stores' pools closed before their databases go
  for (const std::string& name : databases) {
    sql(io, server_url, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
  return figures;
}

void report(const char* store, const std::vector<Figures>& all) {
  const Figures& empty = all.front();
  for (const Figures& figures : all) {
    const double rate = figures.ready_per_s / empty.ready_per_s;
    const double idle = figures.idle_poll_us / empty.idle_poll_us;
    const char* fresh = figures.analysed ? "" : ", not analysed";
    std::printf(
        "%s, %7d asleep of each kind%s: %8.0f ready/s (x%.2f), idle poll %8.1f us (x%.2f)\n",
        store, figures.per_kind, fresh, figures.ready_per_s, rate, figures.idle_poll_us, idle);
    if (figures.per_kind != 100'000) continue;
    if (figures.analysed) {
      std::printf("%s, 100,000 of each kind: ready rate x%.2f (goal: at least 0.80, %s), idle poll "
                  "x%.2f (goal: at most 2.00, %s)\n",
                  store, rate, rate >= 0.8 ? "met" : "not met", idle,
                  idle <= 2.0 ? "met" : "not met");
    } else {
      std::printf("%s, 100,000 of each kind freshly parked, not analysed: ready rate x%.2f (goal: "
                  "at least 0.80, %s)\n",
                  store, rate, rate >= 0.8 ? "met" : "not met");
    }
  }
}

}  // namespace

int main(int, char** argv) {
  const char* url = std::getenv("KORVEL_TEST_DATABASE_URL");
  const bool no_server = std::getenv("KORVEL_BENCH_NO_SERVER") != nullptr;
  if ((url == nullptr || *url == '\0') && !no_server) {
    // Again under a throwaway server; without one, the run prints that it skipped PostgreSQL.
    setenv("KORVEL_BENCH_NO_SERVER", "1", 1);
    const std::string script = KORVEL_SOURCE_DIR "/scripts/pg-server";
    std::vector<char*> args{const_cast<char*>(script.c_str()), const_cast<char*>("run"),
                            const_cast<char*>("--"), argv[0], nullptr};
    execv(script.c_str(), args.data());
  }

  const std::vector<int> per_kind = scales();
  const std::vector<Figures> memory = in_memory(per_kind);
  report("in memory", memory);
  std::fflush(stdout);
  if (url == nullptr || *url == '\0') {
    std::printf("PostgreSQL: skipped, no server could be started\n");
    return 0;
  }
  const std::vector<Figures> postgres = on_postgres(url, per_kind);
  report("PostgreSQL", postgres);
  return 0;
}
