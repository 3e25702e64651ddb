// A row too large for the server is refused before anything is sent: as Serialization naming its
// size and the limit, with nothing written and the connection kept. A store with a limit far below
// the server's gigabyte stands in for a snapshot of that size.

#include <charconv>
#include <functional>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::AvailableTask;
using korvel_persistence::EventUse;
using korvel_persistence::WhereLeft;
using P = korvel_core::ExecutionPosition;

constexpr std::size_t kLimit = 4096;

class RowLimitTest : public StoreTest {
 protected:
  // A second store on the fixture's database that takes rows of at most `limit` bytes; the
  // fixture's own store keeps the server's limit and sets up what the limited one refuses.
  std::shared_ptr<PostgresBackend> limited(std::size_t limit) {
    StoreOptions options;
    options.max_row_bytes = limit;
    auto store = run(PostgresBackend::connect(url_, options));
    EXPECT_TRUE(store) << store.error().message();
    return store.value_or(nullptr);
  }

  std::vector<std::string> table(const std::string& select) {
    std::vector<std::string> out;
    for (const Row& row : rows(select)) out.push_back(row.get<std::string>("r").value_or("?"));
    return out;
  }
  // Everything the store writes, as text, to compare before and after.
  std::vector<std::string> everything() {
    std::vector<std::string> all;
    for (const char* select :
         {"SELECT s::text AS r FROM korvel_workflow_snapshots s ORDER BY instance_id",
          "SELECT h::text AS r FROM korvel_workflow_snapshot_history h ORDER BY id",
          "SELECT t::text AS r FROM korvel_workflow_tasks t ORDER BY instance_id, task_id",
          "SELECT e::text AS r FROM korvel_workflow_events e ORDER BY id",
          "SELECT g::text AS r FROM korvel_workflow_signals g ORDER BY instance_id, kind"}) {
      for (std::string& row : table(select)) all.push_back(std::move(row));
    }
    return all;
  }
};

// The size that a refusal's text names.
std::size_t named_size(const std::string& message) {
  const std::string before = "its row would take ";
  const std::size_t at = message.find(before);
  std::size_t size = 0;
  if (at != std::string::npos) {
    const char* first = message.data() + at + before.size();
    std::from_chars(first, message.data() + message.size(), size);
  }
  return size;
}

// Every operation that writes a snapshot row measures the row it would write (the snapshot the
// caller gives, or the stored one as the operation changes it), and so does the write of an
// event: none sends one past the limit, each leaves every table as it was, and the store goes on
// working.
TEST_F(RowLimitTest, EveryWriteOfAnOversizedRowIsRefusedAndWritesNothing) {
  const std::string big(kLimit, 'x');
  WorkflowSnapshot oversized = at_task("a", "t1");
  oversized.initial_input = bytes(big);
  // What the limited store is asked to change, set up through the unlimited one: an instance with
  // an event to take. (A request too large to apply is the next test's.)
  save(at_task("a", "t1"));
  ASSERT_TRUE(run(store_->send_event("a", "small", bytes("e"))));
  ASSERT_TRUE(run(store_->send_event("a", "big", bytes(big))));
  const std::vector<std::string> before = everything();
  const auto store = limited(kLimit);
  ASSERT_TRUE(store);

  const WhereLeft at_t1 = where_left("t1", true);
  const EventUse save_oversized{
      EventUse::SaveSnapshot{[&](const Bytes&) { return oversized; }, at_t1}};
  const EventUse record_result{EventUse::SaveTaskResult{"t1"}};
  using Op = std::function<std::string()>;
  const std::pair<const char*, Op> cases[] = {
      {"save_snapshot", [&] { return message_of(run(store->save_snapshot(oversized))); }},
      {"save_snapshot under a condition",
       [&] { return message_of(run(store->save_snapshot(oversized, &at_t1))); }},
      {"save_and_check_requests",
       [&] { return message_of(run(store->save_and_check_requests(oversized, "t1"))); }},
      {"save_task_result",
       [&] { return message_of(run(store->save_task_result("a", "t1", bytes(big)))); }},
      {"take_event (snapshot)",
       [&] { return message_of(run(store->take_event("a", "small", save_oversized))); }},
      {"take_event (result)",
       [&] { return message_of(run(store->take_event("a", "big", record_result))); }},
      {"send_event", [&] { return message_of(run(store->send_event("a", "go", bytes(big)))); }},
  };
  const std::string limit_text =
      " bytes, more than the " + std::to_string(kLimit) + " bytes that fit in one PostgreSQL row";
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    const std::string message = op();
    const std::string what = std::string_view(name) == "send_event" ? "signal payload" : "snapshot";
    EXPECT_TRUE(message.starts_with("Serialization error: " + what +
                                    " too large to store: its row would take "))
        << message;
    EXPECT_TRUE(message.ends_with(limit_text)) << message;
    EXPECT_GT(named_size(message), kLimit) << message;
  }
  EXPECT_EQ(everything(), before);

  // Nothing was sent that the server would drop the connection for: the same store still writes.
  ASSERT_EQ(message_of(run(store->save_snapshot(at_task("a", "t2")))), "ok");
  EXPECT_EQ(load("a"), at_task("a", "t2"));
}

// A signal wait that the poll settles with an event its instance cannot hold beside what it holds
// (the payload fits an event row and the smallest snapshot) would be refused at every poll: the
// poll ends that instance Failed with the refusal's text and takes the event with that end, as a
// walk's refused take ends it, and offers the other instances' tasks.
TEST_F(RowLimitTest, ASettleTooLargeToStoreEndsItsInstanceAtThePoll) {
  const std::size_t limit = 6000;
  save(in_progress("big", P::AtSignal{"s", "go", std::nullopt, "t2"},
                   bytes(std::string(limit / 6, 'i'))));
  save(at_task("other", "t1"));
  const auto store = limited(limit);
  ASSERT_TRUE(store);
  ASSERT_EQ(message_of(run(store->send_event("big", "go", bytes(std::string(limit / 8, 'p'))))),
            "ok");

  auto tasks = run(store->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(*tasks, (std::vector<AvailableTask>{{"other", "t1", "hash", bytes("input")}}));
  const WorkflowSnapshot stored = load("big");
  const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&stored.state.kind);
  ASSERT_NE(failed, nullptr) << stored.state.name();
  EXPECT_TRUE(failed->error.starts_with("Serialization error: snapshot too large to store"))
      << failed->error;
  EXPECT_EQ(count("korvel_workflow_events"), 0);
}

// A request whose reason the instance cannot hold once applied would be refused at every check,
// and every poll would meet it before the instances it serves. Each check that meets one ends the
// instance Failed with the refusal's text and removes the request, answering the refusal once;
// the poll does the same and offers the other instances' tasks.
TEST_F(RowLimitTest, ARequestTooLargeToApplyEndsOnlyItsOwnInstance) {
  const std::string big(kLimit, 'x');
  for (const char* id : {"p", "c", "r", "polled", "ready"}) save(at_task(id, "t1"));
  ASSERT_TRUE(run(store_->store_signal("p", SignalKind::Pause, request(big))));
  ASSERT_TRUE(run(store_->store_signal("c", SignalKind::Cancel, request(big))));
  ASSERT_TRUE(run(store_->store_signal("r", SignalKind::Pause, request(big))));
  ASSERT_TRUE(run(store_->store_signal("polled", SignalKind::Cancel, request(big))));
  const auto store = limited(kLimit);
  ASSERT_TRUE(store);

  using Op = std::function<std::string()>;
  const std::pair<const char*, Op> checks[] = {
      {"p", [&] { return message_of(run(store->check_and_pause("p"))); }},
      {"c", [&] { return message_of(run(store->check_and_cancel("c", std::nullopt))); }},
      {"r", [&] { return message_of(run(store->check_requests("r", "t1"))); }},
  };
  for (const auto& [id, check] : checks) {
    SCOPED_TRACE(id);
    const std::string message = check();
    EXPECT_TRUE(message.starts_with(
        "Serialization error: snapshot too large to store: its row would take "))
        << message;
    EXPECT_GT(named_size(message), kLimit) << message;
    const WorkflowSnapshot ended = load(id);
    const auto* failed = std::get_if<WorkflowSnapshotState::Failed>(&ended.state.kind);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, message);
    EXPECT_EQ(check(), "ok");  // the request is gone with the instance's end
  }

  auto tasks = run(store->find_available_tasks("w1", 10, std::nullopt));
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().instance_id, "ready");
  EXPECT_TRUE(std::holds_alternative<WorkflowSnapshotState::Failed>(load("polled").state.kind));
  EXPECT_TRUE(table("SELECT instance_id AS r FROM korvel_workflow_signals").empty());
}

// The limit holds for the whole row, not for `data` alone: the failure text of a Failed snapshot
// is written again in its own column, and a row exactly at the limit is taken.
TEST_F(RowLimitTest, TheLimitCountsEveryValueOfTheRow) {
  WorkflowSnapshot failed = at_task("a", "t1");
  failed.mark_failed(std::string(2000, 'e'));
  const auto data = store_->encode(failed);
  ASSERT_TRUE(data);

  const auto refused = run(limited(1)->save_snapshot(failed));
  ASSERT_FALSE(refused);
  const std::size_t size = named_size(refused.error().message());
  EXPECT_GE(size, data->size() + 2000);

  EXPECT_EQ(message_of(run(limited(size - 1)->save_snapshot(failed))),
            "Serialization error: snapshot too large to store: its row would take " +
                std::to_string(size) + " bytes, more than the " + std::to_string(size - 1) +
                " bytes that fit in one PostgreSQL row");
  EXPECT_EQ(count("korvel_workflow_snapshots"), 0);
  EXPECT_EQ(message_of(run(limited(size)->save_snapshot(failed))), "ok");
  EXPECT_EQ(load("a"), failed);
}

// A signal payload is measured where it will be stored: its use writes it into a snapshot, where
// each byte takes up to four as a decimal element, and the smallest snapshot that can hold it is
// the instance completed with it as its output, with what every instance holds besides (its
// definition's hash, the input of a run given nothing, its times). So a payload is accepted exactly
// up to the limit at which that snapshot can be stored, and refused below it, naming that
// snapshot's size, before anything is buffered: a payload that fits its event row but could never
// be taken would stay first in its queue. Every width of element counts: one digit, two, three, and
// none at all.
TEST_F(RowLimitTest, ASignalPayloadIsMeasuredInTheSmallestSnapshotThatHoldsIt) {
  std::string every_value;
  for (int b = 0; b < 256; ++b) every_value += static_cast<char>(b);
  const std::string payloads[] = {"", std::string(300, '\x07'), std::string(300, 'x'),
                                  std::string(300, '\xc8'), every_value};
  std::int64_t accepted = 0;
  for (const std::string& payload : payloads) {
    SCOPED_TRACE("payload of " + std::to_string(payload.size()) + " bytes");
    WorkflowSnapshot holding =
        WorkflowSnapshot::with_initial_input("a", std::string(64, 'f'), bytes("null"));
    holding.state.kind = korvel_core::WorkflowSnapshotState::Completed{bytes(payload)};
    const auto measured = run(limited(1)->save_snapshot(holding));
    ASSERT_FALSE(measured);
    const std::size_t size = named_size(measured.error().message());
    ASSERT_GT(size, 2 * payload.size());

    EXPECT_EQ(message_of(run(limited(size - 1)->send_event("a", "go", bytes(payload)))),
              "Serialization error: signal payload too large to store: its row would take " +
                  std::to_string(size) + " bytes, more than the " + std::to_string(size - 1) +
                  " bytes that fit in one PostgreSQL row");
    EXPECT_EQ(count("korvel_workflow_events"), accepted);
    EXPECT_EQ(message_of(run(limited(size)->send_event("a", "go", bytes(payload)))), "ok");
    EXPECT_EQ(count("korvel_workflow_events"), ++accepted);
  }

  // The event row still counts where it is the larger: a long signal name with a small payload.
  const std::string name(kLimit, 'n');
  EXPECT_EQ(message_of(run(limited(kLimit)->send_event("a", name, bytes("1")))),
            "Serialization error: signal payload too large to store: its row would take " +
                std::to_string(1 + 1 + kLimit) + " bytes, more than the " +
                std::to_string(kLimit) + " bytes that fit in one PostgreSQL row");
  EXPECT_EQ(count("korvel_workflow_events"), accepted);
}

}  // namespace
}  // namespace korvel_pg_test
