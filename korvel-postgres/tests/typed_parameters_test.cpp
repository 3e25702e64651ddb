// Every id reaches the server whole, as a typed text parameter: one holding a NUL byte is
// refused there, and never cut short into another instance's id.

#include <functional>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::SignedDuration;

class TypedParametersTest : public StoreTest {};

TEST_F(TypedParametersTest, IdsHoldingNulAreRefusedByEveryOperation) {
  // "a" exists in every table; each operation names "a" followed by a NUL and more.
  const WorkflowSnapshot a = at_task("a", "t1");
  save(a);
  ASSERT_TRUE(run(store_->store_signal("a", SignalKind::Pause, request("p"))));
  ASSERT_TRUE(run(store_->send_event("a", "go", bytes("e"))));
  ASSERT_TRUE(run(store_->claim_task("a", "t1", "w", SignedDuration{60, 0})).value());
  const std::string id("a\0b", 3);
  const std::string task("t1\0x", 4);
  WorkflowSnapshot named = at_task(id, "t1");

  using Op = std::function<std::string()>;
  const std::pair<const char*, Op> cases[] = {
      {"save_snapshot", [&] { return message_of(run(store_->save_snapshot(named))); }},
      {"load_snapshot", [&] { return message_of(run(store_->load_snapshot(id))); }},
      {"save_task_result",
       [&] { return message_of(run(store_->save_task_result(id, "t1", bytes("x")))); }},
      {"store_signal",
       [&] { return message_of(run(store_->store_signal(id, SignalKind::Cancel, request("c")))); }},
      {"get_signal", [&] { return message_of(run(store_->get_signal(id, SignalKind::Pause))); }},
      {"clear_signal",
       [&] { return message_of(run(store_->clear_signal(id, SignalKind::Pause))); }},
      {"send_event", [&] { return message_of(run(store_->send_event(id, "go", bytes("x")))); }},
      {"consume_event", [&] { return message_of(run(store_->consume_event(id, "go"))); }},
      {"consume_event (name)",
       [&] { return message_of(run(store_->consume_event("a", std::string("go\0", 3)))); }},
      {"check_and_pause", [&] { return message_of(run(store_->check_and_pause(id))); }},
      {"check_and_cancel",
       [&] { return message_of(run(store_->check_and_cancel(id, std::nullopt))); }},
      {"unpause", [&] { return message_of(run(store_->unpause(id))); }},
      {"claim_task",
       [&] {
         return message_of(run(store_->claim_task("a", task, "w", SignedDuration{60, 0})));
       }},
      {"extend_task_claim",
       [&] {
         return message_of(run(store_->extend_task_claim(id, "t1", "w", SignedDuration{1, 0})));
       }},
      {"release_task_claim",
       [&] { return message_of(run(store_->release_task_claim("a", task, "w"))); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(),
              "Backend error: error returned from database: invalid byte sequence for encoding "
              "\"UTF8\": 0x00");
  }

  EXPECT_EQ(load("a"), a);
  EXPECT_EQ(count("korvel_workflow_snapshots"), 1);
  EXPECT_EQ(count("korvel_workflow_signals WHERE kind = 'Pause'"), 1);
  EXPECT_EQ(count("korvel_workflow_events"), 1);
  EXPECT_EQ(count("korvel_task_claims"), 1);
}

}  // namespace
}  // namespace korvel_pg_test
