#pragma once

// What follows the branches of a fork: the join input and the choice of the next node. Shared by
// every executor that runs forks (in process and checkpointing).

#include <expected>
#include <string>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

// One finished branch: its id (the id of the branch's root node, whatever its kind) and output.
struct BranchResult {
  std::string branch_id;
  korvel_core::Bytes output;
  friend bool operator==(const BranchResult&, const BranchResult&) = default;
};

// The results of a fork's branches in declaration order; its JSON text is the join task's input.
using NamedBranchResults = std::vector<BranchResult>;

// The join input text: compact JSON, one [id,[bytes...]] pair per branch in list order, e.g.
// [["a",[49,50]],["b",[]]]. In an id, '"' and '\' are escaped with a backslash, 0x08 0x09 0x0A
// 0x0C 0x0D as \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case hex); every other
// byte (0x7F, '/', non-ASCII) is copied as it is. No results give "[]".
std::string encode_join_input(const NamedBranchResults& results);

// Where the walk goes after a fork's branches.
struct JoinResolution {
  const korvel_core::WorkflowContinuation* next = nullptr;  // the join node, or null
  korvel_core::Bytes input;  // the join input, or the last branch's output without a join
};

// With a join node: the join node and the join input of `results` ("[]" when empty). Without one:
// no next node and the last branch's output. Without either: WorkflowError::EmptyFork.
// `join` is borrowed; the resolution points into the same tree.
std::expected<JoinResolution, RuntimeError> resolve_join(
    const korvel_core::WorkflowContinuation* join, const NamedBranchResults& results);

}  // namespace korvel_runtime
