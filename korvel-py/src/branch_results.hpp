#pragma once

// Recognising joined fork results in a task input.
//
// When a fork's branches have finished, the runtime hands the join task the branch results as a
// compact JSON array of [branch id, output bytes] pairs: [["a",[49]],["b",[123,125]]]. The value
// codec recognises that shape before any Python object is made and turns it into a dictionary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_py {

struct BranchResult {
  std::string branch_id;  // valid UTF-8
  std::string output;     // raw bytes, not yet checked as UTF-8
};

// The pairs of `buffer` when the whole buffer (JSON whitespace around it allowed) is a non-empty
// JSON array of two-element arrays, each a JSON string followed by either an array of integers
// 0..255 (no sign, fraction or exponent) or a JSON string standing for its bytes. Anything else
// yields nothing. Reads the buffer once and stops at the first mismatch.
std::optional<std::vector<BranchResult>> parse_branch_results(std::string_view buffer);

}  // namespace korvel_py
