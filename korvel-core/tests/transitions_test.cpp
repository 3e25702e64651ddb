// The rules that stores and the run lifecycle share: taking, applying and lifting requests by
// state, and when and how a parked delay or signal wait goes on. The stores' and the lifecycle's
// own tests cover the main paths through them; these pin the cases a store meets only in a race
// (an instance that is no longer where a scan saw it) and the full table of states.

#include "korvel/core/transitions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace korvel_core {
namespace {

using Position = ExecutionPosition;
using State = WorkflowSnapshotState;

Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }

class TransitionsTest : public ::testing::Test {
 protected:
  static constexpr Instant kStart = Instant::from_unix_seconds(1767225600);

  // An InProgress instance at `position` whose node "d" (a delay, when it parks there) recorded
  // the input "in".
  static WorkflowSnapshot at(Position::Kind position) {
    auto s = WorkflowSnapshot::with_initial_input("i", "h", bytes("in"));
    s.mark_task_completed("d", bytes("in"));
    s.update_position(Position{std::move(position)});
    return s;
  }
  static WorkflowSnapshot in_state(std::string_view name) {
    WorkflowSnapshot s = at(Position::AtTask{"t"});
    if (name == "Completed") s.mark_completed(bytes("out"));
    if (name == "Failed") s.mark_failed("boom");
    if (name == "Cancelled") s.mark_cancelled(std::nullopt, std::nullopt, std::nullopt);
    if (name == "Paused") s.mark_paused(PauseRequest{std::nullopt, std::nullopt, {}});
    return s;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  ScopedClock scoped_{clock_};
};

// Every state against every request rule. A rule that does not act leaves the snapshot exactly
// as it was, updated_at included, which is what lets a store keep the request pending.
TEST_F(TransitionsTest, RequestsByState) {
  using A = RequestAcceptance;
  struct Row {
    const char* state;
    A cancel;
    A pause;
    bool cancel_applies;
    bool pause_applies;
    bool unpause_applies;
    bool withdraws_pause;  // an unpause takes a pending pause request back
  };
  const Row rows[] = {
      {"InProgress", A::Accepted, A::Accepted, true, true, false, true},
      {"Paused", A::Accepted, A::AlreadyApplied, false, false, true, true},
      {"Cancelled", A::AlreadyApplied, A::Refused, false, false, false, false},
      {"Completed", A::Refused, A::Refused, false, false, false, false},
      {"Failed", A::Refused, A::Refused, false, false, false, false},
  };
  const SignalRequest request{"why", "ops", kStart};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    const WorkflowSnapshot before = in_state(row.state);
    EXPECT_EQ(accept_request(before.state.name(), SignalKind::Cancel), row.cancel);
    EXPECT_EQ(accept_request(before.state.name(), SignalKind::Pause), row.pause);
    EXPECT_EQ(withdraws_pause_request(before, true), row.withdraws_pause);
    EXPECT_FALSE(withdraws_pause_request(before, false));  // nothing pending, nothing withdrawn

    clock_->advance(Duration{10, 0});
    const Instant later = clock_->now();
    WorkflowSnapshot cancelled = before;
    EXPECT_EQ(apply_cancel_request(cancelled, request, "t"), row.cancel_applies);
    WorkflowSnapshot paused = before;
    EXPECT_EQ(apply_pause_request(paused, request), row.pause_applies);
    WorkflowSnapshot unpaused = before;
    EXPECT_EQ(lift_pause(unpaused), row.unpause_applies);

    if (row.cancel_applies) {
      const auto& kept = std::get<State::InProgress>(before.state.kind).completed_tasks;
      EXPECT_EQ(cancelled.state, (State{State::Cancelled{"why", "ops", later, kept, "t"}}));
    } else {
      EXPECT_EQ(cancelled, before);
    }
    if (row.pause_applies) {
      // Paused at the time it is applied, not at the time it was requested.
      EXPECT_EQ(paused.state.pause_details(),
                std::pair(std::optional<std::string>("why"), std::optional<std::string>("ops")));
      EXPECT_EQ(std::get<State::Paused>(paused.state.kind).paused_at, later);
    } else {
      EXPECT_EQ(paused, before);
    }
    if (row.unpause_applies) {
      EXPECT_EQ(unpaused.state, in_state("InProgress").state);
      EXPECT_EQ(unpaused.updated_at, later.unix_seconds());
    } else {
      EXPECT_EQ(unpaused, before);
    }
  }
  // A state name a store reads back but does not know refuses nothing.
  EXPECT_EQ(accept_request("Archived", SignalKind::Cancel), A::Accepted);
  EXPECT_EQ(accept_request("Archived", SignalKind::Pause), A::Accepted);
}

// When a parked instance may go on. "event" is whether the store holds (or the caller took) an
// event for the signal wait.
TEST_F(TransitionsTest, ParkedDue) {
  const Instant soon = kStart.plus(Duration{1, 0});
  const struct {
    const char* name;
    WorkflowSnapshot snapshot;
    bool event;
    ParkedDue due;
  } cases[] = {
      {"delay at its wake time", at(Position::AtDelay{"d", kStart, kStart, "n"}), false,
       ParkedDue::DelayOver},
      {"delay a second early", at(Position::AtDelay{"d", kStart, soon, "n"}), false,
       ParkedDue::NotDue},
      {"signal without timeout", at(Position::AtSignal{"s", "go", std::nullopt, "n"}), false,
       ParkedDue::NotDue},
      {"signal with an event", at(Position::AtSignal{"s", "go", std::nullopt, "n"}), true,
       ParkedDue::EventBuffered},
      {"signal at its timeout", at(Position::AtSignal{"s", "go", kStart, "n"}), false,
       ParkedDue::TimedOut},
      {"event wins over a passed timeout", at(Position::AtSignal{"s", "go", kStart, "n"}), true,
       ParkedDue::EventBuffered},
      {"signal before its timeout", at(Position::AtSignal{"s", "go", soon, "n"}), false,
       ParkedDue::NotDue},
      {"fork past its wake time", at(Position::AtFork{"f", {}, kStart}), true, ParkedDue::NotDue},
      {"at a task", at(Position::AtTask{"t"}), true, ParkedDue::NotDue},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parked_due(c.snapshot, kStart, c.event), c.due) << c.name;
  }
  // A paused instance keeps its position but is not parked: nothing is due until it is unpaused.
  WorkflowSnapshot paused = at(Position::AtDelay{"d", kStart, kStart, "n"});
  paused.mark_paused(PauseRequest{std::nullopt, std::nullopt, kStart});
  EXPECT_EQ(parked_due(paused, kStart, true), ParkedDue::NotDue);
}

// Moving past a parked node and settling a signal wait: onto the next task, or completing with
// the node's result; and nothing at all when the instance is not (or no longer) parked at that
// very node.
TEST_F(TransitionsTest, MovingPastParkedNodes) {
  const auto delay = [](std::optional<std::string> next) {
    return at(Position::AtDelay{"d", kStart, kStart, std::move(next)});
  };
  const auto wait = [](std::optional<std::string> next) {
    return at(Position::AtSignal{"d", "go", std::nullopt, std::move(next)});
  };
  const auto move = [](WorkflowSnapshot& s) { return move_past_parked_node(s, "d"); };
  const auto settle = [](WorkflowSnapshot& s) { return settle_signal_wait(s, "d", bytes("p")); };
  WorkflowSnapshot paused = delay("n");
  paused.mark_paused(PauseRequest{std::nullopt, std::nullopt, kStart});

  const struct {
    const char* name;
    WorkflowSnapshot snapshot;
    std::function<bool(WorkflowSnapshot&)> apply;
    std::optional<State::Kind> after;  // none: untouched
    std::optional<Bytes> result;       // the node's result afterwards
  } cases[] = {
      {"delay with a next task", delay("n"), move,
       State::InProgress{{Position::AtTask{"n"}}, {{"d", {"d", bytes("in")}}}, "d"}, bytes("in")},
      {"last delay completes with its input", delay(std::nullopt), move,
       State::Completed{bytes("in")}, std::nullopt},
      {"signal with a next task", wait("n"), settle,
       State::InProgress{{Position::AtTask{"n"}}, {{"d", {"d", bytes("p")}}}, "d"}, bytes("p")},
      {"last signal completes with the payload", wait(std::nullopt), settle,
       State::Completed{bytes("p")}, std::nullopt},
      {"another node", delay("n"),
       [](WorkflowSnapshot& s) { return move_past_parked_node(s, "x"); }, std::nullopt,
       bytes("in")},
      {"settling a delay as a signal wait", delay("n"), settle, std::nullopt, bytes("in")},
      {"paused at the node", paused, move, std::nullopt, bytes("in")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSnapshot s = c.snapshot;
    clock_->advance(Duration{1, 0});
    EXPECT_EQ(c.apply(s), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(s.state.kind, *c.after);
      EXPECT_EQ(s.updated_at, clock_->now().unix_seconds());
    } else {
      EXPECT_EQ(s, c.snapshot);
    }
    EXPECT_EQ(s.get_task_result_bytes("d"), c.result);
  }
}

// Where a worker may still save over an instance: the task it took up, not finished, of the same
// definition; where a durable walk may still take an event: that node in any kind of position;
// and the node that a request applied to an idle instance records as interrupted.
TEST_F(TransitionsTest, StandingAtATask) {
  WorkflowSnapshot finished = at(Position::AtTask{"t"});
  finished.mark_task_completed("t", bytes("out"));
  WorkflowSnapshot paused = at(Position::AtTask{"t"});
  paused.mark_paused(PauseRequest{std::nullopt, std::nullopt, kStart});
  const struct {
    const char* name;
    WorkflowSnapshot stored;
    bool unfinished;                  // the argument of that name
    bool stands;                      // stands_at_task for task "t" of definition "h"
    bool on_node;                     // stands_at_node for node "t" of definition "h"
    std::optional<std::string> node;  // current_node_id
  } cases[] = {
      {"at the task", at(Position::AtTask{"t"}), true, true, true, "t"},
      {"at another task", at(Position::AtTask{"u"}), false, false, false, "u"},
      {"the task finished", finished, true, false, false, "t"},
      {"the task finished, result allowed", finished, false, true, true, "t"},
      {"paused there", paused, false, false, false, std::nullopt},
      {"parked at a delay", at(Position::AtDelay{"d", kStart, kStart, "t"}), false, false, false,
       "d"},
      {"parked at a fork", at(Position::AtFork{"f", {}, kStart}), false, false, false, "f"},
      {"parked at the signal wait", at(Position::AtSignal{"t", "go", std::nullopt, "u"}), true,
       false, true, "t"},
      {"not started", at(Position::NotStarted{}), false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stands_at_task(c.stored, "h", "t", c.unfinished), c.stands);
    EXPECT_EQ(stands_at_node(c.stored, "h", "t", c.unfinished), c.on_node);
    EXPECT_EQ(current_node_id(c.stored), c.node);
  }
  EXPECT_FALSE(stands_at_task(at(Position::AtTask{"t"}), "other-hash", "t", true));
  EXPECT_FALSE(stands_at_node(at(Position::AtTask{"t"}), "other-hash", "t", true));
}

}  // namespace
}  // namespace korvel_core
