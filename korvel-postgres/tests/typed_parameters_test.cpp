// Every id reaches the server whole, as a typed text parameter, and is never cut short into
// another instance's id. An instance id, signal name or worker id that no text value can hold (a
// NUL in it) is refused by the store before anything is sent, naming which id it is; a task id
// holding one is sent, and the server refuses it.

#include <functional>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::SignedDuration;
using korvel_persistence::EventUse;
using korvel_persistence::LeftInstance;
using korvel_persistence::WalkClaim;

// Adds nothing to StoreTest; every helper used below (save, run, load, count, message_of) comes
// from the shared test support.
class TypedParametersTest : public StoreTest {};

TEST_F(TypedParametersTest, IdsHoldingNulAreRefusedByEveryOperation) {
  // "a" exists in every table; each operation names "a" followed by a NUL and more, or names "a"
  // with a signal name, worker id or task id holding a NUL.
  const WorkflowSnapshot a = at_task("a", "t1");
  // Seeds instance "a" in every table exactly once, so the counts of 1 at the end show that no
  // refused call wrote anything.
  save(a);
  ASSERT_TRUE(run(store_->store_signal("a", SignalKind::Pause, request("p"))));
  ASSERT_TRUE(run(store_->send_event("a", "go", bytes("e"))));
  // Worker "w" holds the claim on "a"/"t1"; the last check reads it back to show that no refused
  // release or extend touched it.
  ASSERT_TRUE(run(store_->claim_task("a", "t1", "w", SignedDuration{60, 0})).value());
  // The length argument keeps the NUL and what follows it; built from the literal alone, the
  // string would stop at the NUL and become "a", the very id a cut-short parameter would hit.
  const std::string id("a\0b", 3);
  const std::string signal("go\0x", 4);
  const std::string worker("w\0x", 3);
  const std::string task("t1\0x", 4);
  // If this id were cut at its NUL, saving it would overwrite "a", which the load at the end would
  // catch.
  const WorkflowSnapshot named = at_task(id, "t1");
  // "a" parked at a wait for that signal: its row would hold the name.
  const WorkflowSnapshot waiting =
      in_progress("a", ExecutionPosition::AtSignal{"gate", signal, std::nullopt, "t2"});
  // Any valid use does here, because take_event must refuse on the id or name before it looks at
  // the use.
  const EventUse use{EventUse::SaveTaskResult{"t1"}};

  const auto refused = [](const char* what, const char* shown) {
    return std::string("Serialization error: ") + what + " \"" + shown +
           "\" holds a NUL character, which a PostgreSQL text value cannot hold";
  };
  const std::string instance_id = refused("instance id", R"(a\u0000b)");
  const std::string signal_name = refused("signal name", R"(go\u0000x)");
  const std::string worker_id = refused("worker id", R"(w\u0000x)");
  // The store does not check task ids, so this text comes from the server, which will not store a
  // 0x00 byte in UTF8 text.
  const std::string by_server =
      "Backend error: error returned from database: invalid byte sequence for encoding "
      "\"UTF8\": 0x00";

  using Op = std::function<std::string()>;
  const struct {
    const char* name;
    Op op;
    // Refers to the strings above, which stay alive through the loop because they are in the same
    // scope.
    const std::string& message;
  } cases[] = {
      {"save_snapshot", [&] { return message_of(run(store_->save_snapshot(named))); },
       instance_id},
      {"save_snapshot (awaited signal)",
       [&] { return message_of(run(store_->save_snapshot(waiting))); }, signal_name},
      {"save_run_start", [&] { return message_of(run(store_->save_run_start(named))); },
       instance_id},
      {"save_and_check_requests",
       [&] { return message_of(run(store_->save_and_check_requests(named, std::nullopt))); },
       instance_id},
      {"save_run_start_and_check_requests",
       [&] {
         // Here only the awaited signal name in `waiting` holds a NUL, since its instance is plain
         // "a", so the refusal names the signal.
         return message_of(run(store_->save_run_start_and_check_requests(waiting, std::nullopt)));
       },
       signal_name},
      {"load_snapshot", [&] { return message_of(run(store_->load_snapshot(id))); }, instance_id},
      {"save_task_result",
       [&] { return message_of(run(store_->save_task_result(id, "t1", bytes("x")))); },
       instance_id},
      {"store_signal",
       [&] { return message_of(run(store_->store_signal(id, SignalKind::Cancel, request("c")))); },
       instance_id},
      {"get_signal", [&] { return message_of(run(store_->get_signal(id, SignalKind::Pause))); },
       instance_id},
      {"clear_signal",
       [&] { return message_of(run(store_->clear_signal(id, SignalKind::Pause))); }, instance_id},
      {"send_event", [&] { return message_of(run(store_->send_event(id, "go", bytes("x")))); },
       instance_id},
      {"send_event (name)",
       [&] { return message_of(run(store_->send_event("a", signal, bytes("x")))); }, signal_name},
      {"consume_event", [&] { return message_of(run(store_->consume_event(id, "go"))); },
       instance_id},
      {"consume_event (name)", [&] { return message_of(run(store_->consume_event("a", signal))); },
       signal_name},
      {"take_event", [&] { return message_of(run(store_->take_event(id, "go", use))); },
       instance_id},
      {"take_event (name)", [&] { return message_of(run(store_->take_event("a", signal, use))); },
       signal_name},
      {"check_and_pause", [&] { return message_of(run(store_->check_and_pause(id))); },
       instance_id},
      {"check_and_cancel",
       [&] { return message_of(run(store_->check_and_cancel(id, std::nullopt))); }, instance_id},
      {"check_requests", [&] { return message_of(run(store_->check_requests(id, std::nullopt))); },
       instance_id},
      {"unpause", [&] { return message_of(run(store_->unpause(id))); }, instance_id},
      {"change_walk_claim",
       [&] {
         // The walk itself is ordinary, so only the instance id can cause the refusal.
         WalkClaim walk{"walk", SignedDuration{60, 0}, std::nullopt, "t1"};
         return message_of(run(store_->change_walk_claim(id, walk)));
       },
       instance_id},
      {"leave_instance",
       [&] {
         // Every field except the id is ordinary, so the refusal can only name the instance id.
         return message_of(run(store_->leave_instance(LeftInstance{id, "hash", "t1", 0, 0})));
       },
       instance_id},
      {"claim_task (worker)",
       [&] {
         // Only the worker id holds a NUL here, so the refusal must name the worker.
         return message_of(run(store_->claim_task("a", "t2", worker, SignedDuration{60, 0})));
       },
       worker_id},
      {"extend_task_claim",
       [&] {
         return message_of(run(store_->extend_task_claim(id, "t1", "w", SignedDuration{1, 0})));
       },
       instance_id},
      {"extend_task_claim (worker)",
       [&] {
         return message_of(
             run(store_->extend_task_claim("a", "t1", worker, SignedDuration{1, 0})));
       },
       worker_id},
      {"release_task_claim (worker)",
       [&] { return message_of(run(store_->release_task_claim("a", "t1", worker))); }, worker_id},
      {"find_available_tasks",
       [&] { return message_of(run(store_->find_available_tasks(worker, 10, std::nullopt))); },
       worker_id},
      {"claim_task (task)",
       [&] {
         // A task id holding a NUL gets past the store and is sent, and the server refuses it; the
         // claim on "t1" is left as it was.
         return message_of(run(store_->claim_task("a", task, "w", SignedDuration{60, 0})));
       },
       by_server},
      {"release_task_claim (task)",
       [&] { return message_of(run(store_->release_task_claim("a", task, "w"))); }, by_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(), c.message);
  }

  // After every refusal, "a" still matches what was saved, and each table holds only its seeded
  // row, so no id was cut down to "a" and written.
  EXPECT_EQ(load("a"), a);
  EXPECT_EQ(count("korvel_workflow_snapshots"), 1);
  EXPECT_EQ(count("korvel_workflow_snapshot_history"), 1);
  EXPECT_EQ(count("korvel_workflow_signals"), 1);
  EXPECT_EQ(count("korvel_workflow_events"), 1);
  // Still "w": neither the worker-NUL release nor the task-NUL release removed or replaced the
  // claim.
  EXPECT_EQ(value<std::string>("SELECT worker_id FROM korvel_task_claims", "worker_id"), "w");
}

}  // namespace
}  // namespace korvel_pg_test
