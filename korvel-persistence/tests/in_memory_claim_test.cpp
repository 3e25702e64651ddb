// The in-memory store's task claims: taking, extending and releasing them, and the claims of
// durable walks.

#include <vector>

#include "test_support.hpp"

namespace korvel_test {
namespace {

using korvel_core::Duration;
using korvel_core::SignedDuration;
using korvel_core::TaskClaim;
using korvel_persistence::WalkClaim;
using korvel_persistence::WhereLeft;

constexpr std::uint64_t kStart = static_cast<std::uint64_t>(kStartSecs);

class ClaimsTest : public StoreTest {
 protected:
  std::optional<TaskClaim> claim(const std::string& worker,
                                 std::optional<SignedDuration> ttl = SignedDuration{60, 0},
                                 const std::string& instance = "wf",
                                 const std::string& task = "t1") const {
    return run(store_->claim_task(instance, task, worker, ttl)).value();
  }
  std::optional<TaskClaim> stored(const std::string& instance = "wf",
                                  const std::string& task = "t1") const {
    return Peer::claim(*store_, instance, task);
  }
};

// claim_task against what is already stored. Setups: "none"; "live" (w1, 60 s, just taken);
// "expired" (w1, 60 s, taken 60 s ago: expiry equals now); "forever" (w1, no
// expiry, taken a year ago).
TEST_F(ClaimsTest, ClaimIsGrantedOnlyWithoutALiveClaim) {
  const struct {
    const char* setup;
    const char* claimer;
    bool granted;
  } cases[] = {
      {"none", "w1", true},    {"live", "w1", false},   {"live", "w2", false},
      {"expired", "w2", true}, {"expired", "w1", true}, {"forever", "w2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + " / " + c.claimer);
    store_ = InMemoryBackend::create();
    const std::string setup = c.setup;
    if (setup == "live") {
      ASSERT_TRUE(claim("w1"));
    }
    if (setup == "expired") {
      ASSERT_TRUE(claim("w1"));
      advance_secs(60);
    }
    if (setup == "forever") {
      ASSERT_TRUE(claim("w1", std::nullopt));
      advance_secs(365 * 24 * 3600);
    }
    const auto before = stored();
    const Instant at = now();

    const auto granted = claim(c.claimer);
    EXPECT_EQ(granted.has_value(), c.granted);
    if (c.granted) {
      const TaskClaim expected{"wf", "t1", c.claimer, at.unix_seconds(), at.plus(Duration{60, 0})};
      EXPECT_EQ(granted, expected);
      EXPECT_EQ(stored(), expected);
    } else {
      EXPECT_EQ(stored(), before);
    }
  }
}

// A claim's expiry is now + ttl to the nanosecond: a lifetime under a second taken in the middle
// of a second lapses once that lifetime has passed, neither earlier (a second worker would run the
// same task at once) nor at the next whole second (a dead worker's task would wait up to a second
// longer than its lifetime).
TEST_F(ClaimsTest, ExpiryIsTheLifetimeToTheNanosecond) {
  clock_->set(Instant{kStartSecs, 700'000'000});
  const auto first = claim("w1", SignedDuration{0, 500'000'000});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->claimed_at, kStart);
  EXPECT_EQ(first->expires_at, (Instant{kStartSecs + 1, 200'000'000}));
  EXPECT_FALSE(first->is_expired());
  EXPECT_FALSE(claim("w2", SignedDuration{0, 500'000'000}));

  // The lifetime asked for always passes before the claim lapses, and not much more.
  clock_->set(Instant{kStartSecs + 1, 199'999'999});
  EXPECT_FALSE(claim("w2"));
  clock_->set(Instant{kStartSecs + 1, 200'000'000});
  EXPECT_TRUE(claim("w2"));

  const struct {
    Instant at;
    SignedDuration ttl;
    Instant expires_at;
  } cases[] = {
      {Instant{kStartSecs, 700'000'000}, {300, 0}, {kStartSecs + 300, 700'000'000}},
      {Instant{kStartSecs, 0}, {300, 0}, {kStartSecs + 300, 0}},
      {Instant{kStartSecs, 0}, {0, 1}, {kStartSecs, 1}},
  };
  for (const auto& c : cases) {
    store_ = InMemoryBackend::create();
    clock_->set(c.at);
    EXPECT_EQ(claim("w1", c.ttl)->expires_at, c.expires_at);
  }
}

TEST_F(ClaimsTest, ClaimWithoutExpiryWhenTheSumLeavesTheTimeRange) {
  const auto claimed = claim("w1", SignedDuration{std::numeric_limits<std::int64_t>::max(), 0});
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->expires_at, std::nullopt);
}

// Claims belong to the (instance id, task id) pair; the joined "instance:task" text only names a
// claim in messages. Instance "a:b" with task "c" and instance "a" with task "b:c" are different
// tasks and must not share one claim.
TEST_F(ClaimsTest, IdsContainingColonsDoNotShareAClaim) {
  ASSERT_TRUE(claim("w1", SignedDuration{60, 0}, "a:b", "c"));
  ASSERT_TRUE(claim("w2", SignedDuration{60, 0}, "a", "b:c"));
  EXPECT_EQ(stored("a:b", "c")->worker_id, "w1");
  EXPECT_EQ(stored("a", "b:c")->worker_id, "w2");
  EXPECT_EQ(message_of(run(store_->release_task_claim("a", "b:c", "w1"))),
            "Backend error: Claim owned by different worker: w2");
  EXPECT_TRUE(run(store_->release_task_claim("a:b", "c", "w1")).has_value());
  EXPECT_TRUE(stored("a", "b:c"));
}

// release_task_claim and extend_task_claim: the refusals (missing claim first, then holder) and
// their effect on the stored expiry. Every case starts from w1's claim taken at kStart with a
// 60 s lifetime, or without expiry where "forever" says so, and the clock then moved on by
// `later` seconds. An extension moves the stored expiry by exactly what it asks for.
TEST_F(ClaimsTest, ReleaseAndExtend) {
  const Instant kFirst = Instant::from_unix_seconds(kStartSecs + 60);
  const Instant kExtended{kStartSecs + 360, 250'000'000};
  const struct {
    const char* name;
    bool forever;
    std::uint64_t later;
    const char* op;  // "release" or "extend" (by 300.25 s)
    const char* instance;
    const char* worker;
    const char* outcome;
    std::optional<std::optional<Instant>> expiry_after;  // outer none: claim removed
  } cases[] = {
      {"release unknown pair", false, 0, "release", "other", "w1", "Snapshot not found: other:t1",
       std::optional<Instant>(kFirst)},
      {"release by another worker", false, 0, "release", "wf", "w2",
       "Backend error: Claim owned by different worker: w1",
       std::optional<Instant>(kFirst)},
      {"release by holder", false, 0, "release", "wf", "w1", "ok", std::nullopt},
      {"release expired by holder", false, 100, "release", "wf", "w1", "ok", std::nullopt},
      {"extend unknown pair", false, 0, "extend", "other", "w1", "Snapshot not found: other:t1",
       std::optional<Instant>(kFirst)},
      {"extend by another worker", false, 0, "extend", "wf", "w2",
       "Backend error: Claim owned by different worker: w1",
       std::optional<Instant>(kFirst)},
      {"extend counts from the expiry", false, 10, "extend", "wf", "w1", "ok",
       std::optional<Instant>(kExtended)},
      {"extend revives an expired claim", false, 1000, "extend", "wf", "w1", "ok",
       std::optional<Instant>(kExtended)},
      {"extend keeps no expiry", true, 0, "extend", "wf", "w1", "ok",
       std::optional<std::optional<Instant>>(std::optional<Instant>())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = InMemoryBackend::create();
    clock_->set(Instant::from_unix_seconds(kStartSecs));
    ASSERT_TRUE(claim("w1", c.forever ? std::nullopt : std::optional(SignedDuration{60, 0})));
    advance_secs(c.later);

    const auto result =
        std::string(c.op) == "release"
            ? run(store_->release_task_claim(c.instance, "t1", c.worker))
            : run(store_->extend_task_claim(c.instance, "t1", c.worker,
                                            SignedDuration{300, 250'000'000}));
    EXPECT_EQ(message_of(result), c.outcome);
    const auto after = stored();
    EXPECT_EQ(after.has_value(), c.expiry_after.has_value());
    if (after && c.expiry_after) {
      EXPECT_EQ(after->expires_at, *c.expiry_after);
    }
  }
  // A revived claim is live again: nobody else can take it.
  EXPECT_FALSE(claim("w2"));
}

// A walk's claim of t1 (holder "walk-a") against what is stored there: only a worker's live claim
// refuses it; it takes over any walk's claim, live or not, and a worker's that has lapsed. Once
// taken it refuses a worker as any live claim does, and its release by another walk (one that was
// overtaken) leaves it.
TEST_F(ClaimsTest, WalkClaimIsRefusedOnlyByALiveWorkerClaim) {
  const SignedDuration minute{60, 0};
  const struct {
    const char* setup;
    bool taken;
  } cases[] = {
      {"none", true},         {"worker live", false}, {"worker expired", true},
      {"other walk", true},   {"own walk", true},     {"other walk expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    store_ = InMemoryBackend::create();
    const std::string setup = c.setup;
    if (setup.starts_with("worker")) {
      ASSERT_TRUE(claim("w1"));
    }
    if (setup.starts_with("other walk") || setup == "own walk") {
      WalkClaim before{setup == "own walk" ? "walk-a" : "walk-b", minute, std::nullopt, "t1"};
      ASSERT_TRUE(run(store_->change_walk_claim("wf", before)).has_value());
      ASSERT_TRUE(before.taken);
    }
    if (setup.ends_with("expired")) advance_secs(60);

    WalkClaim walk{"walk-a", minute, std::nullopt, "t1"};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", walk)).has_value());
    EXPECT_EQ(walk.taken, c.taken);
    EXPECT_EQ(stored()->worker_id, c.taken ? "walk-a" : "w1");
    EXPECT_EQ(stored()->walk, c.taken);
    if (!c.taken) continue;
    EXPECT_FALSE(claim("w2")) << "a worker claimed what a walk holds";
    WalkClaim overtaken{"walk-b", minute, "t1", std::nullopt};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", overtaken)).has_value());
    EXPECT_EQ(stored()->worker_id, "walk-a") << "another walk released this walk's claim";
  }
}

// A walk's claim moved on from t1 to t2 of an instance where other claims stand (walk-c on t3, and
// a walk on t2 of another instance): the claim of t1 goes whatever t2 holds; t2 is taken unless a
// worker's live claim holds it, and the claims around are left as they were. The claim moved is
// then the walk's own to extend and release through the worker calls (as its keeper does), and a
// walk's lapsed claim gives way to a worker.
TEST_F(ClaimsTest, WalkClaimMovedOnAmongOtherClaims) {
  const SignedDuration minute{60, 0};
  const struct {
    const char* at_t2;
    bool taken;
  } cases[] = {
      {"none", true}, {"other walk", true}, {"worker live", false}, {"worker expired", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_t2);
    store_ = InMemoryBackend::create();
    const std::string at_t2 = c.at_t2;
    const auto take = [&](const char* holder, const char* instance, const char* task) {
      WalkClaim walk{holder, minute, std::nullopt, task};
      ASSERT_TRUE(run(store_->change_walk_claim(instance, walk)).has_value());
      ASSERT_TRUE(walk.taken);
    };
    take("walk-c", "wf", "t3");
    take("walk-a", "wf", "t1");
    take("walk-x", "other", "t2");
    if (at_t2 == "other walk") take("walk-b", "wf", "t2");
    if (at_t2.starts_with("worker")) {
      ASSERT_TRUE(claim("w1", SignedDuration{1, 0}, "wf", "t2"));
    }
    if (at_t2 == "worker expired") advance_secs(1);

    WalkClaim move{"walk-a", minute, "t1", "t2"};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", move)).has_value());
    EXPECT_EQ(move.taken, c.taken);
    EXPECT_FALSE(stored("wf", "t1")) << "the claim given up stayed";
    ASSERT_TRUE(stored("wf", "t2"));
    EXPECT_EQ(stored("wf", "t2")->worker_id, c.taken ? "walk-a" : "w1");
    EXPECT_EQ(stored("wf", "t2")->walk, c.taken);
    EXPECT_EQ(stored("wf", "t3")->worker_id, "walk-c");
    EXPECT_EQ(stored("other", "t2")->worker_id, "walk-x");
    if (!c.taken) continue;

    EXPECT_FALSE(claim("w2", minute, "wf", "t2"));
    const Instant expiry = *stored("wf", "t2")->expires_at;
    ASSERT_TRUE(run(store_->extend_task_claim("wf", "t2", "walk-a", minute)).has_value());
    EXPECT_EQ(stored("wf", "t2")->expires_at, expiry.plus(Duration{60, 0}));
    ASSERT_TRUE(run(store_->release_task_claim("wf", "t2", "walk-a")).has_value());
    EXPECT_FALSE(stored("wf", "t2"));

    advance_secs(60);  // walk-c's claim of t3 has lapsed
    const auto granted = claim("w2", minute, "wf", "t3");
    ASSERT_TRUE(granted);
    EXPECT_EQ(stored("wf", "t3"), granted);
  }
}

// The claim change that travels with a save: the release is made whatever the condition decided;
// the next claim is taken only when the save lands.
TEST_F(ClaimsTest, SaveChangesTheWalksClaimsOnlyAsFarAsItLands) {
  const SignedDuration minute{60, 0};
  for (const bool met : {true, false}) {
    SCOPED_TRACE(met ? "condition met" : "condition not met");
    store_ = InMemoryBackend::create();
    ASSERT_TRUE(run(store_->save_snapshot(at_task("wf", "t1"))).has_value());
    WalkClaim first{"walk-a", minute, std::nullopt, "t1"};
    ASSERT_TRUE(run(store_->change_walk_claim("wf", first)).has_value());

    WhereLeft condition{"hash", std::nullopt, met ? "t1" : "t0"};
    WalkClaim change{"walk-a", minute, "t1", "t2"};
    EXPECT_EQ(run(store_->save_snapshot(at_task("wf", "t2"), &condition, &change)),
              BackendResult<bool>(met));
    EXPECT_EQ(change.taken, met);
    EXPECT_FALSE(stored()) << "the claim of the task left stayed";
    EXPECT_EQ(stored("wf", "t2").has_value(), met);
  }
}

TEST_F(ClaimsTest, ExtendBeyondTheTimeRangeFailsAndChangesNothing) {
  const std::int64_t to_max = Instant::max().secs - kStartSecs;
  const Instant latest = Instant::from_unix_seconds(Instant::max().secs);
  ASSERT_EQ(claim("w1", SignedDuration{to_max, 0})->expires_at, latest);
  EXPECT_EQ(message_of(run(store_->extend_task_claim("wf", "t1", "w1", SignedDuration{1, 0}))),
            "Backend error: Time overflow");
  EXPECT_EQ(stored()->expires_at, latest);
}

}  // namespace
}  // namespace korvel_test
