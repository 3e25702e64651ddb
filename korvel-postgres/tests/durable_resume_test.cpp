// Durable walks on the PostgreSQL store: two resumes of one instance at once, each on a pooled
// connection of its own, as two processes would run them.

#include "concurrent_resumes.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

// The stored history is the history table's: every save writes its version there.
TEST_F(StoreTest, NoWalkRewindsAnotherOrUsesAnEventTwice) {
  auto history = [this](const std::string& id) {
    std::vector<WorkflowSnapshot> versions;
    for (const Row& row : rows("SELECT data FROM korvel_workflow_snapshot_history WHERE "
                               "instance_id = '" + id + "' ORDER BY version")) {
      auto data = row.get<korvel_core::Bytes>("data");
      EXPECT_TRUE(data) << data.error().message();
      if (!data) continue;
      auto snapshot = store_->decode(*data);
      EXPECT_TRUE(snapshot) << snapshot.error().message();
      if (snapshot) versions.push_back(std::move(*snapshot));
    }
    return versions;
  };
  korvel_runtime::concurrent_resumes::expect_concurrent_resumes_hold(io_, store_, history);
}

}  // namespace
}  // namespace korvel_pg_test
