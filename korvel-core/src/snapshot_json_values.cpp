// The snapshot reader's lexical level and scalar values: errors with their positions, keys,
// separators, strings, numbers, date-times, and skipping what the model does not know.

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "snapshot_json_reader.hpp"

namespace korvel_core::snapshot_json {
namespace {

// Containers may nest this deep, counting every array and object of the document, also those
// inside skipped members; deeper input is refused before it can exhaust the stack.
constexpr int kMaxDepth = 128;

// Text of a found value in a type error: "integer `5`", "floating point `1.5`", "string \"a\"".
std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::kSigned:
      return "integer `" + std::to_string(n.s) + "`";
    case JsonNumber::Kind::kFloat: {
      std::string out = "floating point `";
      append_shortest_float(out, n.f, FloatLayout::kJson);
      return out + "`";
    }
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Every message ends with the line and the column of the last character read when the problem
// was found (column 0: nothing of the line read yet).
bool Reader::fail_at(std::string_view message, std::size_t pos) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < pos; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error_.assign(message);
  error_ += " at line ";
  error_ += std::to_string(line);
  error_ += " column ";
  error_ += std::to_string(pos - line_start);
  return false;
}

// The value at the cursor has the wrong JSON type for `expected`. A scalar is read so that the
// message can show it; an array or an object is named without being read.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  const unsigned char c = i_ < n_ ? p_[i_] : 0;
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string s;
      if (!string_body(s, /*text=*/true)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber num;
        if (!number(num)) return false;
        found = describe_number(num);
        break;
      }
      return fail_peek("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::invalid_length(std::size_t len, std::string_view expected_len) {
  return fail("invalid length " + std::to_string(len) + ", expected " + std::string(expected_len));
}

bool Reader::duplicate_field(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`");
}

bool Reader::unknown_field(std::string_view key, std::string_view known_keys) {
  std::string msg = "unknown field `";
  msg += key;
  msg += "`, expected ";
  msg += known_keys;
  return fail(msg);
}

bool Reader::missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

// ---- lexical level ------------------------------------------------------------------------------

void Reader::skip_ws() {
  while (i_ < n_ && is_json_whitespace(p_[i_])) ++i_;
}

// Skips whitespace and tells whether a value follows; at the end fails as a missing value.
bool Reader::value_start() {
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing a value");
  return true;
}

bool Reader::ident(std::string_view rest) {
  for (const char want : rest) {
    if (i_ >= n_) return fail("EOF while parsing a value");
    if (p_[i_++] != static_cast<unsigned char>(want)) return fail("expected ident");
  }
  return true;
}

// Entering an array or object at the cursor (not yet consumed).
bool Reader::enter() {
  if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  ++i_;
  return true;
}

// The rest of a string whose opening quote is consumed, escapes decoded, appended to `out`.
// `text`: the bytes must be UTF-8 (every text of the model); otherwise (a byte buffer given as a
// string) the raw bytes are taken as they are.
bool Reader::string_body(std::string& out, bool text) {
  return step(read_json_string_body(json(), i_, out,
                                    text ? JsonStringForm::kText : JsonStringForm::kBytes));
}

// A string without building it (skipped members); escapes are still checked.
bool Reader::skip_string_body() { return step(skip_json_string_body(json(), i_)); }

// A key at the cursor (its opening quote not yet consumed). Borrowed from the input when it
// holds no escape, otherwise decoded into `key_buf_`.
bool Reader::key(std::string_view& out, bool text) {
  ++i_;
  const std::size_t start = i_;
  while (i_ < n_ && p_[i_] != '"' && p_[i_] != '\\' && p_[i_] >= 0x20) ++i_;
  if (i_ < n_ && p_[i_] == '"') {
    out = span(start, i_);
    ++i_;
    if (text && !is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }
  i_ = start;
  key_buf_.clear();
  if (!string_body(key_buf_, text)) return false;
  out = key_buf_;
  return true;
}

bool Reader::colon() {
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing an object");
  if (p_[i_] != ':') return fail_peek("expected `:`");
  ++i_;
  return true;
}

// A JSON number at the cursor, checked against the JSON grammar. `convert`: also work out its
// value; a skipped number is only checked, so that any valid number (1e400 too) can be skipped.
bool Reader::number(JsonNumber& out, bool convert) {
  return step(read_json_number(json(), i_, out, convert));
}

// Inside an object, after its opening brace or a member: leaves the cursor on the closing
// brace (not consumed) or on the opening quote of the next key.
bool Reader::next_key(bool first) {
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing an object");
  unsigned char c = p_[i_];
  if (c == '}') return true;
  if (!first) {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    c = p_[i_];
    if (c == '}') return fail_peek("trailing comma");
  }
  if (c != '"') return fail_peek("key must be a string");
  return true;
}

bool Reader::list_separator() {
  if (p_[i_] != ',') return fail_peek("expected `,` or `]`");
  ++i_;
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing a value");
  if (p_[i_] == ']') return fail_peek("trailing comma");
  return true;
}

bool Reader::list_end() {
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing a list");
  if (p_[i_] == ',') {
    ++i_;
    skip_ws();
    return fail_peek(i_ < n_ && p_[i_] == ']' ? "trailing comma" : "trailing characters");
  }
  if (p_[i_] != ']') return fail_peek("trailing characters");
  leave();
  return true;
}

// Skips one value of any kind without building it. Iterative, so the nesting limit is the only
// bound on the depth of skipped input.
bool Reader::skip_value() {
  std::bitset<kMaxDepth + 1> is_object;  // per open container of this skip
  int open = 0;
  for (;;) {
    // A value is expected at the cursor.
    if (!value_start()) return false;
    const unsigned char c = p_[i_];
    bool closed_value = true;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++i_;
        if (!skip_string_body()) return false;
        break;
      case '[':
      case '{': {
        if (!enter()) return false;
        is_object[static_cast<std::size_t>(open++)] = c == '{';
        skip_ws();
        const unsigned char close = c == '{' ? '}' : ']';
        if (i_ < n_ && p_[i_] == close) {
          ++i_;
          --open;
          --depth_;
        } else if (c == '{') {
          if (!next_key(true) || !skip_key_and_colon()) return false;
          closed_value = false;
        } else {
          closed_value = false;
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          JsonNumber num;
          if (!number(num, /*convert=*/false)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    if (!closed_value) continue;
    // After a complete value: close containers or move to the next element or member.
    for (;;) {
      if (open == 0) return true;
      const bool obj = is_object[static_cast<std::size_t>(open - 1)];
      skip_ws();
      if (i_ >= n_) {
        return fail_peek(obj ? "EOF while parsing an object" : "EOF while parsing a list");
      }
      const unsigned char d = p_[i_];
      if (d == (obj ? '}' : ']')) {
        ++i_;
        --open;
        --depth_;
        continue;
      }
      if (d != ',') return fail_peek(obj ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a value");
      if (p_[i_] == (obj ? '}' : ']')) return fail_peek("trailing comma");
      if (obj) {
        if (p_[i_] != '"') return fail_peek("key must be a string");
        if (!skip_key_and_colon()) return false;
      }
      break;
    }
  }
}

bool Reader::skip_key_and_colon() {
  ++i_;  // opening quote
  return skip_string_body() && colon();
}

// ---- scalar values ------------------------------------------------------------------------------

bool Reader::text(std::string& out) {
  if (!value_start()) return false;
  if (p_[i_] != '"') return invalid_type("a string");
  ++i_;
  return string_body(out, /*text=*/true);
}

// Reads `null` and reports true in `is_null`, or leaves the cursor on the value.
bool Reader::null_or_value(bool& is_null) {
  if (!value_start()) return false;
  is_null = p_[i_] == 'n';
  if (is_null) {
    ++i_;
    return ident("ull");
  }
  return true;
}

// An integer from 0 to `max`; `expected` names the type in errors ("u64", "u32", "u8").
bool Reader::unsigned_int(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!value_start()) return false;
  const unsigned char c = p_[i_];
  if (c != '-' && (c < '0' || c > '9')) return invalid_type(expected);
  JsonNumber num;
  if (!number(num)) return false;
  switch (num.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (num.u > max) {
        return fail("invalid value: " + describe_number(num) + ", expected " +
                    std::string(expected));
      }
      out = num.u;
      return true;
    case JsonNumber::Kind::kSigned:
      return fail("invalid value: " + describe_number(num) + ", expected " +
                  std::string(expected));
    case JsonNumber::Kind::kFloat:
      break;
  }
  return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expected));
}

bool Reader::u64(std::uint64_t& out) {
  return unsigned_int(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool Reader::u32(std::uint32_t& out) {
  std::uint64_t v;
  if (!unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Any JSON number, rounded once to the nearest single-precision value. A magnitude beyond the
// single-precision range is refused: it would become infinite, which no document can hold.
bool Reader::f32(float& out) {
  if (!value_start()) return false;
  const unsigned char c = p_[i_];
  if (c != '-' && (c < '0' || c > '9')) return invalid_type("f32");
  JsonNumber num;
  if (!number(num)) return false;
  return json_number_to_float(num.text, out) || fail("number out of range");
}

bool Reader::instant(Instant& out) {
  if (!value_start()) return false;
  if (p_[i_] != '"') return invalid_type("an RFC 3339 date-time string");
  ++i_;
  scratch_.clear();
  if (!string_body(scratch_, /*text=*/true)) return false;
  std::string err;
  const auto parsed = Instant::parse_rfc3339(scratch_, &err);
  if (!parsed) return fail(err);
  out = *parsed;
  return true;
}

}  // namespace korvel_core::snapshot_json
