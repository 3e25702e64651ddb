// The in-memory store's snapshots, pending requests and signal events.

#include "test_support.hpp"

namespace korvel_test {
namespace {

using SnapshotsTest = StoreTest;
using SignalsTest = StoreTest;
using EventsTest = StoreTest;

// Saving twice under one id keeps only the second snapshot. load returns its own copy, so editing
// what it returned cannot reach the stored snapshot.
TEST_F(SnapshotsTest, StoresIndependentCopiesAndReplacesWholeSnapshots) {
  // message_of turns the failed result into its text, so a mismatch shows the actual message or
  // "ok" beside the expected one.
  EXPECT_EQ(message_of(run(store_->load_snapshot("ghost"))), "Snapshot not found: ghost");

  save(at_task("wf", "t1"));
  save(at_task("wf", "t2"));
  WorkflowSnapshot loaded = load("wf");
  EXPECT_EQ(loaded, at_task("wf", "t2"));

  loaded.mark_task_completed("t2", bytes("changed"));
  EXPECT_EQ(load("wf"), at_task("wf", "t2"));  // the stored snapshot is not the loaded copy
}

// A result is recorded only while the instance is InProgress. On a Completed snapshot the call
// still succeeds, and it leaves the snapshot untouched.
TEST_F(SnapshotsTest, SaveTaskResultActsOnlyInProgress) {
  save(at_task("running", "t1"));
  // ASSERT stops the test here, because every check after it reads the stored result.
  ASSERT_TRUE(run(store_->save_task_result("running", "t1", bytes("out"))).has_value());
  // The expectation applies the same completion to a fresh t1 snapshot. Only its state is
  // compared, not the whole snapshot.
  WorkflowSnapshot expected = at_task("running", "t1");
  expected.mark_task_completed("t1", bytes("out"));
  const WorkflowSnapshot stored = load("running");
  EXPECT_EQ(stored.get_task_result_bytes("t1"), bytes("out"));
  EXPECT_EQ(stored.state, expected.state);

  const WorkflowSnapshot done = in_state("done", "Completed");
  save(done);
  // A late result on a finished instance is not refused. The equality that follows proves nothing
  // was written.
  EXPECT_TRUE(run(store_->save_task_result("done", "t1", bytes("late"))).has_value());
  EXPECT_EQ(load("done"), done);

  EXPECT_EQ(message_of(run(store_->save_task_result("ghost", "t1", bytes("x")))),
            "Snapshot not found: ghost");
}

// store_signal by kind and stored state: "record" stores the request, "accept" succeeds and
// stores nothing, anything else is the exact refusal.
TEST_F(SignalsTest, StoreSignalByKindAndState) {
  const struct {
    SignalKind kind;
    const char* state;
    const char* outcome;
  } cases[] = {
      {SignalKind::Cancel, "InProgress", "record"},
      {SignalKind::Cancel, "Paused", "record"},
      {SignalKind::Cancel, "Completed", "Cannot cancel workflow in state: Completed"},
      {SignalKind::Cancel, "Failed", "Cannot cancel workflow in state: Failed"},
      {SignalKind::Cancel, "Cancelled", "accept"},
      {SignalKind::Pause, "InProgress", "record"},
      {SignalKind::Pause, "Paused", "accept"},
      {SignalKind::Pause, "Completed", "Cannot pause workflow in state: Completed"},
      {SignalKind::Pause, "Failed", "Cannot pause workflow in state: Failed"},
      {SignalKind::Pause, "Cancelled", "Cannot pause workflow in state: Cancelled"},
  };
  for (const auto& c : cases) {
    // Each case gets an id built from the kind's name and the state. No two cases share a stored
    // snapshot, and a failed EXPECT names its case.
    const std::string id = std::string(korvel_core::signal_kind_name(c.kind)) + "-" + c.state;
    save(in_state(id, c.state));
    const auto stored = run(store_->store_signal(id, c.kind, request("why")));
    // get_signal runs even after a refusal. Its value is the pending request, or none when nothing
    // was stored.
    const auto pending = run(store_->get_signal(id, c.kind)).value();
    // A successful store is split by whether a request is now pending. For example, Pause on a
    // Paused instance succeeds with nothing pending, which gives "accept".
    const std::string outcome = stored ? (pending ? "record" : "accept") : message_of(stored);
    EXPECT_EQ(outcome, c.outcome) << id;
    // A refusal must leave no pending request and the snapshot exactly as it was saved.
    if (!stored) {
      EXPECT_FALSE(pending.has_value()) << id;
      EXPECT_EQ(load(id), in_state(id, c.state)) << id;
    }
  }
  EXPECT_EQ(message_of(run(store_->store_signal("ghost", SignalKind::Pause, request("x")))),
            "Snapshot not found: ghost");
}

TEST_F(SignalsTest, LaterRequestReplacesEarlierAndKindsAreIndependent) {
  save(at_task("wf", "t1"));
  ASSERT_TRUE(run(store_->store_signal("wf", SignalKind::Pause, request("first"))).has_value());
  // The second Pause request overwrites the first, as the get_signal check of "second" shows.
  ASSERT_TRUE(run(store_->store_signal("wf", SignalKind::Pause, request("second"))).has_value());
  ASSERT_TRUE(run(store_->store_signal("wf", SignalKind::Cancel, request("stop"))).has_value());
  EXPECT_EQ(run(store_->get_signal("wf", SignalKind::Pause)).value(), request("second"));

  const auto& signals = Peer::maps(*store_).signals;
  // Each call takes the map's read lock afresh, so it sees the map as each clear left it.
  auto entries = [&] { return (*signals.read())->size(); };
  ASSERT_TRUE(run(store_->clear_signal("wf", SignalKind::Pause)).has_value());
  EXPECT_EQ(run(store_->get_signal("wf", SignalKind::Cancel)).value(), request("stop"));
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(run(store_->clear_signal("wf", SignalKind::Cancel)).has_value());
  EXPECT_EQ(entries(), 0u);  // the instance's entry goes with its last request
  // Clearing a request that is already gone still succeeds.
  EXPECT_TRUE(run(store_->clear_signal("wf", SignalKind::Cancel)).has_value());
  // An id that was never saved yields no request rather than a NotFound failure.
  EXPECT_EQ(run(store_->get_signal("never", SignalKind::Cancel)).value(), std::nullopt);
}

// A Pause sent to an already Paused instance is accepted but not kept, as
// StoreSignalByKindAndState shows. After unpause, check_and_pause finds no request and answers
// false.
TEST_F(SignalsTest, PauseRequestOnPausedInstanceDoesNotPauseAgainAfterUnpause) {
  save(in_state("wf", "Paused"));
  ASSERT_TRUE(run(store_->store_signal("wf", SignalKind::Pause, request("again"))).has_value());
  ASSERT_TRUE(run(store_->unpause("wf")).has_value());
  EXPECT_EQ(run(store_->check_and_pause("wf")), BackendResult<bool>(false));
}

// Events are queued per pair of instance id and signal name, and each queue is consumed oldest
// first.
TEST_F(EventsTest, QueuesAreFirstInFirstOutPerInstanceAndSignalName) {
  // No snapshot is needed to buffer an event.
  ASSERT_TRUE(run(store_->send_event("wf", "approve", bytes("A"))).has_value());
  ASSERT_TRUE(run(store_->send_event("wf", "approve", bytes("B"))).has_value());
  ASSERT_TRUE(run(store_->send_event("wf", "reject", bytes("R"))).has_value());
  ASSERT_TRUE(run(store_->send_event("other", "approve", bytes("O"))).has_value());

  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), bytes("A"));
  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), bytes("B"));
  // A drained queue yields nullopt, not a failure.
  EXPECT_EQ(run(store_->consume_event("wf", "approve")).value(), std::nullopt);
  EXPECT_EQ(run(store_->consume_event("wf", "reject")).value(), bytes("R"));
  EXPECT_EQ(run(store_->consume_event("other", "approve")).value(), bytes("O"));
  EXPECT_EQ((*Peer::maps(*store_).events.read())->size(), 0u);  // emptied queues are removed
}

// ("a:b", "c") and ("a", "b:c") would both read "a:b:c" if joined with a colon. Consuming the
// second must not take the event sent to the first.
TEST_F(EventsTest, PairKeysDoNotCollideOnSeparators) {
  ASSERT_TRUE(run(store_->send_event("a:b", "c", bytes("1"))).has_value());
  EXPECT_EQ(run(store_->consume_event("a", "b:c")).value(), std::nullopt);
  EXPECT_EQ(run(store_->consume_event("a:b", "c")).value(), bytes("1"));
}

}  // namespace
}  // namespace korvel_test
