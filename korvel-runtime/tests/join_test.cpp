/*
 * Checks resolve_join, which picks what follows a fork from its join node and the named branch
 * results. With a join, next is that join, and the input is a JSON array of [id, byte array]
 * pairs, or "[]" when there are no results. Without a join, next is null and the input is the last
 * branch's result. With neither results nor a join, resolve_join returns an EmptyFork workflow
 * error.
 */
#include "execution/fork/join.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvel_runtime {
namespace {

using korvel_core::Bytes;
using korvel_core::WorkflowContinuation;

// Builds Bytes from raw byte values, which the JSON shows as numeric arrays.
Bytes bytes(std::initializer_list<unsigned char> values) {
  return Bytes(std::string(values.begin(), values.end()));
}

TEST(JoinInput, ResolveJoin) {
  const WorkflowContinuation join(
      WorkflowContinuation::Task{"j", std::nullopt, std::nullopt, nullptr, nullptr});
  const NamedBranchResults results = {{"a", bytes({1})}, {"b", bytes({2, 3})}};

  auto to_join = resolve_join(&join, results);
  ASSERT_TRUE(to_join.has_value());
  EXPECT_EQ(to_join->next, &join);
  EXPECT_EQ(to_join->input.view(), R"([["a",[1]],["b",[2,3]]])");

  auto no_branches = resolve_join(&join, {});
  ASSERT_TRUE(no_branches.has_value());
  EXPECT_EQ(no_branches->input.view(), "[]");

  auto last_branch = resolve_join(nullptr, results);
  ASSERT_TRUE(last_branch.has_value());
  EXPECT_EQ(last_branch->next, nullptr);
  EXPECT_EQ(last_branch->input, bytes({2, 3}));

  auto empty = resolve_join(nullptr, {});
  ASSERT_FALSE(empty.has_value());
  ASSERT_NE(empty.error().workflow_error(), nullptr);
  EXPECT_TRUE(empty.error().workflow_error()->is<korvel_core::WorkflowError::EmptyFork>());
  EXPECT_EQ(empty.error().message(), "Fork has no branches and no join task");
}

}  // namespace
}  // namespace korvel_runtime
