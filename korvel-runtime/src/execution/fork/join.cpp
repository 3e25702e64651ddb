#include "execution/fork/join.hpp"

#include "korvel/core/json_text.hpp"

namespace korvel_runtime {

std::string encode_join_input(const NamedBranchResults& results) {
  std::string out = "[";
  bool first = true;
  for (const auto& result : results) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    // Branch ids come from the definition; the join input is not a stored document, so text that
    // is not UTF-8 passes through as it is.
    korvel_core::append_json_string(out, result.branch_id);
    out.push_back(',');
    korvel_core::append_json_byte_array(out, result.output);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::expected<JoinResolution, RuntimeError> resolve_join(
    const korvel_core::WorkflowContinuation* join, const NamedBranchResults& results) {
  if (join != nullptr) {
    return JoinResolution{join, korvel_core::Bytes(encode_join_input(results))};
  }
  if (!results.empty()) return JoinResolution{nullptr, results.back().output};
  return std::unexpected(korvel_core::WorkflowError{korvel_core::WorkflowError::EmptyFork{}});
}

}  // namespace korvel_runtime
