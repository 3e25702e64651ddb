// The snapshot's result map: the same answers as an unordered map at every size, copies that
// stay independent values although they share structure, and keys whose hashes collide.

#include "korvel/core/task_result_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvel_core {
namespace {

using Model = std::unordered_map<std::string, TaskResult>;

TaskResult result(const std::string& id, const std::string& output) {
  return TaskResult{id, Bytes::copy_of(output)};
}

// Checks every read operation of `map` against `model`, absent keys included.
void expect_same(const TaskResultMap& map, const Model& model) {
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(map.empty(), model.empty());
  Model seen;
  for (const auto& [key, value] : map) {
    EXPECT_TRUE(seen.emplace(key, value).second) << "visited twice: " << key;
  }
  EXPECT_EQ(seen, model);
  for (const auto& [key, value] : model) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end()) << key;
    EXPECT_EQ(it->first, key);
    EXPECT_EQ(it->second, value);
    EXPECT_EQ(&map.at(key), &it->second);
    EXPECT_TRUE(map.contains(key));
    EXPECT_EQ(map.count(key), 1u);
  }
  for (const std::string absent : {"", "absent", "node-x"}) {
    EXPECT_EQ(map.find(absent), map.end());
    EXPECT_FALSE(map.contains(absent));
    EXPECT_EQ(map.count(absent), 0u);
    EXPECT_THROW(map.at(absent), std::out_of_range);
  }
}

// Sizes from an empty map to tries several levels deep.
TEST(TaskResultMapTest, AnswersLikeAnUnorderedMapAtEverySize) {
  for (int size : {0, 1, 2, 31, 33, 1'000, 100'000}) {
    SCOPED_TRACE(size);
    TaskResultMap map;
    Model model;
    for (int i = 0; i < size; ++i) {
      const std::string id = "node-" + std::to_string(i);
      const auto [it, added] = map.insert_or_assign(id, result(id, "first"));
      EXPECT_TRUE(added);
      EXPECT_EQ(it->first, id);
      model.insert_or_assign(id, result(id, "first"));
    }
    // Replacing keeps the size, also where only the output changes; an empty result is stored
    // like any other.
    for (int i = 0; i < size; i += 3) {
      const std::string id = "node-" + std::to_string(i);
      EXPECT_FALSE(map.insert_or_assign(id, result(id, "second")).second);
      model.insert_or_assign(id, result(id, "second"));
    }
    if (size > 1) {
      const std::string task_id = map.at("node-1").task_id;
      const TaskResult replaced{task_id, Bytes::copy_of("third")};
      EXPECT_FALSE(map.insert_or_assign("node-1", replaced).second);
      model["node-1"].output = Bytes::copy_of("third");
    }
    EXPECT_TRUE(map.insert_or_assign("made", TaskResult{}).second);
    model["made"];
    expect_same(map, model);

    // Equality ignores the order of insertion and compares every result.
    TaskResultMap reversed;
    for (auto it = model.begin(); it != model.end(); ++it) {
      reversed.insert_or_assign(it->first, it->second);
    }
    EXPECT_EQ(map, reversed);
    reversed.insert_or_assign("made", result("made", "different"));
    EXPECT_NE(map, reversed);
  }
}

// Each change is made once to a copy (the original must not see it) and once to the original
// after copying (the copy must not see it), at sizes where the changed entry sits at the root,
// one level down and several levels down.
TEST(TaskResultMapTest, CopiesNeverSeeEachOthersChanges) {
  const struct {
    const char* name;
    std::function<void(TaskResultMap&)> change;
  } changes[] = {
      {"insert a new key", [](TaskResultMap& m) { m.insert_or_assign("new", result("new", "n")); }},
      {"replace a key", [](TaskResultMap& m) { m.insert_or_assign("node-0", result("x", "y")); }},
      {"replace only the task id of an entry",
       [](TaskResultMap& m) {
         m.insert_or_assign("node-0", TaskResult{"changed", m.at("node-0").output});
       }},
      {"store an empty entry", [](TaskResultMap& m) { m.insert_or_assign("new", TaskResult{}); }},
      {"assign another map",
       [](TaskResultMap& m) {
         m = TaskResultMap{{"a", result("a", "a")}};
       }},
  };
  for (int size : {1, 40, 5'000}) {
    TaskResultMap original;
    for (int i = 0; i < size; ++i) {
      const std::string id = "node-" + std::to_string(i);
      original.insert_or_assign(id, result(id, std::to_string(i)));
    }
    const Model before(original.begin(), original.end());
    for (const auto& c : changes) {
      SCOPED_TRACE(testing::Message() << c.name << " at size " << size);
      TaskResultMap copy = original;
      c.change(copy);
      expect_same(original, before);

      TaskResultMap kept = original;
      TaskResultMap changed = original;
      c.change(changed);
      expect_same(kept, before);
      EXPECT_EQ(changed, copy);
    }
  }
}

// The way a walk uses the map: one result per step and a copy saved after each. Every saved
// version keeps exactly the results it had.
TEST(TaskResultMapTest, EverySavedVersionKeepsItsOwnResults) {
  constexpr int kSteps = 3'000;
  TaskResultMap walk;
  std::vector<TaskResultMap> saved;
  saved.reserve(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    const std::string id = "t" + std::to_string(i);
    walk.insert_or_assign(id, result(id, std::to_string(i)));
    saved.push_back(walk);
  }
  walk.insert_or_assign("t0", result("t0", "rewritten"));
  for (int i = 0; i < kSteps; i += 97) {
    SCOPED_TRACE(i);
    ASSERT_EQ(saved[i].size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(saved[i].at("t0").output.view(), "0");
    EXPECT_EQ(saved[i].at("t" + std::to_string(i)).output.view(), std::to_string(i));
    EXPECT_FALSE(saved[i].contains("t" + std::to_string(i + 1)));
  }
}

// Keys whose whole 64-bit hash is equal. The standard library's string hash is MurmurHash64A;
// with two 8-byte blocks the second block can be solved for any first block so that the states
// meet, which gives any number of distinct 16-byte keys with one hash.
std::vector<std::string> keys_with_one_hash(int count) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  constexpr std::uint64_t kSeed = 0xc70f6907ULL;
  std::uint64_t inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  auto mix = [&](std::uint64_t block) { return shift_mix(block * kMul) * kMul; };
  auto unmix = [&](std::uint64_t mixed) { return shift_mix(mixed * inverse) * inverse; };
  auto state_after = [&](std::uint64_t block) {
    return ((kSeed ^ (16 * kMul)) ^ mix(block)) * kMul;
  };
  auto key = [](std::uint64_t first, std::uint64_t second) {
    std::string k(16, '\0');
    std::memcpy(k.data(), &first, 8);
    std::memcpy(k.data() + 8, &second, 8);
    return k;
  };

  const std::uint64_t target = state_after(1) ^ mix(1);  // the state that key (1, 1) reaches
  std::vector<std::string> keys;
  for (std::uint64_t first = 1; static_cast<int>(keys.size()) < count; ++first) {
    keys.push_back(key(first, unmix(target ^ state_after(first))));
  }
  return keys;
}

TEST(TaskResultMapTest, KeysWithOneHashAreKeptApart) {
  const std::vector<std::string> keys = keys_with_one_hash(5);
  const std::hash<std::string_view> hash;
  for (const std::string& k : keys) {
    if (hash(k) != hash(keys[0])) GTEST_SKIP() << "this standard library hashes strings otherwise";
  }
  TaskResultMap map;
  Model model;
  std::vector<TaskResultMap> versions;
  for (const std::string& k : keys) {
    map.insert_or_assign(k, result(k, "v1"));
    model.insert_or_assign(k, result(k, "v1"));
    versions.push_back(map);
  }
  TaskResultMap before = map;
  map.insert_or_assign(keys[2], result(keys[2], "v2"));
  map.insert_or_assign(keys[4], TaskResult{map.at(keys[4]).task_id, Bytes::copy_of("v3")});
  model.insert_or_assign(keys[2], result(keys[2], "v2"));
  model[keys[4]].output = Bytes::copy_of("v3");
  expect_same(map, model);
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].size(), i + 1);
  EXPECT_EQ(before.at(keys[2]).output.view(), "v1");
  EXPECT_EQ(before.at(keys[4]).output.view(), "v1");
}

// Copies of one map changed on several threads at once: each thread sees the shared results and
// its own, never another's (the sanitizer build catches a node freed or written while shared).
TEST(TaskResultMapTest, CopiesChangeIndependentlyOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2'000;
  TaskResultMap shared;
  for (int i = 0; i < 500; ++i) {
    shared.insert_or_assign("s" + std::to_string(i), result("s", std::to_string(i)));
  }
  std::vector<TaskResultMap> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TaskResultMap own = shared;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        own.insert_or_assign(id, result(id, id));
        own.insert_or_assign("s" + std::to_string(i % 500), result("s", id));
        TaskResultMap saved = own;  // a save: dropped again at once, as a store replaces it
      }
      results[t] = std::move(own);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.size(), 500u);
  EXPECT_EQ(shared.at("s7").output.view(), "7");
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), 500u + kPerThread);
    EXPECT_FALSE(results[t].contains(std::to_string((t + 1) % kThreads) + "-0"));
    EXPECT_EQ(results[t].at("s7").output.view(), std::to_string(t) + "-" + std::to_string(1'507));
  }
}

}  // namespace
}  // namespace korvel_core
