#include "korvel/core/branch_results.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "korvel/core/json_text.hpp"

namespace korvel_core {
namespace {

// Reads the join input; every step answers false at the first mismatch, with nothing to report.
class JoinInputReader {
 public:
  explicit JoinInputReader(std::string_view json) : json_(json) {}

  // Skips whitespace and consumes `expected` when it comes next.
  bool consume(char expected) {
    if (!peek(expected)) return false;
    ++pos_;
    return true;
  }

  // Skips whitespace and tells whether `expected` comes next.
  bool peek(char expected) {
    skip_whitespace();
    return pos_ < json_.size() && json_[pos_] == expected;
  }

  bool at_end() {
    skip_whitespace();
    return pos_ == json_.size();
  }

  bool string(std::string& out, JsonStringForm form) {
    return consume('"') && read_json_string_body(json_, pos_, out, form).has_value();
  }

  // [] or [n, n, ...] with every n an integer from 0 to 255.
  bool byte_array(std::string& out) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    for (;;) {
      skip_whitespace();
      std::uint32_t value = 0;
      if (!byte_value(value)) return false;
      out.push_back(static_cast<char>(value));
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

 private:
  void skip_whitespace() {
    while (pos_ < json_.size() && is_json_whitespace(static_cast<unsigned char>(json_[pos_]))) {
      ++pos_;
    }
  }

  // JSON's integer grammar without a sign: "0", or a non-zero digit followed by digits. A
  // fraction or exponent is left unread and then fails the caller's separator test.
  bool byte_value(std::uint32_t& out) {
    if (pos_ >= json_.size() || json_[pos_] < '0' || json_[pos_] > '9') return false;
    if (json_[pos_] == '0') {
      ++pos_;
      out = 0;
      return true;
    }
    out = 0;
    while (pos_ < json_.size() && json_[pos_] >= '0' && json_[pos_] <= '9') {
      out = out * 10 + static_cast<std::uint32_t>(json_[pos_++] - '0');
      if (out > 255) return false;
    }
    return true;
  }

  std::string_view json_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string encode_join_input(const NamedBranchResults& results) {
  std::string out = "[";
  bool first = true;
  for (const auto& result : results) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    // Branch ids come from the definition; the join input is not a stored document, so text that
    // is not UTF-8 passes through as it is.
    append_json_string(out, result.branch_id);
    out.push_back(',');
    append_json_byte_array(out, result.output);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::optional<NamedBranchResults> decode_join_input(std::string_view json) {
  JoinInputReader reader(json);
  if (!reader.consume('[')) return std::nullopt;
  NamedBranchResults results;
  if (!reader.consume(']')) {
    for (;;) {
      std::string branch_id;
      std::string output;
      if (!reader.consume('[')) return std::nullopt;
      if (!reader.string(branch_id, JsonStringForm::kText)) return std::nullopt;
      if (!reader.consume(',')) return std::nullopt;
      const bool read = reader.peek('"')
                            ? reader.string(output, JsonStringForm::kBytesKeepingLoneSurrogates)
                            : reader.byte_array(output);
      if (!read || !reader.consume(']')) return std::nullopt;
      results.push_back(BranchResult{std::move(branch_id), Bytes(std::move(output))});
      if (reader.consume(']')) break;
      if (!reader.consume(',')) return std::nullopt;
    }
  }
  if (!reader.at_end() || results.empty()) return std::nullopt;
  return results;
}

}  // namespace korvel_core
