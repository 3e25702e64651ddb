#include "branch_results.hpp"

#include <cstdint>

#include "utf8.hpp"

namespace korvel_py {
namespace {

// A forward-only cursor over text_. Every method either advances pos_ past what it accepted or
// returns false, and after false the buffer is abandoned rather than re-read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Only JSON's four whitespace characters are skipped. Other control characters stop the skip and
  // then fail the next match.
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // Leading whitespace is skipped even when the match fails, which is harmless because a failed
  // match ends the parse.
  bool consume(char expected) {
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char expected) {
    skip_whitespace();
    return pos_ < text_.size() && text_[pos_] == expected;
  }
  bool at_end() {
    skip_whitespace();
    return pos_ == text_.size();
  }

  // A JSON string with its escapes resolved. A \u escape that is half of a surrogate pair without
  // its other half is written in the three-byte form that UTF-8 does not allow, so that a later
  // UTF-8 check refuses it.
  bool string(std::string& out) {
    // A raw byte is only checked for being a quote, a backslash or a control byte, so multi-byte
    // UTF-8 passes through untouched and is checked later, if at all.
    if (!consume('"')) return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      // Unescaped control bytes below 0x20 are refused, as JSON requires.
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // A backslash as the last byte of the buffer leaves the string unterminated.
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            pos_ = save;  // not a pair: the second escape is read on its own
          }
          append_code_point(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    // Running out of input before the closing quote fails.
    return false;
  }

  // An array of byte values: [] or [n, n, ...] with 0 <= n <= 255 written as plain digits.
  bool byte_array(std::string& out) {
    if (!consume('[')) return false;
    // An empty array is accepted here and adds no bytes.
    if (consume(']')) return true;
    while (true) {
      skip_whitespace();
      std::uint32_t value = 0;
      // Whitespace before the value is skipped explicitly because byte_value reads digits directly
      // without going through consume.
      if (!byte_value(value)) return false;
      out.push_back(static_cast<char>(value));
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

 private:
  bool hex4(std::uint32_t& out) {
    // Four characters must remain. Each one is shifted in as a nibble, so "00e9" gives 0xE9.
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // JSON integer grammar without sign: "0" or a non-zero digit followed by digits. A fraction or
  // exponent is left unread and then fails the caller's separator test.
  bool byte_value(std::uint32_t& out) {
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
    // A leading zero ends the number immediately. In "01" the following '1' then fails the
    // caller's separator test.
    if (text_[pos_] == '0') {
      ++pos_;
      out = 0;
      return true;
    }
    out = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = out * 10 + static_cast<std::uint32_t>(text_[pos_++] - '0');
      // Checked after each digit, so "256" fails on its last digit and a long digit string cannot
      // overflow.
      if (out > 255) return false;
    }
    return true;
  }

  // Standard UTF-8 encoding by code point range. For example 0xE9 becomes 0xC3 0xA9, and a lone
  // surrogate such as 0xD800 takes the three-byte branch.
  static void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The outer array is read pair by pair. Each pair is an opening bracket, an id string, a comma, an
// output and a closing bracket, and a comma or the final closing bracket follows each pair.
std::optional<std::vector<BranchResult>> parse_branch_results(std::string_view buffer) {
  Reader reader(buffer);
  if (!reader.consume('[')) return std::nullopt;
  std::vector<BranchResult> results;
  if (!reader.consume(']')) {
    while (true) {
      BranchResult result;
      if (!reader.consume('[')) return std::nullopt;
      if (!reader.string(result.branch_id)) return std::nullopt;
      // An id that fails validate_utf8 rejects the whole buffer. The output is not checked here.
      if (validate_utf8(result.branch_id)) return std::nullopt;
      if (!reader.consume(',')) return std::nullopt;
      // The next non-space character picks the output form: a quote means a JSON string, and
      // anything else must be a byte array.
      if (reader.peek('"')) {
        if (!reader.string(result.output)) return std::nullopt;
      } else if (!reader.byte_array(result.output)) {
        return std::nullopt;
      }
      if (!reader.consume(']')) return std::nullopt;
      results.push_back(std::move(result));
      if (reader.consume(']')) break;
      if (!reader.consume(',')) return std::nullopt;
    }
  }
  // Trailing non-whitespace text fails. So does "[]", because the results must not be empty.
  if (!reader.at_end() || results.empty()) return std::nullopt;
  return results;
}

}  // namespace korvel_py
