// The storage error's texts, and the in-memory store's compound operations: the contract's cases
// (compound_contract.hpp) in both forms, and the one-step forms racing each other.

#include <atomic>
#include <latch>
#include <thread>

#include "compound_contract.hpp"
#include "test_support.hpp"

namespace korvel_test {
namespace {

using korvel_core::SignedDuration;
using korvel_core::TaskClaim;

TEST(BackendErrorTest, MessageIsTheKindsTemplateAroundItsText) {
  const struct {
    BackendError error;
    const char* message;
  } cases[] = {
      {BackendError::not_found("wf-1"), "Snapshot not found: wf-1"},
      {BackendError::serialization("bad json"), "Serialization error: bad json"},
      {BackendError::backend("Time overflow"), "Backend error: Time overflow"},
      {BackendError::cannot_cancel("Completed"), "Cannot cancel workflow in state: Completed"},
      {BackendError::cannot_pause("Cancelled"), "Cannot pause workflow in state: Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// The in-memory store under the contract's compound cases, in both forms.
template <bool Provided>
class InMemoryFixture : public StoreTest {
 public:
  static constexpr bool kProvided = Provided;
  static constexpr const char* kName = Provided ? "Provided" : "OneStep";

 protected:
  std::shared_ptr<const Backend> backend() { return store_; }
  template <class T>
  T run(asio::awaitable<T> op) {
    return korvel_test::run(std::move(op));
  }
};

using InMemoryFixtures = ::testing::Types<InMemoryFixture<true>, InMemoryFixture<false>>;
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, CompoundContractTest, InMemoryFixtures, FixtureNames);

// The one-step forms test and change under one lock: when a pause and a cancel request are
// applied at the same moment from two threads, exactly one of them wins and the stored state is
// the winner's. (The provided form can let both report success, the later save overwriting the
// earlier.)
TEST_F(StoreTest, OneStepChecksRacingEachOtherApplyExactlyOneRequest) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "wf-" + std::to_string(round);
    save(at_task(id, "t1"));
    ASSERT_TRUE(run(store_->store_signal(id, SignalKind::Pause, request("p"))).has_value());
    ASSERT_TRUE(run(store_->store_signal(id, SignalKind::Cancel, request("c"))).has_value());

    std::latch start(2);
    bool paused = false;
    bool cancelled = false;
    std::thread pauser([&] {
      start.arrive_and_wait();
      paused = run(store_->check_and_pause(id)).value();
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      cancelled = run(store_->check_and_cancel(id, std::nullopt)).value();
    });
    pauser.join();
    canceller.join();

    ASSERT_NE(paused, cancelled) << id;
    const WorkflowSnapshot stored = load(id);
    EXPECT_EQ(std::holds_alternative<WorkflowSnapshotState::Paused>(stored.state.kind), paused);
    EXPECT_EQ(std::holds_alternative<WorkflowSnapshotState::Cancelled>(stored.state.kind),
              cancelled);
  }
}

// A store on the forwarding base passes every operation on, the compound ones to the held store's
// own one-step forms: none of them reads the instance back through the forwarding store, where a
// provided multi-step form would (and could save a stale copy over another writer's).
TEST_F(StoreTest, ForwardingStorePassesCompoundOperationsToTheHeldStoresOwnForms) {
  class CountingForwarder final : public korvel_persistence::ForwardingBackend {
   public:
    explicit CountingForwarder(std::shared_ptr<const Backend> held) : held_(std::move(held)) {}
    mutable int loads = 0;
    asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
        const std::string& id) const override {
      ++loads;
      return ForwardingBackend::load_snapshot(id);
    }

   private:
    const Backend& target() const override { return *held_; }
    std::shared_ptr<const Backend> held_;
  };
  const CountingForwarder forwarder(store_);
  const korvel_persistence::EventUse use{korvel_persistence::EventUse::SaveTaskResult{"t1"}};

  ASSERT_TRUE(run(forwarder.save_snapshot(at_task("wf", "t1"))).has_value());
  ASSERT_TRUE(run(forwarder.store_signal("wf", SignalKind::Pause, request("p"))).has_value());
  EXPECT_EQ(run(forwarder.check_and_pause("wf")), BackendResult<bool>(true));
  ASSERT_TRUE(run(forwarder.unpause("wf")).has_value());
  const korvel_persistence::WhereLeft at_t1 = where_left("t1", true);
  EXPECT_EQ(run(forwarder.save_snapshot(at_task("wf", "t1"), &at_t1)), BackendResult<bool>(true));
  ASSERT_TRUE(run(forwarder.send_event("wf", "go", bytes("e1"))).has_value());
  EXPECT_EQ(run(forwarder.take_event("wf", "go", use)),
            BackendResult<std::optional<Bytes>>(bytes("e1")));
  ASSERT_TRUE(run(forwarder.store_signal("wf", SignalKind::Cancel, request("c"))).has_value());
  EXPECT_EQ(run(forwarder.check_and_cancel("wf", "t2")), BackendResult<bool>(true));
  EXPECT_EQ(forwarder.loads, 0);

  // The claim operations reach the held store as well.
  auto claim = run(forwarder.claim_task("wf", "t2", "w1", std::nullopt));
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  EXPECT_TRUE(Peer::claim(*store_, "wf", "t2").has_value());
  EXPECT_TRUE(run(forwarder.release_task_claim("wf", "t2", "w1")).has_value());
  EXPECT_FALSE(Peer::claim(*store_, "wf", "t2").has_value());
  korvel_persistence::WalkClaim walk{"walk-a", std::nullopt, std::nullopt, "t2"};
  ASSERT_TRUE(run(forwarder.change_walk_claim("wf", walk)).has_value());
  EXPECT_TRUE(walk.taken && Peer::claim(*store_, "wf", "t2").has_value());

  const WorkflowSnapshot cancelled = load("wf");
  EXPECT_EQ(run(forwarder.load_snapshot("wf")), BackendResult<WorkflowSnapshot>(cancelled));
  EXPECT_EQ(forwarder.loads, 1);
  EXPECT_TRUE(std::holds_alternative<WorkflowSnapshotState::Cancelled>(cancelled.state.kind));
}

// A run's first save is passed on as every operation is, to the target's own save_run_start (the
// start it marks is the target's): a forwarder sees it through its save_run_start, never through
// its save_snapshot. The two compound saves run as the forwarder's own save and check, so they
// reach what it overrides.
TEST_F(StoreTest, ForwardingStoreSeesARunsFirstSaveThroughItsOwnSaveRunStart) {
  class Counting final : public korvel_persistence::ForwardingBackend {
   public:
    explicit Counting(std::shared_ptr<const Backend> held) : held_(std::move(held)) {}
    mutable int saves = 0;
    mutable int starts = 0;
    asio::awaitable<BackendResult<bool>> save_snapshot(
        const WorkflowSnapshot& snapshot, const korvel_persistence::WhereLeft* condition = nullptr,
        korvel_persistence::WalkClaim* claim = nullptr) const override {
      ++saves;
      return ForwardingBackend::save_snapshot(snapshot, condition, claim);
    }
    asio::awaitable<BackendResult<Instant>> save_run_start(
        const WorkflowSnapshot& snapshot,
        korvel_persistence::WalkClaim* claim = nullptr) const override {
      ++starts;
      return ForwardingBackend::save_run_start(snapshot, claim);
    }

   private:
    const Backend& target() const override { return *held_; }
    std::shared_ptr<const Backend> held_;
  };
  const auto target = std::make_shared<const Counting>(store_);
  const Counting forwarder(target);
  // {forwarder's saves, forwarder's starts, target's saves, target's starts}
  const auto counts = [&] {
    return std::vector<int>{forwarder.saves, forwarder.starts, target->saves, target->starts};
  };

  auto start = run(forwarder.save_run_start(at_task("wf", "t1")));
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_EQ(counts(), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(load("wf").start, std::optional<Instant>(*start));

  auto started = run(forwarder.save_run_start_and_check_requests(at_task("wf", "t1"), "t1"));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->check, korvel_persistence::RequestCheck(std::nullopt));
  EXPECT_EQ(counts(), (std::vector<int>{0, 2, 0, 2}));

  auto saved = run(forwarder.save_and_check_requests(at_task("wf", "t2"), "t2"));
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ(counts(), (std::vector<int>{1, 2, 1, 2}));
}

}  // namespace
}  // namespace korvel_test
