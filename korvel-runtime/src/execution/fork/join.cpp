/*
 * Decides where the walk goes after a fork's branches and what input it carries.
 */
#include "execution/fork/join.hpp"

namespace korvel_runtime {

std::expected<JoinResolution, RuntimeError> resolve_join(
    const korvel_core::WorkflowContinuation* join, const NamedBranchResults& results) {
  if (join != nullptr) {
    return JoinResolution{join, korvel_core::Bytes(korvel_core::encode_join_input(results))};
  }
  // The earlier branches' outputs are dropped here, and the order of results decides which output
  // goes on.
  if (!results.empty()) return JoinResolution{nullptr, results.back().output};
  return std::unexpected(korvel_core::WorkflowError{korvel_core::WorkflowError::EmptyFork{}});
}

}  // namespace korvel_runtime
