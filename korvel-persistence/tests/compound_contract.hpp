#pragma once

// The compound operations check_and_pause, check_and_cancel, check_requests,
// save_and_check_requests and unpause, the conditional saves and the take of an
// event with its use, as every store must answer them, in both forms: the store's own (one-step)
// form, and the provided multi-step form run over a forwarding store. Also the mark of an
// instance left as it stood, which every store keeps beside the instance for its polls.
//
// A store's tests instantiate the suite with fixtures that derive from ::testing::Test and
// provide:
//   static constexpr bool kProvided;  // test the provided form (else the store's own)
//   static constexpr const char* kName;
//   std::shared_ptr<const Backend> backend();   // the store under test, after SetUp
//   template <class T> T run(asio::awaitable<T> op);  // drives one operation to its end
// For example:
//   INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, CompoundContractTest, Fixtures, FixtureNames);

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/persistence/forwarding.hpp"
#include "store_test_values.hpp"

namespace korvel_test {

using korvel_core::SignedDuration;
using korvel_core::TaskClaim;

// Passes every operation on to the store under test, except the compound ones, which it answers
// with the provided multi-step forms over itself. Counts snapshot loads so tests can see what a
// form reads.
class ForwardingStore final : public korvel_persistence::ForwardingBackend {
 public:
  explicit ForwardingStore(std::shared_ptr<const Backend> inner) : inner_(std::move(inner)) {}
  mutable std::atomic<int> loads{0};

  asio::awaitable<BackendResult<WorkflowSnapshot>> load_snapshot(
      const std::string& i) const override {
    ++loads;
    return ForwardingBackend::load_snapshot(i);
  }
  asio::awaitable<BackendResult<bool>> save_snapshot(
      const WorkflowSnapshot& s, const korvel_persistence::WhereLeft* c = nullptr,
      korvel_persistence::WalkClaim* claim = nullptr) const override {
    if (c != nullptr) return provided_save_snapshot(*this, s, *c);
    return ForwardingBackend::save_snapshot(s, nullptr, claim);
  }
  asio::awaitable<BackendResult<bool>> save_task_result(
      const std::string& i, const std::string& t, Bytes output,
      const korvel_persistence::WhereLeft* c = nullptr) const override {
    if (c != nullptr) return provided_save_task_result(*this, i, t, std::move(output), *c);
    return ForwardingBackend::save_task_result(i, t, std::move(output));
  }
  asio::awaitable<BackendResult<std::optional<Bytes>>> take_event(
      const std::string& i, const std::string& n,
      const korvel_persistence::EventUse& use) const override {
    return provided_take_event(*this, i, n, use);
  }
  asio::awaitable<BackendResult<bool>> check_and_cancel(
      const std::string& i, std::optional<std::string> at) const override {
    return provided_check_and_cancel(*this, i, std::move(at));
  }
  asio::awaitable<BackendResult<bool>> check_and_pause(const std::string& i) const override {
    return provided_check_and_pause(*this, i);
  }
  asio::awaitable<BackendResult<std::optional<SignalKind>>> check_requests(
      const std::string& i, std::optional<std::string> at) const override {
    return provided_check_requests(*this, i, std::move(at));
  }
  asio::awaitable<BackendResult<WorkflowSnapshot>> unpause(const std::string& i) const override {
    return provided_unpause(*this, i);
  }

 private:
  const Backend& target() const override { return *inner_; }

  std::shared_ptr<const Backend> inner_;
};

template <class Fixture>
class CompoundContractTest : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    backend_ = this->backend();
    forwarding_ = std::make_shared<ForwardingStore>(backend_);
  }

  const Backend& subject() const {
    return Fixture::kProvided ? static_cast<const Backend&>(*forwarding_) : *backend_;
  }
  void save(const WorkflowSnapshot& snapshot) {
    ASSERT_TRUE(this->run(backend_->save_snapshot(snapshot)).has_value());
  }
  WorkflowSnapshot load(const std::string& id) {
    return this->run(backend_->load_snapshot(id)).value();
  }
  void store_request(const std::string& id, SignalKind kind, std::string reason) {
    ASSERT_TRUE(
        this->run(backend_->store_signal(id, kind, request(std::move(reason)))).has_value());
  }
  bool pending(const std::string& id, SignalKind kind) {
    return this->run(backend_->get_signal(id, kind)).value().has_value();
  }
  void send(const std::string& id, const std::string& payload) {
    ASSERT_TRUE(this->run(backend_->send_event(id, "go", bytes(payload))).has_value());
  }
  // The payloads still buffered for (id, "go"), oldest first; takes them all.
  std::vector<std::string> drain(const std::string& id) {
    std::vector<std::string> left;
    for (;;) {
      auto event = this->run(backend_->consume_event(id, "go")).value();
      if (!event) return left;
      left.emplace_back(event->view());
    }
  }

  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<ForwardingStore> forwarding_;
};

// Names the instantiated fixtures by their kName.
struct FixtureNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

TYPED_TEST_SUITE_P(CompoundContractTest);

TYPED_TEST_P(CompoundContractTest, WithoutPendingRequestChecksAnswerFalseWithoutLoading) {
  EXPECT_EQ(this->run(this->subject().check_and_pause("never-stored")), BackendResult<bool>(false));
  EXPECT_EQ(this->run(this->subject().check_and_cancel("never-stored", "t1")),
            BackendResult<bool>(false));
  EXPECT_EQ(this->forwarding_->loads.load(), 0);
}

TYPED_TEST_P(CompoundContractTest, PauseAppliesTheRequestOnceAndKeepsThePosition) {
  this->save(at_task("wf", "t2"));
  this->store_request("wf", SignalKind::Pause, "maintenance");

  EXPECT_EQ(this->run(this->subject().check_and_pause("wf")), BackendResult<bool>(true));
  const WorkflowSnapshot paused = this->load("wf");
  const auto* state = std::get_if<WorkflowSnapshotState::Paused>(&paused.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, "maintenance");
  EXPECT_EQ(state->paused_by, "ops");
  EXPECT_EQ(state->position, ExecutionPosition{ExecutionPosition::AtTask{"t2"}});
  EXPECT_FALSE(this->pending("wf", SignalKind::Pause));
  EXPECT_EQ(this->run(this->subject().check_and_pause("wf")), BackendResult<bool>(false));
}

TYPED_TEST_P(CompoundContractTest, RequestOnAnInstanceNotInProgressStaysPending) {
  this->save(at_task("wf", "t1"));
  this->store_request("wf", SignalKind::Pause, "later");
  this->save(in_state("wf", "Completed"));

  EXPECT_EQ(this->run(this->subject().check_and_pause("wf")), BackendResult<bool>(false));
  EXPECT_TRUE(this->pending("wf", SignalKind::Pause));
  EXPECT_TRUE(
      std::holds_alternative<WorkflowSnapshotState::Completed>(this->load("wf").state.kind));
}

TYPED_TEST_P(CompoundContractTest, CancelStoredWhilePausedAppliesAfterUnpause) {
  this->save(in_state("wf", "Paused"));
  this->store_request("wf", SignalKind::Cancel, "abort");
  EXPECT_EQ(this->run(this->subject().check_and_cancel("wf", "t1")), BackendResult<bool>(false));

  auto unpaused = this->run(this->subject().unpause("wf"));
  ASSERT_TRUE(unpaused.has_value()) << unpaused.error().message();
  EXPECT_TRUE(std::holds_alternative<WorkflowSnapshotState::InProgress>(unpaused->state.kind));
  EXPECT_EQ(this->load("wf"), *unpaused);
  EXPECT_TRUE(this->pending("wf", SignalKind::Cancel));  // unpause leaves requests alone

  EXPECT_EQ(this->run(this->subject().check_and_cancel("wf", "t1")), BackendResult<bool>(true));
  const WorkflowSnapshot cancelled = this->load("wf");
  const auto* state = std::get_if<WorkflowSnapshotState::Cancelled>(&cancelled.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, "abort");
  EXPECT_EQ(state->cancelled_by, "ops");
  EXPECT_EQ(state->interrupted_at_task, "t1");
  EXPECT_FALSE(this->pending("wf", SignalKind::Cancel));
  EXPECT_EQ(this->run(this->subject().check_and_cancel("wf", "t1")), BackendResult<bool>(false));
}

// Both requests checked at once: a cancel goes before a pause, which then stays pending; neither
// is applied to an instance that is not in progress.
TYPED_TEST_P(CompoundContractTest, CheckRequestsAppliesACancelBeforeAPause) {
  using Applied = BackendResult<std::optional<SignalKind>>;
  EXPECT_EQ(this->run(this->subject().check_requests("never-stored", "t1")),
            Applied(std::nullopt));
  EXPECT_EQ(this->forwarding_->loads.load(), 0);

  const struct {
    const char* id;
    bool cancel;  // a cancel request is pending (a pause request always is)
    const char* state;  // when the check runs
    std::optional<SignalKind> applied;
    const char* stored_state;
    bool pause_left;
  } cases[] = {
      {"pause-alone", false, "InProgress", SignalKind::Pause, "Paused", false},
      {"both", true, "InProgress", SignalKind::Cancel, "Cancelled", true},
      {"paused", true, "Paused", std::nullopt, "Paused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    this->save(in_state(c.id, "InProgress"));
    if (c.cancel) this->store_request(c.id, SignalKind::Cancel, "abort");
    this->store_request(c.id, SignalKind::Pause, "hold");
    this->save(in_state(c.id, c.state));
    EXPECT_EQ(this->run(this->subject().check_requests(c.id, "t1")), Applied(c.applied));
    EXPECT_EQ(this->load(c.id).state.name(), std::string(c.stored_state));
    EXPECT_EQ(this->pending(c.id, SignalKind::Pause), c.pause_left);
    EXPECT_EQ(this->pending(c.id, SignalKind::Cancel), c.cancel && !c.applied);
  }
}

// The check after a save finds the saved snapshot: a request is applied on top of it.
TYPED_TEST_P(CompoundContractTest, SaveAndCheckRequestsAppliesARequestToTheSavedSnapshot) {
  using Applied = BackendResult<std::optional<SignalKind>>;
  // The outer result is the save's, the inner one the check's.
  EXPECT_EQ(this->run(this->subject().save_and_check_requests(at_task("wf", "t2"), "t2")).value(),
            Applied(std::nullopt));
  EXPECT_EQ(this->load("wf"), at_task("wf", "t2"));

  this->store_request("wf", SignalKind::Cancel, "abort");
  WorkflowSnapshot next = at_task("wf", "t3");
  next.mark_task_completed("t2", bytes("2"));
  EXPECT_EQ(this->run(this->subject().save_and_check_requests(next, "t3")).value(),
            Applied(SignalKind::Cancel));
  const WorkflowSnapshot cancelled = this->load("wf");
  const auto* state = std::get_if<WorkflowSnapshotState::Cancelled>(&cancelled.state.kind);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, "abort");
  EXPECT_EQ(state->interrupted_at_task, "t3");
  EXPECT_NE(cancelled.get_task_result("t2"), nullptr);
  EXPECT_FALSE(this->pending("wf", SignalKind::Cancel));
}

// An unpause withdraws every pending pause request of the instance, paused or in progress (a task
// of it runs, and the request waits for the check after it), so that no pause asked for before it
// lands after it; a paused instance is unpaused with it, one in progress is left as it stands. A
// pending cancel stays for the next check. An instance neither paused nor with a pause pending is
// refused, and a refusal changes nothing.
TYPED_TEST_P(CompoundContractTest, UnpauseWithdrawsAPendingPauseElseRefuses) {
  using Applied = BackendResult<std::optional<SignalKind>>;
  const std::string not_paused =
      "Cannot pause workflow in state: Workflow is not paused (current state: ";
  const struct {
    const char* id;
    const char* state;  // when the unpause runs
    bool pause;         // a pause request is pending then
    bool cancel;        // a cancel request is pending then
    const char* refused;  // the state named by the refusal, or null: accepted
    std::optional<SignalKind> checked;  // what the next check applies
  } cases[] = {
      {"paused", "Paused", false, false, nullptr, std::nullopt},
      {"paused, pause pending", "Paused", true, false, nullptr, std::nullopt},
      {"paused, both pending", "Paused", true, true, nullptr, SignalKind::Cancel},
      {"pause pending", "InProgress", true, false, nullptr, std::nullopt},
      {"both pending", "InProgress", true, true, nullptr, SignalKind::Cancel},
      {"cancel pending", "InProgress", false, true, "InProgress", SignalKind::Cancel},
      {"cancelled, pause pending", "Cancelled", true, false, "Cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Requests stored while in progress, then the state: so each store holds them, whatever it
    // records of a request made in that state.
    const WorkflowSnapshot stored = in_state(c.id, c.state);
    this->save(at_task(c.id, "t1"));
    if (c.pause) this->store_request(c.id, SignalKind::Pause, "audit");
    if (c.cancel) this->store_request(c.id, SignalKind::Cancel, "later");
    this->save(stored);

    auto unpaused = this->run(this->subject().unpause(c.id));
    if (c.refused != nullptr) {
      EXPECT_EQ(message_of(unpaused), not_paused + "\"" + c.refused + "\")");
      EXPECT_EQ(this->load(c.id), stored);
      EXPECT_EQ(this->pending(c.id, SignalKind::Pause), c.pause);
    } else {
      ASSERT_TRUE(unpaused.has_value()) << unpaused.error().message();
      EXPECT_EQ(unpaused->state.name(), std::string("InProgress"));
      EXPECT_EQ(this->load(c.id), *unpaused);
      if (std::string_view(c.state) == "InProgress") {
        EXPECT_EQ(*unpaused, stored);  // left as it stands
      }
      EXPECT_FALSE(this->pending(c.id, SignalKind::Pause));
      // Nothing is left to take back.
      EXPECT_EQ(message_of(this->run(this->subject().unpause(c.id))),
                not_paused + "\"InProgress\")");
    }
    EXPECT_EQ(this->pending(c.id, SignalKind::Cancel), c.cancel);
    EXPECT_EQ(this->run(this->subject().check_requests(c.id, "t1")), Applied(c.checked));
  }
  EXPECT_EQ(message_of(this->run(this->subject().unpause("ghost"))), "Snapshot not found: ghost");
}

// A conditional save writes only over the instance as the saver left it: in progress at the task
// it names, of the same definition, and (unless allowed) without that task's result.
TYPED_TEST_P(CompoundContractTest, ConditionalSaveWritesOnlyWhileTheInstanceStandsAtTheTask) {
  WorkflowSnapshot finished = at_task("wf", "t1");
  finished.mark_task_completed("t1", bytes("out"));
  WorkflowSnapshot elsewhere = at_task("wf", "t1");
  elsewhere.definition_hash = "other";
  const struct {
    const char* name;
    WorkflowSnapshot stored;
    korvel_persistence::WhereLeft condition;
    bool saved;
  } cases[] = {
      {"at the task", at_task("wf", "t1"), where_left("t1", true), true},
      {"moved on", at_task("wf", "t2"), where_left("t1", true), false},
      {"task finished", finished, where_left("t1", true), false},
      {"task finished, result allowed", finished, where_left("t1", false), true},
      {"another definition", elsewhere, where_left("t1", true), false},
      {"cancelled", in_state("wf", "Cancelled"), where_left("t1", true), false},
      {"paused", in_state("wf", "Paused"), where_left("t1", false), false},
  };
  WorkflowSnapshot outcome = at_task("wf", "t2");
  outcome.mark_task_completed("t1", bytes("new"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->save(c.stored);
    EXPECT_EQ(this->run(this->subject().save_snapshot(outcome, &c.condition)),
              BackendResult<bool>(c.saved));
    EXPECT_EQ(this->load("wf"), c.saved ? outcome : c.stored);
  }
  const korvel_persistence::WhereLeft at_t1 = where_left("t1", true);
  EXPECT_EQ(message_of(this->run(this->subject().save_snapshot(at_task("ghost", "t1"), &at_t1))),
            "Snapshot not found: ghost");
}

// A walk's writes land only where the walk left the instance: at the node its copy stands at,
// with exactly as many results as the copy holds, so a result that another walk recorded at the
// same position stops them too. Each kind of write decides alike, at a task position and at a
// parked one.
TYPED_TEST_P(CompoundContractTest, WalkWritesLandOnlyWhereTheWalkLeftTheInstance) {
  using korvel_core::ExecutionPosition;
  WorkflowSnapshot left = at_task("wf", "t2");
  left.mark_task_completed("t1", bytes("one"));
  WorkflowSnapshot overtaken = left;
  overtaken.mark_task_completed("t2", bytes("theirs"));
  WorkflowSnapshot moved = overtaken;
  moved.update_position(ExecutionPosition{ExecutionPosition::AtTask{"t3"}});
  WorkflowSnapshot parked = left;
  parked.update_position(ExecutionPosition{ExecutionPosition::AtDelay{
      "d", korvel_core::Instant::from_unix_seconds(kStartSecs),
      korvel_core::Instant::from_unix_seconds(kStartSecs), std::string("t3")}});
  parked.mark_task_completed("d", bytes("one"));
  WorkflowSnapshot parked_overtaken = parked;
  parked_overtaken.mark_task_completed("t0", bytes("theirs"));

  const korvel_persistence::WhereLeft at_t2 = where_left("t2", true, false, 1);
  const korvel_persistence::WhereLeft at_d = where_left("d", false, true, 2);
  const struct {
    const char* name;
    WorkflowSnapshot stored;
    korvel_persistence::WhereLeft condition;
    bool written;
  } cases[] = {
      {"at the task as left", left, at_t2, true},
      {"a result more at the same task", overtaken, at_t2, false},
      {"moved on", moved, at_t2, false},
      {"paused", in_state("wf", "Paused"), at_t2, false},
      {"parked as left", parked, at_d, true},
      {"a result more while parked", parked_overtaken, at_d, false},
  };
  WorkflowSnapshot outcome = at_task("wf", "t3");
  outcome.mark_task_completed("t1", bytes("one"));
  outcome.mark_task_completed("t2", bytes("mine"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->save(c.stored);
    EXPECT_EQ(this->run(this->subject().save_snapshot(outcome, &c.condition)),
              BackendResult<bool>(c.written));
    EXPECT_EQ(this->load("wf"), c.written ? outcome : c.stored);

    this->save(c.stored);
    auto checked =
        this->run(this->subject().save_and_check_requests(outcome, std::nullopt, &c.condition));
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->has_value(), c.written);
    EXPECT_EQ(this->load("wf"), c.written ? outcome : c.stored);

    this->save(c.stored);
    WorkflowSnapshot recorded = c.stored;
    recorded.mark_task_completed("x", bytes("mine"));
    EXPECT_EQ(this->run(this->subject().save_task_result("wf", "x", bytes("mine"),
                                                          &c.condition)),
              BackendResult<bool>(c.written));
    EXPECT_EQ(this->load("wf"), c.written ? recorded : c.stored);
  }
  EXPECT_EQ(message_of(this->run(this->subject().save_snapshot(at_task("ghost", "t2"), &at_t2))),
            "Snapshot not found: ghost");
  EXPECT_EQ(message_of(this->run(this->subject().save_and_check_requests(
                at_task("ghost", "t2"), std::nullopt, &at_t2))),
            "Snapshot not found: ghost");
}

// The uses of a taken event. `built` counts the calls of the snapshot builder.
struct EventUses {
  int built = 0;
  korvel_persistence::EventUse snapshot(std::optional<korvel_persistence::WhereLeft> condition) {
    return {korvel_persistence::EventUse::SaveSnapshot{[this](const Bytes& payload) {
                                                         ++built;
                                                         WorkflowSnapshot next =
                                                             at_task("wf", "t2");
                                                         next.mark_task_completed("wait", payload);
                                                         return next;
                                                       },
                                                       std::move(condition)}};
  }
  static korvel_persistence::EventUse task_result() {
    return {korvel_persistence::EventUse::SaveTaskResult{"wait"}};
  }
};

// The oldest event is taken and its use written, both at once: the write lands and that event,
// and only it, has left its queue.
TYPED_TEST_P(CompoundContractTest, TakenEventIsWrittenAndGone) {
  EventUses uses;
  WorkflowSnapshot recorded = at_task("wf", "wait");
  recorded.mark_task_completed("wait", bytes("A"));
  WorkflowSnapshot moved_on = at_task("wf", "t2");
  moved_on.mark_task_completed("wait", bytes("A"));
  const struct {
    const char* name;
    korvel_persistence::EventUse use;
    WorkflowSnapshot stored;
  } cases[] = {
      {"snapshot", uses.snapshot(std::nullopt), moved_on},
      {"snapshot while at the wait", uses.snapshot(where_left("wait", true)),
       moved_on},
      {"task result", EventUses::task_result(), recorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->save(at_task("wf", "wait"));
    this->send("wf", "A");
    this->send("wf", "B");
    EXPECT_EQ(this->run(this->subject().take_event("wf", "go", c.use)),
              BackendResult<std::optional<Bytes>>(bytes("A")));
    EXPECT_EQ(this->load("wf"), c.stored);
    EXPECT_EQ(this->drain("wf"), std::vector<std::string>{"B"});
  }
}

// Nothing is taken without its use written: no event, a condition the instance no longer meets
// or a failed write leave the instance as it was and every event buffered. The store's own form
// keeps each event at its place; the provided two-step form buffers the taken one again at the
// back of its queue.
TYPED_TEST_P(CompoundContractTest, EventWithoutItsUseWrittenStaysBuffered) {
  EventUses uses;
  EXPECT_EQ(this->run(this->subject().take_event("wf", "go", uses.snapshot(std::nullopt))),
            BackendResult<std::optional<Bytes>>(std::nullopt));
  EXPECT_EQ(uses.built, 0);
  EXPECT_EQ(message_of(this->run(this->backend_->load_snapshot("wf"))), "Snapshot not found: wf");

  const std::vector<std::string> in_order{"A", "B"};
  const std::vector<std::string> after_failure =
      TypeParam::kProvided ? std::vector<std::string>{"B", "A"} : in_order;
  const struct {
    const char* name;
    const char* instance;  // the id the use writes to
    korvel_persistence::EventUse use;
    const char* outcome;  // "none" or the error's message
  } cases[] = {
      {"moved on", "wf", uses.snapshot(where_left("t1", true)), "none"},
      {"task result of a missing instance", "ghost", EventUses::task_result(),
       "Snapshot not found: ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->save(at_task("wf", "wait"));
    this->send(c.instance, "A");
    this->send(c.instance, "B");
    const auto taken = this->run(this->subject().take_event(c.instance, "go", c.use));
    EXPECT_EQ(taken ? (*taken ? "taken" : "none") : message_of(taken), std::string(c.outcome));
    EXPECT_EQ(this->load("wf"), at_task("wf", "wait"));
    EXPECT_EQ(this->drain(c.instance), after_failure);
  }
}

// An instance marked left as it stood is offered by no poll while it still shows the mark, and
// again after its next write, whatever that write holds; a mark that the stored instance no longer
// shows, or of a missing instance, changes nothing. A pending request on a left instance is
// applied by the poll all the same.
TYPED_TEST_P(CompoundContractTest, LeftInstanceIsPassedOverUntilItsNextWrite) {
  for (const char* id : {"left", "rewritten", "stale", "requested"}) this->save(at_task(id, "t1"));
  auto mark = [&](const std::string& id) { return *korvel_persistence::left_mark(this->load(id)); };
  auto polled = [&] {
    auto tasks = this->run(this->subject().find_available_tasks("w1", 10, std::nullopt));
    EXPECT_TRUE(tasks.has_value()) << tasks.error().message();
    std::vector<std::string> ids;
    for (const auto& task : tasks.value_or(std::vector<korvel_core::AvailableTask>{})) {
      ids.push_back(task.instance_id);
    }
    std::ranges::sort(ids);
    return ids;
  };
  korvel_persistence::LeftInstance stale = mark("stale");
  stale.results += 1;
  korvel_persistence::LeftInstance missing = mark("left");
  missing.instance_id = "missing";
  for (const auto& left : {mark("left"), mark("rewritten"), mark("requested"), stale, missing}) {
    SCOPED_TRACE(left.instance_id);
    ASSERT_TRUE(this->run(this->subject().leave_instance(left)).has_value());
  }
  EXPECT_EQ(polled(), std::vector<std::string>{"stale"});

  this->save(this->load("rewritten"));  // the same snapshot, written again
  this->store_request("requested", SignalKind::Cancel, "stop");
  EXPECT_EQ(polled(), (std::vector<std::string>{"rewritten", "stale"}));
  EXPECT_EQ(this->load("requested").state.name(), "Cancelled");
  EXPECT_EQ(this->load("left"), at_task("left", "t1"));
}

REGISTER_TYPED_TEST_SUITE_P(CompoundContractTest,
                            WithoutPendingRequestChecksAnswerFalseWithoutLoading,
                            PauseAppliesTheRequestOnceAndKeepsThePosition,
                            RequestOnAnInstanceNotInProgressStaysPending,
                            CancelStoredWhilePausedAppliesAfterUnpause,
                            CheckRequestsAppliesACancelBeforeAPause,
                            SaveAndCheckRequestsAppliesARequestToTheSavedSnapshot,
                            UnpauseWithdrawsAPendingPauseElseRefuses,
                            ConditionalSaveWritesOnlyWhileTheInstanceStandsAtTheTask,
                            WalkWritesLandOnlyWhereTheWalkLeftTheInstance,
                            TakenEventIsWrittenAndGone, EventWithoutItsUseWrittenStaysBuffered,
                            LeftInstanceIsPassedOverUntilItsNextWrite);

}  // namespace korvel_test
