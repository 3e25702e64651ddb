// Durable walks on the PostgreSQL store: two resumes of one instance at once, each on a pooled
// connection of its own, as two processes would run them.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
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

// A worker polls before each task that a resume runs, past stored results and at a parked fork:
// it is offered nothing of the instance, whose place the walk holds until a save moves it on.
TEST_F(StoreTest, NoPollTakesTheInstanceFromUnderAWalk) {
  korvel_runtime::claim_windows::expect_no_poll_takes_the_instance_from_under_a_walk(io_, store_);
}

// A row whose derived columns disagree with its data (a trigger, a fix made by hand, a writer of
// another version) refuses every conditional claim, while the instance read again stands where the
// resume read it: the resume ends at once with a storage error naming the instance, runs nothing,
// and does not try the claim again and again.
TEST_F(StoreTest, AClaimTheRowCannotGrantEndsTheResume) {
  using korvel_runtime::claim_windows::Call;
  const std::vector<std::string> changes = {
      "completed_task_count = completed_task_count + 1",
      "status = 'Paused'",
      "status = 'Completed'",
      "status = 'Failed'",
      "status = 'Cancelled'",
      "current_task_id = 'c'",
      "current_task_id = NULL",
      "definition_hash = 'other'",
  };
  const std::shared_ptr<const korvel_runtime::concurrent_resumes::WC> root =
      korvel_runtime::concurrent_resumes::task(
          "a", korvel_runtime::concurrent_resumes::task(
                   "b", korvel_runtime::concurrent_resumes::task("c")));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i]);
    const std::string id = "disagreeing-" + std::to_string(i);
    // The run stops at "b" (interrupted, as by Ctrl-C): the instance stays stored there.
    auto before = std::make_shared<std::vector<Call>>();
    auto stop_at_b = std::make_shared<const korvel_runtime::TaskExecutorFn>(
        [before](std::string task_id, Bytes input) {
          return korvel_runtime::claim_windows::stop_at(before, "b", std::move(task_id),
                                                        std::move(input));
        });
    (void)run(korvel_runtime::run_block(id, "hash", "a", Bytes("in"), root, stop_at_b, store_));
    ASSERT_EQ(korvel_core::offered_task_id(load(id)), "b");
    exec("UPDATE korvel_workflow_snapshots SET " + changes[i] + " WHERE instance_id = '" + id +
         "'");

    auto calls = std::make_shared<std::vector<Call>>();
    asio::cancellation_signal stop;
    auto resumed = asio::co_spawn(
        io_,
        korvel_runtime::resume_block(
            id, "hash", root, korvel_runtime::claim_windows::recording(calls), store_,
            korvel_runtime::WalkClaimSettings{store_, "walk", korvel_core::SignedDuration{60, 0},
                                              nullptr}),
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Drives the resume until it ends or `until` passes; whether it ended.
    const auto drive_until = [&](std::chrono::steady_clock::time_point until) {
      while (resumed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= until) return false;
        if (io_.stopped()) io_.restart();
        io_.run_one_for(std::chrono::milliseconds(50));
      }
      return true;
    };
    if (!drive_until(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      ADD_FAILURE() << "the resume still tries the claim after 10 s";
      stop.emit(asio::cancellation_type::all);
      drive_until(std::chrono::steady_clock::time_point::max());  // ends at its cancellation
      return;
    }
    const auto outcome = resumed.get();
    EXPECT_EQ(korvel_runtime::concurrent_resumes::describe(outcome),
              "error: Backend error: the store did not write instance '" + id +
                  "', which still stands where this walk left it");
    EXPECT_TRUE(calls->empty()) << "the resume ran " << calls->front().task_id;
  }
}

}  // namespace
}  // namespace korvel_pg_test
