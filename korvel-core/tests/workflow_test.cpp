/*
 * Checks the WorkflowContinuation definition tree: its canonical text and definition hash, the
 * canonical float text for retry multipliers, first-task and per-task lookups, deep copies, and
 * walks over very deep trees. Small builders make Task, Fork, Delay and AwaitSignal nodes. Each
 * node owns its successor through a unique_ptr, while fork branches are shared_ptrs to const
 * nodes. The text comes from to_serializable(), so the text and hash tests fix both the conversion
 * and the serialization.
 */
#include "korvel/core/workflow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvel_core {
namespace {

using WC = WorkflowContinuation;
using Ptr = std::unique_ptr<WC>;
using Shared = std::shared_ptr<const WC>;

// Fields left as nullopt leave their sections out of the canonical text, and the task body stays
// null.
Ptr task(std::string id, Ptr next = nullptr, std::optional<Duration> timeout = std::nullopt,
         std::optional<RetryPolicy> policy = std::nullopt) {
  return std::make_unique<WC>(WC::Task{std::move(id), timeout, policy, nullptr, std::move(next)});
}
// Branches are shared pointers, so copies of a fork refer to the same branch subtrees.
Ptr fork(std::string id, std::vector<Shared> branches, Ptr join = nullptr) {
  return std::make_unique<WC>(WC::Fork{std::move(id), std::move(branches), std::move(join)});
}
Ptr delay(std::string id, Duration d, Ptr next = nullptr) {
  return std::make_unique<WC>(WC::Delay{std::move(id), d, std::move(next)});
}
Ptr signal(std::string id, std::string name, std::optional<Duration> timeout = std::nullopt,
           Ptr next = nullptr) {
  return std::make_unique<WC>(
      WC::AwaitSignal{std::move(id), std::move(name), timeout, std::move(next)});
}
// Turns sole ownership into shared_ptr<const> so the node can serve as a fork branch.
Shared shared(Ptr p) { return Shared(std::move(p)); }

// max_delay is kept on the policy but never reaches the canonical text.
RetryPolicy policy(std::uint32_t retries, Duration initial, float multiplier,
                   std::optional<Duration> max_delay = std::nullopt) {
  return RetryPolicy{retries, initial, multiplier, max_delay};
}

// Shorthand for a Duration; durations reach the text as whole milliseconds.
constexpr Duration secs(std::uint64_t s, std::uint32_t nanos = 0) { return Duration{s, nanos}; }

std::string text_of(const WC& tree) { return tree.to_serializable().canonical_text(); }
std::string hash_of(const WC& tree) { return tree.to_serializable().compute_definition_hash(); }

// The definition of the worked example: fetch, fork a||b over [a] and [b, c] joined by merge,
// delay cool, signal wait approval, done.
Ptr worked_example() {
  // The tree is built tail first, because each builder takes ownership of its successor.
  Ptr tail = delay("cool", secs(60), signal("approval", "approve", secs(3600), task("done")));
  return task("fetch",
              fork("a||b", {shared(task("a")), shared(task("b", task("c")))},
                   task("merge", std::move(tail))),
              secs(30), policy(3, secs(1, 500'000'000), 2.0f));
}

TEST(DefinitionHash, WorkedExamples) {
  Ptr example = worked_example();
  // t:30000 is the 30 s timeout in ms. r:3:1500:2 gives the retries, the 1.5 s initial delay in ms
  // and the multiplier. Each branch ends with a comma inside the brackets, and J: opens the join
  // chain.
  EXPECT_EQ(text_of(*example),
            "T:fetch:t:30000:r:3:1500:2;F:a||b[T:a;,T:b;T:c;,]J:T:merge;D:cool:60000;"
            "S:approval:approve:t:3600000;T:done;");
  // The hash is pinned literally, so any change to the text or to the hashing alters this value.
  EXPECT_EQ(hash_of(*example), "2bfabfc87422a16affa67d3d80ca799709f4afee730cb8ab84d083c8bc8a5e82");

  Ptr two = task("a", task("b"));
  EXPECT_EQ(text_of(*two), "T:a;T:b;");
  EXPECT_EQ(hash_of(*two), "26b542b13cf71357b49dc3eca668cb2084e43238f5e38220fc19ebeb26b1393a");
}

// Milliseconds truncate: 900'000 ns is 0.9 ms and is written as 0, and 1.0009 s is written as
// 1000. The retry delay is written in full even past 64 bits (u64 max s × 1000 + 999 ms). A delay
// node's duration instead wraps modulo 2^64: 2^62 s × 1000 = 2^65 × 125, a multiple of 2^64, so it
// is written as 0.
TEST(DefinitionHash, CanonicalTextTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Ptr tree;
    std::string text;
  };
  Case cases[] = {
      {"plain task", task("x"), "T:x;"},
      {"zero timeout", task("x", nullptr, secs(0)), "T:x:t:0;"},
      {"sub-millisecond timeout dropped", task("x", nullptr, secs(0, 900'000)), "T:x:t:0;"},
      {"timeout 1.5 s", task("x", nullptr, secs(1, 500'000'000)), "T:x:t:1500;"},
      {"retry without timeout", task("x", nullptr, std::nullopt, policy(1, secs(0), 2.0f)),
       "T:x:r:1:0:2;"},
      {"timeout before retry", task("x", nullptr, secs(2), policy(0, secs(1), 1.0f)),
       "T:x:t:2000:r:0:1000:1;"},
      {"initial delay 1.0009 s", task("x", nullptr, std::nullopt, policy(2, secs(1, 900'000), 2)),
       "T:x:r:2:1000:2;"},
      {"initial delay beyond 64 bits",
       task("x", nullptr, std::nullopt,
            policy(0, secs(std::numeric_limits<std::uint64_t>::max(), 999'999'999), 2)),
       "T:x:r:0:18446744073709551615999:2;"},
      {"multiplier 1.1", task("x", nullptr, std::nullopt, policy(0, secs(0), 1.1f)),
       "T:x:r:0:0:1.1;"},
      {"multiplier 1e20", task("x", nullptr, std::nullopt, policy(0, secs(0), 1e20f)),
       "T:x:r:0:0:100000000000000000000;"},
      {"multiplier 1e-7", task("x", nullptr, std::nullopt, policy(0, secs(0), 0.0000001f)),
       "T:x:r:0:0:0.0000001;"},
      {"multiplier -0", task("x", nullptr, std::nullopt, policy(0, secs(0), -0.0f)),
       "T:x:r:0:0:-0;"},
      {"multiplier NaN", task("x", nullptr, std::nullopt, policy(0, secs(0), nan)),
       "T:x:r:0:0:NaN;"},
      {"multiplier inf", task("x", nullptr, std::nullopt, policy(0, secs(0), inf)),
       "T:x:r:0:0:inf;"},
      {"multiplier -inf", task("x", nullptr, std::nullopt, policy(0, secs(0), -inf)),
       "T:x:r:0:0:-inf;"},
      {"fork without branches or join", fork("f", {}), "F:f[]"},
      {"fork without branches, with join", fork("f", {}, task("j")), "F:f[]J:T:j;"},
      {"fork without join", fork("a||b", {shared(task("a")), shared(task("b"))}),
       "F:a||b[T:a;,T:b;,]"},
      {"any node kind in a branch",
       fork("f", {shared(delay("d", secs(1))), shared(signal("s", "go"))}, task("j")),
       "F:f[D:d:1000;,S:s:go;,]J:T:j;"},
      {"nested fork in a branch", fork("o", {shared(fork("i", {shared(task("a"))}, task("ij")))}),
       "F:o[F:i[T:a;,]J:T:ij;,]"},
      {"delay duration modulo 2^64", delay("d", secs(std::uint64_t{1} << 62)), "D:d:0;"},
      {"ids are not escaped", task("a;T:b"), "T:a;T:b;"},
  };
  // The case name is streamed so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(text_of(*c.tree), c.text) << c.name;
}

// Two definitions that differ only in max_delay or the task body get the same hash.
TEST(DefinitionHash, IgnoresWhatIsNotInTheText) {
  // The maximum delay and the task body take no part in the hash.
  auto body = std::make_shared<const TaskFn>([](const Bytes& in) { return in; });
  Ptr plain = task("x", nullptr, std::nullopt, policy(1, secs(1), 2.0f));
  Ptr other = std::make_unique<WC>(
      WC::Task{"x", std::nullopt, policy(1, secs(1), 2.0f, secs(5)), body, nullptr});
  EXPECT_EQ(hash_of(*plain), hash_of(*other));
  // Ids are written unescaped, so these two different trees collide.
  EXPECT_EQ(hash_of(*task("a;T:b")), hash_of(*task("a", task("b"))));
}

// Floats print in plain decimal with no exponent and with the shortest digits that read back to
// the same float. So 0.1f prints 0.1 and 1e20f prints all 21 digits. NaN of either sign prints
// NaN, while zero and infinity keep their sign.
TEST(MultiplierText, Table) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {2.0f, "2"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {-2.5f, "-2.5"},
      {0.001f, "0.001"},
      {0.0000001f, "0.0000001"},
      {123456.79f, "123456.79"},
      {1e20f, "100000000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_multiplier_canonical(c.value), c.text) << c.text;
}

// A fixed seed makes the 20'000 random bit patterns repeatable. They cover normal and subnormal
// floats, and each finite value must have no exponent and must round-trip through strtof.
TEST(MultiplierText, ReadsBackAsTheSameFloatWithoutExponent) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20'000; ++i) {
    std::uint32_t b = bits(gen);
    float value;
    // memcpy reinterprets the random bits as a float.
    std::memcpy(&value, &b, sizeof value);
    // NaN and the infinities are skipped; only finite values are checked here.
    if (!std::isfinite(value)) continue;
    std::string text = format_multiplier_canonical(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
  }
}

// first_task_id returns the id of the first node reached, whatever its kind, and descends into a
// fork's first branch. A fork with no branches gives "unknown" even when it has a join.
TEST(Definition, FirstTaskId) {
  struct Case {
    const char* name;
    Ptr tree;
    std::string_view expected;
  };
  Case cases[] = {
      {"task", task("t", task("u")), "t"},
      {"delay first", delay("d", secs(1), task("t")), "d"},
      {"signal first", signal("s", "go", std::nullopt, task("t")), "s"},
      {"fork", fork("a||b", {shared(task("a")), shared(task("b"))}, task("j")), "a"},
      {"fork in first branch",
       fork("o", {shared(fork("i", {shared(task("inner"))})), shared(task("b"))}), "inner"},
      {"fork whose first branch starts with a delay", fork("f", {shared(delay("d", secs(1)))}),
       "d"},
      {"fork without branches", fork("f", {}, task("j")), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tree->first_task_id(), c.expected) << c.name;
}

// Only Task nodes match. In a chain, the first task with the id decides even when it has no value.
// Inside a fork, a match without the value lets the search go on through later branches and then
// the join. Timeout and policy are searched separately, so they can come from different tasks.
TEST(Definition, LookupsByTaskId) {
  const RetryPolicy p1 = policy(1, secs(1), 2.0f);
  const RetryPolicy p2 = policy(2, secs(2), 3.0f);
  struct Case {
    const char* name;
    Ptr tree;
    std::string_view id;
    std::optional<Duration> timeout;
    std::optional<RetryPolicy> policy;
  };
  Case cases[] = {
      {"found", task("a", task("b", nullptr, secs(3), p1)), "b", secs(3), p1},
      {"missing", task("a", nullptr, secs(3), p1), "zzz", std::nullopt, std::nullopt},
      {"delay and signal ids never match",
       delay("d", secs(1), signal("s", "go", secs(9), task("t"))), "s", std::nullopt, std::nullopt},
      {"fork id never matches", fork("f", {shared(task("a"))}), "f", std::nullopt, std::nullopt},
      {"first task of a chain decides even without a value",
       task("x", task("x", nullptr, secs(5), p1)), "x", std::nullopt, std::nullopt},
      {"a valueless match in a branch lets the search go on",
       fork("f", {shared(task("x")), shared(task("x", nullptr, secs(5), p2))}), "x", secs(5), p2},
      {"first branch with a value wins",
       fork("f",
            {shared(task("x", nullptr, secs(1), p1)), shared(task("x", nullptr, secs(2), p2))}),
       "x", secs(1), p1},
      {"join chain searched after all branches",
       fork("f", {shared(task("a")), shared(task("b"))},
            task("j", task("x", nullptr, secs(7), p1))),
       "x", secs(7), p1},
      {"a branch match beats the join",
       fork("f", {shared(task("x", nullptr, secs(1), p1))}, task("x", nullptr, secs(2), p2)), "x",
       secs(1), p1},
      {"a valueless branch match falls through to the join",
       fork("f", {shared(task("x"))}, task("x", nullptr, secs(2), p2)), "x", secs(2), p2},
      {"nested forks resume the outer search",
       fork("o", {shared(fork("i", {shared(task("x"))}, task("y"))),
                  shared(task("x", nullptr, secs(4), p1))}),
       "x", secs(4), p1},
      {"timeout and policy are looked up independently",
       fork("f",
            {shared(task("x", nullptr, secs(1))), shared(task("x", nullptr, std::nullopt, p2))}),
       "x", secs(1), p2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tree->get_task_timeout(c.id), c.timeout) << c.name;
    const RetryPolicy* found = c.tree->get_task_retry_policy(c.id);
    // The policy comes back as a pointer into the tree, null when none is found, so it is copied
    // into an optional for comparison.
    EXPECT_EQ(found ? std::optional<RetryPolicy>(*found) : std::nullopt, c.policy) << c.name;
  }
}

// A copy duplicates each owned next and join node but keeps the same branch shared_ptrs. So the
// branch pointers compare equal, while the next and join addresses differ.
TEST(Definition, CopyIsDeepButSharesBranches) {
  Ptr original = worked_example();
  WC copy(*original);
  EXPECT_EQ(text_of(copy), text_of(*original));
  EXPECT_NE(copy.next(), original->next());
  const auto& fork_copy = std::get<WC::Fork>(copy.next()->node);
  const auto& fork_orig = std::get<WC::Fork>(original->next()->node);
  EXPECT_EQ(fork_copy.branches[0], fork_orig.branches[0]);
  EXPECT_NE(fork_copy.join.get(), fork_orig.join.get());

  // Assigning a copy over an unrelated node replaces it entirely.
  WC assigned(WC::Task{"tmp", {}, {}, nullptr, nullptr});
  assigned = copy;
  EXPECT_EQ(text_of(assigned), text_of(*original));

  // Moving a node's own descendant into it must not touch freed memory.
  assigned = std::move(*std::get<WC::Fork>(assigned.next()->node).join);
  // After the move, the node is the fork's former join chain, starting at merge.
  EXPECT_EQ(text_of(assigned), "T:merge;D:cool:60000;S:approval:approve:t:3600000;T:done;");
}

// Every walk must work on a small stack: a long chain and a deep nesting of forks (each in the
// first branch of the next) are hashed, converted, searched, copied and destroyed.
constexpr int kDepth = 100'000;

// Checks lookups, conversion, hashing, copying and destruction on a chain of kDepth tasks.
TEST(Definition, LongChainNeedsNoDeepStack) {
  Ptr chain = task("last", nullptr, secs(9));
  // Prepending from t99999 down to t1 leaves t1 at the front and last at the end.
  for (int i = kDepth - 1; i > 0; --i) chain = task("t" + std::to_string(i), std::move(chain));
  EXPECT_EQ(chain->first_task_id(), "t1");
  EXPECT_EQ(chain->get_task_timeout("last"), secs(9));
  EXPECT_EQ(chain->get_task_retry_policy("missing"), nullptr);

  SerializableContinuation s = chain->to_serializable();
  std::string text = s.canonical_text();
  EXPECT_TRUE(text.starts_with("T:t1;T:t2;"));
  EXPECT_TRUE(text.ends_with("T:last:t:9000;"));
  EXPECT_EQ(s.compute_definition_hash().size(), 64u);

  WC copy(*chain);
  EXPECT_EQ(copy.get_task_timeout("last"), secs(9));
  copy = *chain;  // replaces (and destroys) the previous copy
  // The copy stays usable after the original is destroyed, because it owns its own chain nodes.
  chain.reset();
  EXPECT_EQ(copy.first_task_id(), "t1");
}

// Each fork takes the previous one as its only branch, so the leaf sits kDepth forks deep and the
// outermost fork is f99999.
TEST(Definition, DeepForkNestingNeedsNoDeepStack) {
  Shared node = shared(task("leaf", nullptr, secs(1)));
  for (int i = 0; i < kDepth; ++i) {
    node = shared(fork("f" + std::to_string(i), {node}, task("j" + std::to_string(i))));
  }
  EXPECT_EQ(node->first_task_id(), "leaf");
  EXPECT_EQ(node->get_task_timeout("leaf"), secs(1));
  EXPECT_EQ(node->get_task_timeout("missing"), std::nullopt);

  {
    SerializableContinuation s = node->to_serializable();
    // The outermost fork is written first, with each nested fork inside its brackets.
    EXPECT_TRUE(s.canonical_text().starts_with("F:f99999[F:f99998["));
    EXPECT_EQ(s.compute_definition_hash().size(), 64u);
  }
  {
    WC copy(*node);  // shares the nested branch
    node.reset();    // the copy now holds the only reference to the nest
    EXPECT_EQ(copy.first_task_id(), "leaf");
  }  // destroying the copy releases the whole nest
}

}  // namespace
}  // namespace korvel_core
