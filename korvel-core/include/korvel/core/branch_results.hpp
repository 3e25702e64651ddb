#pragma once

// The joined results of a fork's branches and their JSON text, the join task's input. The runtime
// writes it when a fork's branches have finished; the value codec reads it back to give a join
// task a dictionary from branch id to branch output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.hpp"

namespace korvel_core {

// One finished branch: its id (the id of the branch's root node, whatever its kind) and output.
struct BranchResult {
  std::string branch_id;
  Bytes output;
  friend bool operator==(const BranchResult&, const BranchResult&) = default;
};

// The results of a fork's branches in declaration order; its JSON text is the join task's input.
using NamedBranchResults = std::vector<BranchResult>;

// The join input text: compact JSON, one [id,[bytes...]] pair per branch in list order, e.g.
// [["a",[49,50]],["b",[]]]. In an id, '"' and '\' are escaped with a backslash, 0x08 0x09 0x0A
// 0x0C 0x0D as \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case hex); every other
// byte (0x7F, '/', non-ASCII) is copied as it is. No results give "[]".
std::string encode_join_input(const NamedBranchResults& results);

// The pairs of `json` when the whole text (JSON whitespace around it allowed) is a non-empty JSON
// array of two-element arrays, each a JSON string that is valid UTF-8 once its escapes are
// resolved (the branch id) followed by the branch output: an array of integers 0..255 (no sign,
// fraction or exponent), or a JSON string standing for its bytes. Such a string's bytes are taken
// as they are, and an escaped surrogate without its other half is kept in the three-byte form
// that UTF-8 forbids, so the output's own UTF-8 check refuses it at its place. Anything else
// yields nothing; the text is read once, up to the first mismatch.
std::optional<NamedBranchResults> decode_join_input(std::string_view json);

}  // namespace korvel_core
