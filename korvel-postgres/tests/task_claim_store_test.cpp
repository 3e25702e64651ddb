// Task claims: taking one (alone and raced), extending and releasing it, their refusals, and the
// test for a live one.

#include <limits>
#include <vector>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Duration;
using korvel_core::SignedDuration;
using korvel_core::TaskClaim;

class ClaimStoreTest : public StoreTest {
 protected:
  BackendResult<std::optional<TaskClaim>> claim(const std::string& worker,
                                                std::optional<SignedDuration> ttl = SignedDuration{
                                                    60, 0}) {
    return run(store_->claim_task("wf", "t1", worker, ttl));
  }
  // The stored claim as "worker expiry-in-Unix-microseconds" ("-" for none), or "none".
  std::string stored() {
    const auto found = rows(
        "SELECT worker_id || ' ' || "
        "coalesce((extract(epoch FROM expires_at) * 1000000)::bigint::text, '-') "
        "AS c FROM korvel_task_claims");
    return found.empty() ? "none" : found[0].get<std::string>("c").value();
  }
  // `at` in Unix microseconds, as stored() shows it (whole microseconds only).
  static std::string micros(Instant at) {
    return std::to_string(at.secs * 1'000'000 + at.nanos / 1000);
  }
  static std::string micros(std::int64_t unix_secs) {
    return micros(Instant::from_unix_seconds(unix_secs));
  }
  // The process clock moved by `secs` (negative: into the past) for what follows.
  void shift_clock(std::int64_t secs) {
    clock_->set(Instant::from_unix_seconds(now().secs + secs));
  }
};

// claim_task against the claim row already there: none, one without expiry, a live one, and one
// whose expiry has passed by the server's clock (written by a worker whose clock was an hour
// behind).
TEST_F(ClaimStoreTest, ClaimIsTakenOnlyWithoutALiveClaim) {
  const std::int64_t start = now().secs;
  const struct {
    const char* before;
    const char* claimer;
    bool granted;
  } cases[] = {
      {"none", "w2", true},    {"forever", "w2", false}, {"forever", "w1", false},
      {"live", "w2", false},   {"live", "w1", false},    {"expired", "w2", true},
      {"expired", "w1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.claimer);
    exec("DELETE FROM korvel_task_claims");
    const std::string before = c.before;
    if (before == "forever") {
      ASSERT_TRUE(claim("w1", std::nullopt).value());
    }
    if (before == "live") {
      ASSERT_TRUE(claim("w1").value());
    }
    if (before == "expired") {
      shift_clock(-3600);
      ASSERT_TRUE(claim("w1").value());
      clock_->set(Instant::from_unix_seconds(start));
    }
    const std::string row_before = stored();

    const auto granted = claim(c.claimer);
    ASSERT_TRUE(granted) << granted.error().message();
    EXPECT_EQ(granted->has_value(), c.granted);
    if (c.granted) {
      const TaskClaim& got = **granted;
      EXPECT_EQ(got.instance_id, "wf");
      EXPECT_EQ(got.task_id, "t1");
      EXPECT_EQ(got.worker_id, c.claimer);
      EXPECT_EQ(got.expires_at, Instant::from_unix_seconds(start + 60));
      EXPECT_EQ(
          got.claimed_at,
          value<std::int64_t>(
              "SELECT extract(epoch FROM claimed_at)::bigint AS s FROM korvel_task_claims", "s"));
      EXPECT_EQ(stored(), std::string(c.claimer) + " " + micros(start + 60));
    } else {
      EXPECT_EQ(stored(), row_before);
    }
  }
}

// A claim lapses its lifetime after it was taken, to the column's microsecond (rounded up, so
// never earlier), not at the next whole second: a 0.5 s claim taken 0.7 s into a second expires
// 1.2 s into it, and the server, by its own clock, sees it lapse then.
TEST_F(ClaimStoreTest, ClaimExpiryKeepsTheLifetimeToTheMicrosecond) {
  const std::int64_t start = now().secs;
  clock_->set(Instant{start, 700'000'500});
  const auto granted = claim("w1", SignedDuration{0, 500'000'000});
  ASSERT_TRUE(granted && *granted);
  EXPECT_EQ((*granted)->expires_at, (Instant{start + 1, 200'001'000}));
  EXPECT_EQ(stored(), "w1 " + micros(Instant{start + 1, 200'001'000}));

  // By the server's running clock: a claim of 0.5 s from now is live, and dead 0.5 s later.
  exec("DELETE FROM korvel_task_claims");
  const auto server_micros =
      value<std::int64_t>("SELECT (extract(epoch FROM now()) * 1000000)::bigint AS us", "us");
  clock_->set(Instant{server_micros / 1'000'000,
                      static_cast<std::uint32_t>(server_micros % 1'000'000 * 1000)});
  ASSERT_TRUE(claim("w1", SignedDuration{0, 500'000'000}).value());
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) AS n FROM korvel_task_claims "
                                "WHERE expires_at - now() <= interval '0.5 s'",
                                "n"),
            1);
}

TEST_F(ClaimStoreTest, ClaimWhoseExpiryLeavesTheTimeRangeHasNone) {
  const auto granted = claim("w1", SignedDuration{std::numeric_limits<std::int64_t>::max(), 0});
  ASSERT_TRUE(granted && *granted);
  EXPECT_EQ((*granted)->expires_at, std::nullopt);
  EXPECT_EQ(stored(), "w1 -");
}

// Workers on many connections claim one task at once: exactly one gets it.
TEST_F(ClaimStoreTest, RacedClaimIsGrantedOnce) {
  constexpr int kWorkers = 16;
  std::vector<std::string> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back("w" + std::to_string(i));
  const std::string instance = "wf";
  const std::string task = "t1";
  std::vector<asio::awaitable<BackendResult<std::optional<TaskClaim>>>> claims;
  for (const auto& worker : workers) {
    claims.push_back(store_->claim_task(instance, task, worker, SignedDuration{60, 0}));
  }
  int granted = 0;
  for (const auto& result : run_together(std::move(claims))) {
    ASSERT_TRUE(result) << result.error().message();
    if (*result) {
      ++granted;
      EXPECT_EQ(stored(), (*result)->worker_id + " " + micros(now().secs + 60));
    }
  }
  EXPECT_EQ(granted, 1);
}

// release_task_claim and extend_task_claim: the refusals (missing claim first, then holder) and
// what each leaves stored. Each case starts from w1's claim taken with a 60 s lifetime (or none
// with `forever`) by a clock `taken_secs_ago` behind the current one.
TEST_F(ClaimStoreTest, ReleaseAndExtend) {
  const std::int64_t start = now().secs;
  const std::string expiry = micros(start + 60);
  const struct {
    const char* name;
    bool forever;
    std::int64_t taken_secs_ago;
    const char* op;  // "release", or "extend" by `by`
    SignedDuration by;
    const char* instance;
    const char* worker;
    const char* outcome;
    std::string after;  // stored() afterwards
  } cases[] = {
      {"release unknown pair", false, 0, "release", {}, "other", "w1",
       "Snapshot not found: other:t1", "w1 " + expiry},
      {"release by another worker", false, 0, "release", {}, "wf", "w2",
       "Backend error: Claim owned by different worker: w1", "w1 " + expiry},
      {"release by holder", false, 0, "release", {}, "wf", "w1", "ok", "none"},
      {"extend unknown pair", false, 0, "extend", {300, 0}, "other", "w1",
       "Snapshot not found: other:t1", "w1 " + expiry},
      {"extend by another worker", false, 0, "extend", {300, 0}, "wf", "w2",
       "Backend error: Claim owned by different worker: w1", "w1 " + expiry},
      {"extend counts from the expiry", false, 0, "extend", {300, 0}, "wf", "w1", "ok",
       "w1 " + micros(start + 360)},
      {"extend by a fraction, rounded up to the microsecond", false, 0, "extend",
       {0, 250'000'500}, "wf", "w1", "ok", "w1 " + micros(Instant{start + 60, 250'001'000})},
      {"extend keeps no expiry", true, 0, "extend", {300, 0}, "wf", "w1", "ok", "w1 -"},
      {"extend beyond the time range", false, 0, "extend",
       {std::numeric_limits<std::int64_t>::max() / 1000, 0}, "wf", "w1",
       "Backend error: Time overflow",
       "w1 " + expiry},
      {"extended expired claim stays expired", false, 1000, "extend", {300, 0}, "wf", "w1", "ok",
       "w1 " + micros(start - 1000 + 360)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM korvel_task_claims");
    clock_->set(Instant::from_unix_seconds(start - c.taken_secs_ago));
    ASSERT_TRUE(
        claim("w1", c.forever ? std::nullopt : std::optional(SignedDuration{60, 0})).value());
    clock_->set(Instant::from_unix_seconds(start));

    const auto result =
        std::string(c.op) == "release"
            ? run(store_->release_task_claim(c.instance, "t1", c.worker))
            : run(store_->extend_task_claim(c.instance, "t1", c.worker, c.by));
    EXPECT_EQ(message_of(result), c.outcome);
    EXPECT_EQ(stored(), c.after);
  }
  // The last case's claim, extended but still expired, can be taken over.
  EXPECT_TRUE(claim("w2").value());
}

// has_live_claim of instance "wf" against the claim rows there, each taken by a clock
// `taken_secs_ago` behind the current one: any task of the instance counts, whoever holds it; a
// claim whose expiry the server's now() has passed counts as none though its row is still there;
// another instance's claim (its id starting like this one's) does not count.
TEST_F(ClaimStoreTest, LiveClaimOfAnInstance) {
  const std::int64_t start = now().secs;
  struct Taken {
    const char* instance;
    const char* task;
    std::optional<SignedDuration> ttl;
    std::int64_t taken_secs_ago;
  };
  const SignedDuration minute{60, 0};
  const struct {
    const char* name;
    std::vector<Taken> claims;
    bool live;
  } cases[] = {
      {"no claim", {}, false},
      {"live", {{"wf", "t1", minute, 0}}, true},
      {"live on another task", {{"wf", "t9", minute, 0}}, true},
      {"expired", {{"wf", "t1", minute, 3600}}, false},
      {"expired beside a live one", {{"wf", "t1", minute, 3600}, {"wf", "t2", minute, 0}}, true},
      {"without expiry", {{"wf", "t1", std::nullopt, 3600}}, true},
      {"another instance's", {{"wf2", "t1", minute, 0}, {"w", "f:t1", minute, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM korvel_task_claims");
    for (const Taken& taken : c.claims) {
      clock_->set(Instant::from_unix_seconds(start - taken.taken_secs_ago));
      const auto granted = run(store_->claim_task(taken.instance, taken.task, "w1", taken.ttl));
      ASSERT_TRUE(granted && *granted);
    }
    clock_->set(Instant::from_unix_seconds(start));
    EXPECT_EQ(run(store_->has_live_claim("wf")), BackendResult<bool>(c.live));
  }
}

}  // namespace
}  // namespace korvel_pg_test
