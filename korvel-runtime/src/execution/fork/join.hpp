#pragma once

// What follows the branches of a fork: the join input and the choice of the next node. Shared by
// every executor that runs forks (in process and checkpointing).

#include <expected>

#include "korvel/core/branch_results.hpp"
#include "korvel/core/bytes.hpp"
#include "korvel/core/workflow.hpp"
#include "korvel/runtime/error.hpp"

namespace korvel_runtime {

// The joined results of a fork's branches and their text form, the join input, belong to the
// model (korvel/core/branch_results.hpp), where the value codec reads them back.
using korvel_core::BranchResult;
using korvel_core::NamedBranchResults;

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
