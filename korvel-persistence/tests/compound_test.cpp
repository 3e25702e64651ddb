// The storage error's texts, and the compound operations check_and_pause, check_and_cancel and
// unpause in both forms: the provided multi-step form (reached through a forwarding store, as the
// storage selector uses it) and the in-memory store's one-step form.

#include <atomic>
#include <latch>
#include <thread>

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

// Forwards every required operation to an in-memory store and keeps the provided compound forms,
// as the storage selector does. Counts snapshot loads so tests can see what a form reads.
class ForwardingStore final : public Backend {
 public:
  explicit ForwardingStore(std::shared_ptr<const Backend> inner) : inner_(std::move(inner)) {}
  mutable std::atomic<int> loads{0};

  asio::awaitable<BackendResult<void>> save_snapshot(const WorkflowSnapshot& s) const override {
    co_return co_await inner_->save_snapshot(s);
  }
  asio::awaitable<BackendResult<void>> save_task_result(const std::string& i, const std::string& t,
                                                        Bytes o) const override {
    co_return co_await inner_->save_task_result(i, t, std::move(o));
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
      const std::string& i) const override {
    ++loads;
    co_return co_await inner_->load_snapshot(i);
  }
  asio::awaitable<BackendResult<void>> store_signal(const std::string& i, SignalKind k,
                                                    SignalRequest r) const override {
    co_return co_await inner_->store_signal(i, k, std::move(r));
  }
  asio::awaitable<BackendResult<std::optional<SignalRequest>>> get_signal(
      const std::string& i, SignalKind k) const override {
    co_return co_await inner_->get_signal(i, k);
  }
  asio::awaitable<BackendResult<void>> clear_signal(const std::string& i,
                                                    SignalKind k) const override {
    co_return co_await inner_->clear_signal(i, k);
  }
  asio::awaitable<BackendResult<void>> send_event(const std::string& i, const std::string& n,
                                                  Bytes p) const override {
    co_return co_await inner_->send_event(i, n, std::move(p));
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> consume_event(
      const std::string& i, const std::string& n) const override {
    co_return co_await inner_->consume_event(i, n);
  }
  asio::awaitable<BackendResult<std::optional<TaskClaim>>> claim_task(
      const std::string& i, const std::string& t, const std::string& w,
      std::optional<SignedDuration> ttl) const override {
    co_return co_await inner_->claim_task(i, t, w, ttl);
  }
  asio::awaitable<BackendResult<void>> release_task_claim(const std::string& i,
                                                          const std::string& t,
                                                          const std::string& w) const override {
    co_return co_await inner_->release_task_claim(i, t, w);
  }
  asio::awaitable<BackendResult<void>> extend_task_claim(const std::string& i, const std::string& t,
                                                         const std::string& w,
                                                         SignedDuration a) const override {
    co_return co_await inner_->extend_task_claim(i, t, w, a);
  }
  asio::awaitable<BackendResult<std::vector<korvel_core::AvailableTask>>> find_available_tasks(
      const std::string& w, std::size_t limit,
      const korvel_persistence::DefinitionHashFilter& hashes) const override {
    co_return co_await inner_->find_available_tasks(w, limit, hashes);
  }

 private:
  std::shared_ptr<const Backend> inner_;
};

// Every case runs against the provided form (param true) and the one-step form (false); both
// must give the same answers.
class CompoundTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<ForwardingStore> forwarding_ = std::make_shared<ForwardingStore>(store_);
  const Backend& subject() const {
    return GetParam() ? static_cast<const Backend&>(*forwarding_) : *store_;
  }
  void store_request(const std::string& id, SignalKind kind, std::string reason) const {
    ASSERT_TRUE(run(store_->store_signal(id, kind, request(std::move(reason)))).has_value());
  }
  bool pending(const std::string& id, SignalKind kind) const {
    return run(store_->get_signal(id, kind)).value().has_value();
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, CompoundTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Provided" : "OneStep"; });

TEST_P(CompoundTest, WithoutPendingRequestChecksAnswerFalseWithoutLoading) {
  EXPECT_EQ(run(subject().check_and_pause("never-stored")), BackendResult<bool>(false));
  EXPECT_EQ(run(subject().check_and_cancel("never-stored", "t1")), BackendResult<bool>(false));
  EXPECT_EQ(forwarding_->loads.load(), 0);
}

TEST_P(CompoundTest, PauseAppliesTheRequestOnceAndKeepsThePosition) {
  save(at_task("wf", "t2"));
  store_request("wf", SignalKind::Pause, "maintenance");

  EXPECT_EQ(run(subject().check_and_pause("wf")), BackendResult<bool>(true));
  const WorkflowSnapshot paused = load("wf");
  const auto* state = std::get_if<WorkflowSnapshotState::Paused>(&paused.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, "maintenance");
  EXPECT_EQ(state->paused_by, "ops");
  EXPECT_EQ(state->position, ExecutionPosition{ExecutionPosition::AtTask{"t2"}});
  EXPECT_FALSE(pending("wf", SignalKind::Pause));
  EXPECT_EQ(run(subject().check_and_pause("wf")), BackendResult<bool>(false));
}

TEST_P(CompoundTest, RequestOnAnInstanceNotInProgressStaysPending) {
  save(at_task("wf", "t1"));
  store_request("wf", SignalKind::Pause, "later");
  save(in_state("wf", "Completed"));

  EXPECT_EQ(run(subject().check_and_pause("wf")), BackendResult<bool>(false));
  EXPECT_TRUE(pending("wf", SignalKind::Pause));
  EXPECT_TRUE(std::holds_alternative<WorkflowSnapshotState::Completed>(load("wf").state.kind));
}

TEST_P(CompoundTest, CancelStoredWhilePausedAppliesAfterUnpause) {
  save(in_state("wf", "Paused"));
  store_request("wf", SignalKind::Cancel, "abort");
  EXPECT_EQ(run(subject().check_and_cancel("wf", "t1")), BackendResult<bool>(false));

  auto unpaused = run(subject().unpause("wf"));
  ASSERT_TRUE(unpaused.has_value()) << unpaused.error().message();
  EXPECT_TRUE(std::holds_alternative<WorkflowSnapshotState::InProgress>(unpaused->state.kind));
  EXPECT_EQ(load("wf"), *unpaused);
  EXPECT_TRUE(pending("wf", SignalKind::Cancel));  // unpause leaves requests alone

  EXPECT_EQ(run(subject().check_and_cancel("wf", "t1")), BackendResult<bool>(true));
  const WorkflowSnapshot cancelled = load("wf");
  const auto* state = std::get_if<WorkflowSnapshotState::Cancelled>(&cancelled.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, "abort");
  EXPECT_EQ(state->cancelled_by, "ops");
  EXPECT_EQ(state->interrupted_at_task, "t1");
  EXPECT_FALSE(pending("wf", SignalKind::Cancel));
  EXPECT_EQ(run(subject().check_and_cancel("wf", "t1")), BackendResult<bool>(false));
}

TEST_P(CompoundTest, UnpauseRefusals) {
  save(in_state("running", "InProgress"));
  save(in_state("cancelled", "Cancelled"));
  EXPECT_EQ(message_of(run(subject().unpause("running"))),
            "Cannot pause workflow in state: Workflow is not paused (current state: "
            "\"InProgress\")");
  EXPECT_EQ(message_of(run(subject().unpause("cancelled"))),
            "Cannot pause workflow in state: Workflow is not paused (current state: "
            "\"Cancelled\")");
  EXPECT_EQ(message_of(run(subject().unpause("ghost"))), "Snapshot not found: ghost");
}

// A conditional save writes only over the instance as the saver left it: in progress at the task
// it names, of the same definition, and (unless allowed) without that task's result.
TEST_P(CompoundTest, ConditionalSaveWritesOnlyWhileTheInstanceStandsAtTheTask) {
  WorkflowSnapshot finished = at_task("wf", "t1");
  finished.mark_task_completed("t1", bytes("out"));
  WorkflowSnapshot elsewhere = at_task("wf", "t1");
  elsewhere.definition_hash = "other";
  const struct {
    const char* name;
    WorkflowSnapshot stored;
    korvel_persistence::StillAtTask condition;
    bool saved;
  } cases[] = {
      {"at the task", at_task("wf", "t1"), {"t1", true}, true},
      {"moved on", at_task("wf", "t2"), {"t1", true}, false},
      {"task finished", finished, {"t1", true}, false},
      {"task finished, result allowed", finished, {"t1", false}, true},
      {"another definition", elsewhere, {"t1", true}, false},
      {"cancelled", in_state("wf", "Cancelled"), {"t1", true}, false},
      {"paused", in_state("wf", "Paused"), {"t1", false}, false},
  };
  WorkflowSnapshot outcome = at_task("wf", "t2");
  outcome.mark_task_completed("t1", bytes("new"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.stored);
    EXPECT_EQ(run(subject().save_snapshot_if(outcome, c.condition)), BackendResult<bool>(c.saved));
    EXPECT_EQ(load("wf"), c.saved ? outcome : c.stored);
  }
  EXPECT_EQ(message_of(run(subject().save_snapshot_if(at_task("ghost", "t1"), {"t1", true}))),
            "Snapshot not found: ghost");
}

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

}  // namespace
}  // namespace korvel_test
