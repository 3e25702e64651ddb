// find_available_tasks on the in-memory store: purging claims, advancing due delays and signal
// waits, and collecting ready tasks in order.

#include <algorithm>
#include <functional>

#include "test_support.hpp"

namespace korvel_test {
namespace {

using korvel_core::AvailableTask;
using korvel_core::Duration;
using korvel_core::SignedDuration;
using korvel_core::TaskRetryState;

class ScanTest : public StoreTest {
 protected:
  std::vector<AvailableTask> scan(
      std::size_t limit = 10, const std::string& worker = "w1",
      const korvel_persistence::DefinitionHashFilter& hashes = {}) const {
    auto tasks = run(store_->find_available_tasks(worker, limit, hashes));
    if (!tasks) throw std::runtime_error(tasks.error().message());
    return *tasks;
  }
  static std::vector<std::string> ids(const std::vector<AvailableTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.instance_id + "/" + t.task_id);
    return out;
  }
  ExecutionPosition::Kind position(const std::string& id) const {
    const WorkflowSnapshot s = load(id);
    const auto* in_progress = std::get_if<WorkflowSnapshotState::InProgress>(&s.state.kind);
    if (in_progress == nullptr) throw std::runtime_error(std::string(s.state.name()));
    return in_progress->position.kind;
  }
  // Parked at delay `d1` entered with input "delayed" (recorded as the delay's result).
  WorkflowSnapshot at_delay(const std::string& id, Instant wake_at,
                            std::optional<std::string> next) const {
    WorkflowSnapshot s =
        in_progress(id, ExecutionPosition::AtDelay{"d1", now(), wake_at, std::move(next)});
    s.mark_task_completed("d1", bytes("delayed"));
    return s;
  }
  WorkflowSnapshot at_signal(const std::string& id, std::optional<Instant> wake_at,
                             std::optional<std::string> next) const {
    return in_progress(id, ExecutionPosition::AtSignal{"s1", "approve", wake_at, std::move(next)});
  }
};

TEST_F(ScanTest, OffersReadyTaskWithLastOutputOrInitialInput) {
  save(at_task("fresh", "t1"));
  WorkflowSnapshot later = at_task("later", "t2");
  later.mark_task_completed("t1", bytes("out1"));
  save(later);
  save(in_progress("no-input", ExecutionPosition::AtTask{"t1"}, std::nullopt));
  // The task already has a result, and a retry record that would hold an unfinished task back:
  // offered all the same, for a worker to move the instance past it.
  WorkflowSnapshot done_here = at_task("done-here", "t1");
  done_here.mark_task_completed("t1", bytes("x"));
  done_here.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", Instant{kStartSecs + 60, 0}};
  save(done_here);
  save(in_state("paused", "Paused"));

  auto tasks = scan();
  std::sort(tasks.begin(), tasks.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{{"done-here", "t1", "hash", bytes("x")},
                                               {"fresh", "t1", "hash", bytes("input")},
                                               {"later", "t2", "hash", bytes("out1")}}));
}

TEST_F(ScanTest, ClaimsKeepTasksOutUntilExpiredClaimsArePurged) {
  save(at_task("wf", "t1"));
  ASSERT_TRUE(run(store_->claim_task("wf", "t1", "w2", SignedDuration{10, 0})).value());
  EXPECT_TRUE(scan().empty());
  advance_secs(10);
  EXPECT_EQ(ids(scan()), std::vector<std::string>{"wf/t1"});
  EXPECT_FALSE(Peer::claim(*store_, "wf", "t1"));  // purged by the scan
}

TEST_F(ScanTest, DueDelaysAdvance) {
  save(at_delay("due-next", now(), "t2"));
  save(at_delay("due-last", now(), std::nullopt));
  save(at_delay("not-due", Instant{kStartSecs + 1, 0}, "t2"));
  WorkflowSnapshot held = at_delay("held", now(), "t2");
  save(held);
  ASSERT_TRUE(run(store_->store_signal("held", SignalKind::Pause, request("hold"))).has_value());

  EXPECT_EQ(ids(scan()), std::vector<std::string>{"due-next/t2"});
  EXPECT_EQ(scan()[0].input, bytes("delayed"));
  const WorkflowSnapshot last = load("due-last");
  ASSERT_TRUE(std::holds_alternative<WorkflowSnapshotState::Completed>(last.state.kind));
  EXPECT_EQ(std::get<WorkflowSnapshotState::Completed>(last.state.kind).final_output,
            bytes("delayed"));
  EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtDelay>(position("not-due")));
  // A pending request is applied before the delay is looked at: paused where it stood.
  const WorkflowSnapshot held_after = load("held");
  const auto* paused = std::get_if<WorkflowSnapshotState::Paused>(&held_after.state.kind);
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->position,
            std::get<WorkflowSnapshotState::InProgress>(held.state.kind).position);
}

TEST_F(ScanTest, SignalWaitsSettleByEventOrTimeout) {
  save(at_signal("event", std::nullopt, "t2"));
  ASSERT_TRUE(run(store_->send_event("event", "approve", bytes("yes"))).has_value());
  save(at_signal("event-last", Instant{kStartSecs + 100, 0}, std::nullopt));
  ASSERT_TRUE(run(store_->send_event("event-last", "approve", bytes("fin"))).has_value());
  save(at_signal("timeout", now(), "t2"));
  save(at_signal("waiting", std::nullopt, "t2"));
  save(at_signal("not-yet", Instant{kStartSecs + 1, 0}, "t2"));

  auto tasks = scan();
  std::sort(tasks.begin(), tasks.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{{"event", "t2", "hash", bytes("yes")},
                                               {"timeout", "t2", "hash", Bytes()}}));
  EXPECT_EQ(load("event").get_task_result_bytes("s1"), bytes("yes"));
  EXPECT_EQ(run(store_->consume_event("event", "approve")).value(), std::nullopt);
  EXPECT_EQ(load("timeout").get_task_result_bytes("s1"), Bytes());
  EXPECT_EQ(std::get<WorkflowSnapshotState::Completed>(load("event-last").state.kind).final_output,
            bytes("fin"));
  EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtSignal>(position("waiting")));
  EXPECT_TRUE(std::holds_alternative<ExecutionPosition::AtSignal>(position("not-yet")));
}

TEST_F(ScanTest, RetryWaitsUntilItsTime) {
  WorkflowSnapshot retrying = at_task("wf", "t1");
  retrying.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", Instant{kStartSecs + 1, 0}};
  save(retrying);
  EXPECT_TRUE(scan().empty());
  advance_secs(1);
  EXPECT_EQ(ids(scan()), std::vector<std::string>{"wf/t1"});
}

// Tasks whose last attempt failed on the asking worker come last; the limit is applied while
// collecting, before the sort (a limit of 0 still yields one task).
TEST_F(ScanTest, OwnFailuresLastAndLimit) {
  WorkflowSnapshot failed_here = at_task("failed-here", "t1");
  failed_here.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", now()};
  save(failed_here);
  WorkflowSnapshot failed_elsewhere = at_task("failed-elsewhere", "t1");
  failed_elsewhere.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w2", now()};
  save(failed_elsewhere);
  save(at_task("fresh", "t1"));

  const auto all = ids(scan(3, "w1"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back(), "failed-here/t1");
  EXPECT_EQ(ids(scan(3, "w2")).back(), "failed-elsewhere/t1");

  const auto two = ids(scan(2, "w1"));
  ASSERT_EQ(two.size(), 2u);
  if (std::find(two.begin(), two.end(), "failed-here/t1") != two.end()) {
    EXPECT_EQ(two[1], "failed-here/t1");
  }
  EXPECT_EQ(scan(0).size(), 1u);
  EXPECT_EQ(scan(1).size(), 1u);
}

// With a filter the scan looks at instances of the listed definitions only: nothing else is
// offered, advanced or changed, and an unserved instance cannot crowd out a served one.
TEST_F(ScanTest, FilterKeepsTheScanToServedDefinitions) {
  WorkflowSnapshot unserved = at_task("unserved", "t1");
  unserved.definition_hash = "other";
  save(unserved);
  WorkflowSnapshot unserved_delay = at_delay("unserved-delay", now(), "t2");
  unserved_delay.definition_hash = "other";
  save(unserved_delay);
  save(at_task("served", "t1"));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids(scan(1, "w1", std::vector<std::string>{"hash"})),
              std::vector<std::string>{"served/t1"});
  }
  EXPECT_TRUE(scan(10, "w1", std::vector<std::string>{}).empty());
  EXPECT_EQ(load("unserved-delay"), unserved_delay);
  EXPECT_EQ(scan(10, "w1", std::nullopt).size(), 3u);  // no filter: every definition
}

// A pending request on an instance that nothing runs (no claim on it) is applied by the scan,
// interrupting the node it stands at; a claimed instance keeps its request for the claim holder's
// own check, and an instance with a request is never offered.
TEST_F(ScanTest, RequestsOnIdleInstancesAreApplied) {
  WorkflowSnapshot retrying = at_task("retry-wait", "t1");
  retrying.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", Instant{kStartSecs + 60, 0}};
  const struct {
    const char* id;
    WorkflowSnapshot stored;
    SignalKind kind;
    bool claimed;
    const char* state_after;
    std::optional<std::string> interrupted;  // for a cancel applied
  } cases[] = {
      {"between-tasks", at_task("between-tasks", "t1"), SignalKind::Cancel, false, "Cancelled",
       "t1"},
      {"retry-wait", retrying, SignalKind::Pause, false, "Paused", std::nullopt},
      {"at-delay", at_delay("at-delay", Instant{kStartSecs + 60, 0}, "t2"), SignalKind::Cancel,
       false, "Cancelled", "d1"},
      {"claimed", at_task("claimed", "t1"), SignalKind::Cancel, true, "InProgress", std::nullopt},
      {"paused", in_state("paused", "Paused"), SignalKind::Cancel, false, "Paused", std::nullopt},
  };
  for (const auto& c : cases) {
    save(c.stored);
    ASSERT_TRUE(run(store_->store_signal(c.id, c.kind, request("why"))).has_value());
    if (c.claimed) {
      ASSERT_TRUE(run(store_->claim_task(c.id, "t1", "w2", SignedDuration{60, 0})).value());
    }
  }
  EXPECT_TRUE(scan().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const WorkflowSnapshot after = load(c.id);
    EXPECT_EQ(after.state.name(), c.state_after);
    const bool applied = after.state.name() != c.stored.state.name();
    EXPECT_EQ(run(store_->get_signal(c.id, c.kind)).value().has_value(), !applied);
    if (const auto* cancelled = std::get_if<WorkflowSnapshotState::Cancelled>(&after.state.kind)) {
      EXPECT_EQ(cancelled->reason, "why");
      EXPECT_EQ(cancelled->interrupted_at_task, c.interrupted);
    }
  }
}

// Instances that wait (a delay, a retry or a wait's timeout ahead, a signal wait without an event
// of its signal, an instance left as it stood) or never go on by themselves (paused, finished)
// cost a poll none of their reads, however many there are: it reads the ready ones only (among
// them those of the waiting kinds that are due: a delay or retry whose time has come, a wait whose
// signal was sent), once in each stage that looks at instances, and serves them. A thousand of
// each kind are added one kind at a time, so a kind that the index lets through is named.
TEST_F(ScanTest, APollReadsNoneOfTheInstancesThatWait) {
  const Instant ahead{kStartSecs + 60, 0};
  WorkflowSnapshot retry_due = at_task("due-retry", "t1");
  retry_due.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", now()};
  save(retry_due);
  save(at_delay("due-delay", now(), "t2"));
  save(at_signal("due-signal", ahead, "t2"));
  ASSERT_TRUE(run(store_->send_event("due-signal", "approve", bytes("yes"))).has_value());
  save(at_task("ready", "t1"));
  const std::vector<std::string> ready = {"due-delay/t2", "due-retry/t1", "due-signal/t2",
                                          "ready/t1"};

  const struct {
    const char* kind;
    std::function<WorkflowSnapshot(std::string)> make;
    bool left = false;  // left as it stood once saved
  } waiting[] = {
      {"delay ahead", [&](std::string id) { return at_delay(id, ahead, "t2"); }},
      {"retry ahead",
       [&](std::string id) {
         WorkflowSnapshot s = at_task(std::move(id), "t1");
         s.task_retries["t1"] = TaskRetryState{1, {}, "boom", "w1", ahead};
         return s;
       }},
      {"timeout ahead", [&](std::string id) { return at_signal(id, ahead, "t2"); }},
      {"wait without timeout", [&](std::string id) { return at_signal(id, std::nullopt, "t2"); }},
      {"left as it stood", [](std::string id) { return at_task(std::move(id), "t1"); }, true},
      {"paused", [](std::string id) { return in_state(std::move(id), "Paused"); }},
      {"completed", [](std::string id) { return in_state(std::move(id), "Completed"); }},
  };
  constexpr int kEach = 1000;
  for (const auto& c : waiting) {
    SCOPED_TRACE(c.kind);
    for (int i = 0; i < kEach; ++i) {
      const WorkflowSnapshot s = c.make(std::string(c.kind) + "-" + std::to_string(i));
      save(s);
      if (c.left) {
        ASSERT_TRUE(run(store_->leave_instance(*korvel_persistence::left_mark(s))).has_value());
      }
    }
    const std::uint64_t before = Peer::scan_reads(*store_);
    std::vector<std::string> served = ids(scan(100));
    EXPECT_EQ(Peer::scan_reads(*store_) - before, 2 * ready.size())
        << "the poll read instances that wait";
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, ready);
  }
}

}  // namespace
}  // namespace korvel_test
