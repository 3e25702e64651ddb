// Task claims: taking one (alone and raced), extending and releasing it, their refusals, and the
// claims of durable walks.

#include <limits>
#include <vector>

#include "store_test_support.hpp"

namespace korvel_pg_test {
namespace {

using korvel_core::Duration;
using korvel_core::SignedDuration;
using korvel_core::TaskClaim;
using korvel_persistence::WalkClaim;
using korvel_persistence::WhereLeft;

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

// A walk's claim of t1 (holder "walk-a") against the row there: only a worker's live claim
// refuses it; it takes over any walk's claim, live or not, and a worker's whose expiry the
// server's clock has passed (written by a clock an hour behind). Once taken it refuses a worker as
// any live claim does, and its release by another walk (one that was overtaken) leaves it.
TEST_F(ClaimStoreTest, WalkClaimIsRefusedOnlyByALiveWorkerClaim) {
  const std::int64_t start = now().secs;
  const SignedDuration minute{60, 0};
  const struct {
    const char* before;
    bool taken;
  } cases[] = {
      {"none", true},       {"worker live", false}, {"worker expired", true},
      {"other walk", true}, {"own walk", true},     {"other walk expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    exec("DELETE FROM korvel_task_claims");
    const std::string before = c.before;
    if (before.ends_with("expired")) shift_clock(-3600);
    if (before.starts_with("worker")) {
      ASSERT_TRUE(claim("w1").value());
    } else if (before != "none") {
      WalkClaim walk{before == "own walk" ? "walk-a" : "walk-b", minute, std::nullopt, "t1"};
      ASSERT_TRUE(run(store_->change_walk_claim("wf", walk)).has_value());
      ASSERT_TRUE(walk.taken);
    }
    clock_->set(Instant::from_unix_seconds(start));

    WalkClaim walk{"walk-a", minute, std::nullopt, "t1"};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", walk)).has_value());
    EXPECT_EQ(walk.taken, c.taken);
    const std::string holder = c.taken ? "walk-a" : "w1";
    EXPECT_EQ(stored().substr(0, holder.size() + 1), holder + " ");
    if (!c.taken) continue;
    EXPECT_FALSE(claim("w2").value()) << "a worker claimed what a walk holds";
    WalkClaim overtaken{"walk-b", minute, "t1", std::nullopt};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", overtaken)).has_value());
    EXPECT_EQ(stored().substr(0, 7), "walk-a ") << "another walk released this walk's claim";
  }
}

// The claim change that travels with a save, in its transaction: the release commits whatever the
// condition decided (tested by the statement that writes, or on the row locked first); the next
// claim is taken only when the save lands.
TEST_F(ClaimStoreTest, SaveChangesTheWalksClaimsOnlyAsFarAsItLands) {
  const SignedDuration minute{60, 0};
  for (const bool by_columns : {true, false}) {
    for (const bool met : {true, false}) {
      SCOPED_TRACE(std::string(by_columns ? "by columns" : "on the locked row") +
                   (met ? ", met" : ", not met"));
      exec("DELETE FROM korvel_task_claims");
      save(at_task("wf", "t1"));
      WalkClaim first{"walk-a", minute, std::nullopt, "t1"};
      ASSERT_TRUE(run(store_->change_walk_claim("wf", first)).has_value());

      WhereLeft condition{"hash", std::nullopt, met ? "t1" : "t0"};
      if (by_columns) condition.results = 0;
      WalkClaim change{"walk-a", minute, "t1", "t2"};
      EXPECT_EQ(run(store_->save_snapshot(at_task("wf", "t2"), &condition, &change)),
                BackendResult<bool>(met));
      EXPECT_EQ(change.taken, met);
      const auto held = rows("SELECT task_id FROM korvel_task_claims");
      ASSERT_EQ(held.size(), met ? 1u : 0u) << "the claim of the task left stayed";
      if (met) {
        EXPECT_EQ(held[0].get<std::string>("task_id").value(), "t2");
      }
    }
  }
}

}  // namespace
}  // namespace korvel_pg_test
