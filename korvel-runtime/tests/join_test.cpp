#include "execution/fork/join.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvel_runtime {
namespace {

using korvel_core::Bytes;
using korvel_core::WorkflowContinuation;

Bytes bytes(std::initializer_list<unsigned char> values) {
  return Bytes(std::string(values.begin(), values.end()));
}

TEST(JoinInput, ExactTextForm) {
  EXPECT_EQ(encode_join_input({}), "[]");

  const std::string two = encode_join_input({{"a", bytes({0x31, 0x32})}, {"b", Bytes()}});
  EXPECT_EQ(two, R"([["a",[49,50]],["b",[]]])");
  EXPECT_EQ(two.size(), 24u);

  // Quote, backslash, short escapes, \u00xx for other control bytes; slash, 0x7F and non-ASCII
  // bytes are copied as they are.
  const std::string id = std::string("q\"x\\y\n") + '\x01' + "\b\t\f\r\x1f/\x7f\xc3\xa9";
  EXPECT_EQ(encode_join_input({{id, bytes({0x00, 0xFF})}}),
            "[[\"q\\\"x\\\\y\\n\\u0001\\b\\t\\f\\r\\u001f/\x7f\xc3\xa9\",[0,255]]]");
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
