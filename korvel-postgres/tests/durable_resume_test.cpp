// Durable walks on the PostgreSQL store: two resumes of one instance at once, each on a pooled
// connection of its own, as two processes would run them.

#include <cstdint>
#include <numeric>

#include "claim_windows.hpp"
#include "concurrent_resumes.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

// The stored history is the history table's, in the order written: every save writes its
// version there, numbered 1..n with no number repeated, however the walks' saves race.
TEST_F(StoreTest, NoWalkRewindsAnotherOrUsesAnEventTwice) {
  auto history = [this](const std::string& id) {
    std::vector<WorkflowSnapshot> versions;
    std::vector<std::int32_t> numbers;
    for (const Row& row : rows("SELECT version, data FROM korvel_workflow_snapshot_history WHERE "
                               "instance_id = '" + id + "' ORDER BY id")) {
      auto number = row.get<std::int32_t>("version");
      EXPECT_TRUE(number) << number.error().message();
      numbers.push_back(number.value_or(0));
      auto data = row.get<korvel_core::Bytes>("data");
      EXPECT_TRUE(data) << data.error().message();
      if (!data) continue;
      auto snapshot = store_->decode(*data);
      EXPECT_TRUE(snapshot) << snapshot.error().message();
      if (snapshot) versions.push_back(std::move(*snapshot));
    }
    std::vector<std::int32_t> one_to_n(numbers.size());
    std::iota(one_to_n.begin(), one_to_n.end(), 1);
    EXPECT_EQ(numbers, one_to_n) << "the history versions of " << id;
    return versions;
  };
  korvel_runtime::concurrent_resumes::expect_concurrent_resumes_hold(io_, store_, history);
}

// Another runner carries the instance on right before each claim a walk takes after a read or a
// write that took none: the claim's own statement finds the instance moved on, and the walk runs
// none of it again.
TEST_F(StoreTest, NoWalkRunsWhatAnotherFinishedBeforeItsClaim) {
  korvel_runtime::claim_windows::expect_no_walk_runs_what_another_finished(io_, store_);
}

}  // namespace
}  // namespace korvel_pg_test
