// The in-memory store under concurrent use, and its failure mode when a failure escapes while a
// lock is held.

#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace korvel_test {
namespace {

using korvel_core::SignedDuration;

constexpr const char* kPoisoned =
    "Backend error: Lock error: poisoned lock: another task failed inside";

const korvel_persistence::DefinitionHashFilter kContested{{"hash"}};

// Many threads save, record results, claim, scan and signal on one store at once; afterwards
// nothing is lost, torn or granted twice.
TEST_F(StoreTest, ConcurrentUseLosesNothingAndGrantsEachClaimOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  constexpr int kReady = 40;  // tasks that every thread competes for
  save(at_task("shared", "t0"));
  for (int i = 0; i < kReady; ++i) save(at_task("ready-" + std::to_string(i), "t1"));

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> winners;  // instance -> workers granted
  std::vector<std::string> failures;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string worker = "w" + std::to_string(t);
      auto fail = [&](std::string what) {
        std::lock_guard lock(mu);
        failures.push_back(worker + ": " + std::move(what));
      };
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string own = worker + "-" + std::to_string(i);
        WorkflowSnapshot snapshot = at_task(own, "t1");
        // Another definition than the contested instances': the scans below leave it alone, so
        // the pause request stored on it stays pending.
        snapshot.definition_hash = "own-hash";
        snapshot.mark_task_completed("t0", bytes(std::string(64, static_cast<char>('a' + t))));
        if (!run(store_->save_snapshot(snapshot))) fail("save " + own);
        auto loaded = run(store_->load_snapshot(own));
        if (!loaded || *loaded != snapshot) fail("load " + own);

        if (!run(store_->save_task_result("shared", own, bytes(own)))) fail("result " + own);
        if (!run(store_->send_event("shared", "go", bytes(own)))) fail("event " + own);
        if (!run(store_->store_signal(own, SignalKind::Pause, request(own)))) fail("signal " + own);

        auto offered = run(store_->find_available_tasks(worker, 1, kContested));
        if (!offered) fail("scan");
        for (const auto& task : offered.value_or(std::vector<korvel_core::AvailableTask>{})) {
          auto claim = run(
              store_->claim_task(task.instance_id, task.task_id, worker, SignedDuration{600, 0}));
          if (claim && *claim) {
            std::lock_guard lock(mu);
            winners[task.instance_id].push_back(worker);
          }
        }
        const std::string contested = "ready-" + std::to_string(i % kReady);
        auto claim = run(store_->claim_task(contested, "t1", worker, SignedDuration{600, 0}));
        if (claim && *claim) {
          std::lock_guard lock(mu);
          winners[contested].push_back(worker);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  for (const auto& [instance, granted] : winners) {
    EXPECT_EQ(granted.size(), 1u) << instance;  // each claim granted once, whoever asked first
  }
  for (int i = 0; i < kReady; ++i) EXPECT_EQ(winners.count("ready-" + std::to_string(i)), 1u);

  const WorkflowSnapshot shared = load("shared");
  std::set<std::string> consumed;
  while (auto event = run(store_->consume_event("shared", "go")).value()) {
    consumed.insert(std::string(event->view()));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string own = "w" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(shared.get_task_result_bytes(own), bytes(own));
      EXPECT_TRUE(consumed.contains(own)) << own;
      EXPECT_EQ(run(store_->get_signal(own, SignalKind::Pause)).value(), request(own));
    }
  }
  EXPECT_EQ(consumed.size(), static_cast<std::size_t>(kThreads * kRounds));
}

// A failure that escapes while a map's write lock is held leaves that map unusable for the life
// of the store; the other maps keep working. A failure under a read lock changes nothing.
TEST_F(StoreTest, FailureUnderAWriteLockPoisonsThatMapOnly) {
  save(at_task("wf", "t1"));
  ASSERT_TRUE(run(store_->claim_task("wf", "t1", "w1", SignedDuration{60, 0})).value());
  auto& maps = Peer::maps(*store_);

  Peer::fail_under_read_lock(maps.snapshots);
  EXPECT_TRUE(run(store_->load_snapshot("wf")).has_value());

  Peer::fail_under_write_lock(maps.snapshots);
  EXPECT_EQ(message_of(run(store_->load_snapshot("wf"))), kPoisoned);
  EXPECT_EQ(message_of(run(store_->save_snapshot(at_task("wf", "t1")))), kPoisoned);
  EXPECT_EQ(message_of(run(store_->store_signal("wf", SignalKind::Pause, request("p")))),
            kPoisoned);
  EXPECT_EQ(message_of(run(store_->unpause("wf"))), kPoisoned);
  EXPECT_EQ(message_of(run(store_->find_available_tasks("w1", 1, std::nullopt))), kPoisoned);

  // The other maps still answer; a check without a pending request never needs the snapshots.
  EXPECT_EQ(run(store_->check_and_pause("wf")), BackendResult<bool>(false));
  EXPECT_TRUE(run(store_->send_event("wf", "go", bytes("x"))).has_value());
  EXPECT_TRUE(run(store_->release_task_claim("wf", "t1", "w1")).has_value());

  Peer::fail_under_write_lock(maps.claims);
  EXPECT_EQ(message_of(run(store_->claim_task("wf", "t1", "w1", std::nullopt))), kPoisoned);
  EXPECT_EQ(message_of(run(store_->extend_task_claim("wf", "t1", "w1", {1, 0}))), kPoisoned);
}

}  // namespace
}  // namespace korvel_test
