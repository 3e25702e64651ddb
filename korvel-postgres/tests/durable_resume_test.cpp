// Durable walks on the PostgreSQL store: two resumes of one instance at once, each on a pooled
// connection of its own, as two processes would run them.

#include "concurrent_resumes.hpp"
#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

TEST_F(StoreTest, TwoResumesAtOnceTakeEachBufferedEventOnce) {
  korvel_runtime::concurrent_resumes::expect_each_event_taken_once(
      korvel_runtime::concurrent_resumes::resume_twice_at_once(io_, store_, "wf"));
}

}  // namespace
}  // namespace korvel_pg_test
