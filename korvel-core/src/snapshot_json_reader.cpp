// The durable JSON form of a WorkflowSnapshot, reading direction: a single-pass reader that walks
// the text once, fills the model's values directly and skips members it does not know without
// building them. Stateless between calls and safe to use from any number of threads at once.

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/json_text.hpp"
#include "korvel/core/snapshot.hpp"

namespace korvel_core {
namespace {

// Containers may nest this deep, counting every array and object of the document, also those
// inside skipped members; deeper input is refused before it can exhaust the stack.
constexpr int kMaxDepth = 128;

// ---- byte arrays as the writer writes them ------------------------------------------------------

// For each value below 1000: the length of its decimal text when it is a byte value (1 to 3
// digits), 0 above 255. An element whose text has exactly that length is a byte written the one
// way the writer writes it: no leading zero, no value beyond 255.
constexpr auto kByteTextLength = [] {
  std::array<std::uint8_t, 1000> length{};
  for (int v = 0; v < 256; ++v) length[v] = v < 10 ? 1 : v < 100 ? 2 : 3;
  return length;
}();

// The values of two digits: at index t + 256 * o (the bytes of the text minus '0', tens first),
// the value 10 * t + o.
constexpr auto kTwoDigitValues = [] {
  std::array<std::uint8_t, 0x0A0A> value{};
  for (int t = 0; t < 10; ++t) {
    for (int o = 0; o < 10; ++o) value[t + 256 * o] = static_cast<std::uint8_t>(10 * t + o);
  }
  return value;
}();

// Words of bytes read in text order: the first byte of the text is the lowest of the word.
template <class Word>
Word load_word(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

constexpr std::uint64_t kLanes = 0x0101'0101'0101'0101;  // 1 in every byte of a word

// The high bit of every byte of `w` whose value is above `limit` (below 0x80), the other bits
// clear. No byte carries into the next.
constexpr std::uint64_t bytes_above(std::uint64_t w, unsigned limit) {
  return (((w & (kLanes * 0x7F)) + kLanes * (0x7F - limit)) | w) & (kLanes * 0x80);
}

// A byte array element at the start of a word of text, read without a branch: `digits` holds
// the text's bytes minus '0' (by exclusive or), `non_digit` marks those that are no digit.
struct CompactElement {
  CompactElement(std::uint64_t digits, std::uint64_t non_digit) {
    // At most three digits are looked at; a fourth one stands where the separator should.
    const unsigned end = static_cast<unsigned>(std::countr_zero(non_digit | 0x8000'0000u));
    length = end >> 3;
    text = static_cast<std::uint32_t>(digits << (31 - end));
  }

  // The digits as a number (at most 999).
  unsigned value() const { return (text & 0xFF) * 100 + kTwoDigitValues[text >> 8 & 0xFFFF]; }

  // Whether the element is a byte written the writer's way and followed by `separator`.
  bool is_byte_before(char separator) const {
    return text >> 24 == (static_cast<unsigned char>(separator) ^ '0') &&
           kByteTextLength[value()] == length;
  }

  unsigned length;     // digits, 0 to 3
  std::uint32_t text;  // the digits in the low three bytes, zeros before them; the separator above
};

// One record or variant as the reader sees it: its fields in declaration order, which of them must
// be present in the object form, and how short its array form may be.
struct RecordDesc {
  std::string_view expected;      // the expected text of a type error, e.g. "struct TaskResult"
  std::string_view expected_len;  // the expected text of a short array
  std::span<const std::string_view> fields;
  std::uint32_t required;  // bit i: field i must be present in the object form
  std::size_t min_len;     // the array form may end after this many values
};

constexpr std::string_view kSnapshotFields[] = {"instance_id",   "definition_hash", "state",
                                                "created_at",    "updated_at",      "initial_input",
                                                "task_deadline", "task_retries"};
constexpr RecordDesc kSnapshotDesc{"struct WorkflowSnapshot",
                                   "struct WorkflowSnapshot with 8 elements", kSnapshotFields,
                                   0b11111, 6};

constexpr std::string_view kTaskResultFields[] = {"task_id", "output"};
constexpr RecordDesc kTaskResultDesc{"struct TaskResult", "struct TaskResult with 2 elements",
                                     kTaskResultFields, 0b11, 2};

constexpr std::string_view kDeadlineFields[] = {"task_id", "deadline", "timeout_ms"};
constexpr RecordDesc kDeadlineDesc{"struct TaskDeadline", "struct TaskDeadline with 3 elements",
                                   kDeadlineFields, 0b111, 3};

constexpr std::string_view kRetryStateFields[] = {"attempts", "policy", "last_error",
                                                  "last_failed_worker", "next_retry_at"};
constexpr RecordDesc kRetryStateDesc{"struct TaskRetryState",
                                     "struct TaskRetryState with 5 elements", kRetryStateFields,
                                     0b10111, 5};

constexpr std::string_view kPolicyFields[] = {"max_retries", "initial_delay", "backoff_multiplier",
                                              "max_delay"};
constexpr RecordDesc kPolicyDesc{"struct RetryPolicy", "struct RetryPolicy with 4 elements",
                                 kPolicyFields, 0b0111, 3};

constexpr std::string_view kDurationFields[] = {"secs", "nanos"};
constexpr RecordDesc kDurationDesc{"struct Duration", "struct Duration", kDurationFields, 0b11, 2};

constexpr std::string_view kInProgressFields[] = {"position", "completed_tasks",
                                                  "last_completed_task_id"};
constexpr RecordDesc kInProgressDesc{
    "struct variant WorkflowSnapshotState::InProgress",
    "struct variant WorkflowSnapshotState::InProgress with 3 elements", kInProgressFields, 0b011,
    3};
constexpr std::string_view kCompletedFields[] = {"final_output"};
constexpr RecordDesc kCompletedDesc{
    "struct variant WorkflowSnapshotState::Completed",
    "struct variant WorkflowSnapshotState::Completed with 1 element", kCompletedFields, 0b1, 1};
constexpr std::string_view kFailedFields[] = {"error"};
constexpr RecordDesc kFailedDesc{"struct variant WorkflowSnapshotState::Failed",
                                 "struct variant WorkflowSnapshotState::Failed with 1 element",
                                 kFailedFields, 0b1, 1};
constexpr std::string_view kCancelledFields[] = {"reason", "cancelled_by", "cancelled_at",
                                                 "completed_tasks", "interrupted_at_task"};
constexpr RecordDesc kCancelledDesc{
    "struct variant WorkflowSnapshotState::Cancelled",
    "struct variant WorkflowSnapshotState::Cancelled with 5 elements", kCancelledFields, 0b01100,
    5};
constexpr std::string_view kPausedFields[] = {
    "reason", "paused_by", "paused_at", "completed_tasks", "position", "last_completed_task_id"};
constexpr RecordDesc kPausedDesc{"struct variant WorkflowSnapshotState::Paused",
                                 "struct variant WorkflowSnapshotState::Paused with 6 elements",
                                 kPausedFields, 0b011100, 6};

constexpr std::string_view kAtTaskFields[] = {"task_id"};
constexpr RecordDesc kAtTaskDesc{"struct variant ExecutionPosition::AtTask",
                                 "struct variant ExecutionPosition::AtTask with 1 element",
                                 kAtTaskFields, 0b1, 1};
constexpr std::string_view kAtForkFields[] = {"fork_id", "completed_branches", "wake_at"};
constexpr RecordDesc kAtForkDesc{"struct variant ExecutionPosition::AtFork",
                                 "struct variant ExecutionPosition::AtFork with 3 elements",
                                 kAtForkFields, 0b111, 3};
constexpr std::string_view kAtJoinFields[] = {"join_id", "completed_branches"};
constexpr RecordDesc kAtJoinDesc{"struct variant ExecutionPosition::AtJoin",
                                 "struct variant ExecutionPosition::AtJoin with 2 elements",
                                 kAtJoinFields, 0b11, 2};
constexpr std::string_view kAtDelayFields[] = {"delay_id", "entered_at", "wake_at", "next_task_id"};
constexpr RecordDesc kAtDelayDesc{"struct variant ExecutionPosition::AtDelay",
                                  "struct variant ExecutionPosition::AtDelay with 4 elements",
                                  kAtDelayFields, 0b0111, 4};
constexpr std::string_view kAtSignalFields[] = {"signal_id", "signal_name", "wake_at",
                                                "next_task_id"};
constexpr RecordDesc kAtSignalDesc{"struct variant ExecutionPosition::AtSignal",
                                   "struct variant ExecutionPosition::AtSignal with 4 elements",
                                   kAtSignalFields, 0b0011, 4};

constexpr std::string_view kStateNames[] = {"InProgress", "Completed", "Failed", "Cancelled",
                                            "Paused"};
constexpr std::string_view kPositionNames[] = {"NotStarted", "AtTask",  "AtFork",
                                               "AtJoin",     "AtDelay", "AtSignal"};

// Index of `key` in `names`, matched by length first and then byte for byte; -1 when absent.
int match_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == key.size() &&
        std::memcmp(names[i].data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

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

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  const std::string& error() const { return error_; }

  bool document(WorkflowSnapshot& out) {
    if (!snapshot(out)) return false;
    skip_ws();
    if (i_ < n_) return fail_peek("trailing characters");
    return true;
  }

 private:
  // --- positions and errors -----------------------------------------------------------------

  // Every message ends with the line and the column of the last character read when the problem
  // was found (column 0: nothing of the line read yet).
  bool fail_at(std::string_view message, std::size_t pos) {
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
  // At the last character consumed.
  bool fail(std::string_view message) { return fail_at(message, i_); }
  // At the character looked at but not consumed (the end when there is none).
  bool fail_peek(std::string_view message) { return fail_at(message, std::min(i_ + 1, n_)); }

  bool invalid_length(std::size_t len, const RecordDesc& d) {
    return fail("invalid length " + std::to_string(len) + ", expected " +
                std::string(d.expected_len));
  }

  bool unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string msg = "unknown variant `";
    msg += found;
    msg += "`, expected one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) msg += ", ";
      msg += '`';
      msg += names[k];
      msg += '`';
    }
    return fail(msg);
  }

  // The value at the cursor has the wrong JSON type for `expected`. A scalar is read so that the
  // message can show it; an array or an object is named without being read.
  bool invalid_type(std::string_view expected) {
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

  // --- lexical level ----------------------------------------------------------------------------

  void skip_ws() {
    while (i_ < n_ && is_json_whitespace(p_[i_])) ++i_;
  }

  // Skips whitespace and tells whether a value follows; at the end fails as a missing value.
  bool value_start() {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    return true;
  }

  bool ident(std::string_view rest) {
    for (const char want : rest) {
      if (i_ >= n_) return fail("EOF while parsing a value");
      if (p_[i_++] != static_cast<unsigned char>(want)) return fail("expected ident");
    }
    return true;
  }

  // Entering an array or object at the cursor (not yet consumed).
  bool enter() {
    if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    ++depth_;
    ++i_;
    return true;
  }

  std::string_view json() const { return {reinterpret_cast<const char*>(p_), n_}; }

  std::string_view span(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(p_ + from), to - from};
  }

  // Takes the outcome of a JSON text primitive, which leaves the cursor where an error is
  // reported.
  bool step(std::expected<void, std::string_view> outcome) {
    return outcome.has_value() || fail(outcome.error());
  }

  // The rest of a string whose opening quote is consumed, escapes decoded, appended to `out`.
  // `text`: the bytes must be UTF-8 (every text of the model); otherwise (a byte buffer given as a
  // string) the raw bytes are taken as they are.
  bool string_body(std::string& out, bool text) {
    return step(read_json_string_body(json(), i_, out,
                                      text ? JsonStringForm::kText : JsonStringForm::kBytes));
  }

  // A string without building it (skipped members); escapes are still checked.
  bool skip_string_body() { return step(skip_json_string_body(json(), i_)); }

  // A key at the cursor (its opening quote not yet consumed). Borrowed from the input when it
  // holds no escape, otherwise decoded into `key_buf_`.
  bool key(std::string_view& out, bool text) {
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

  bool colon() {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object");
    if (p_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
  }

  // A JSON number at the cursor, checked against the JSON grammar. `convert`: also work out its
  // value; a skipped number is only checked, so that any valid number (1e400 too) can be skipped.
  bool number(JsonNumber& out, bool convert = true) {
    return step(read_json_number(json(), i_, out, convert));
  }

  // --- values -----------------------------------------------------------------------------------

  bool text(std::string& out) {
    if (!value_start()) return false;
    if (p_[i_] != '"') return invalid_type("a string");
    ++i_;
    return string_body(out, /*text=*/true);
  }

  // Reads `null` and reports true in `is_null`, or leaves the cursor on the value.
  bool null_or_value(bool& is_null) {
    if (!value_start()) return false;
    is_null = p_[i_] == 'n';
    if (is_null) {
      ++i_;
      return ident("ull");
    }
    return true;
  }

  bool opt_text(std::optional<std::string>& out) {
    bool is_null;
    if (!null_or_value(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(s)) return false;
    out = std::move(s);
    return true;
  }

  // An integer from 0 to `max`; `expected` names the type in errors ("u64", "u32", "u8").
  bool unsigned_int(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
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

  bool u64(std::uint64_t& out) {
    return unsigned_int(out, std::numeric_limits<std::uint64_t>::max(), "u64");
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // Any JSON number, rounded once to the nearest single-precision value. A magnitude beyond the
  // single-precision range is refused: it would become infinite, which no document can hold.
  bool f32(float& out) {
    if (!value_start()) return false;
    const unsigned char c = p_[i_];
    if (c != '-' && (c < '0' || c > '9')) return invalid_type("f32");
    JsonNumber num;
    if (!number(num)) return false;
    return json_number_to_float(num.text, out) || fail("number out of range");
  }

  // A byte buffer: an array of integers 0..255, or a string whose decoded bytes are taken.
  bool bytes(Bytes& out) {
    if (!value_start()) return false;
    if (p_[i_] == '"') {
      ++i_;
      std::string buf;
      if (!string_body(buf, /*text=*/false)) return false;
      out = Bytes(std::move(buf));
      return true;
    }
    if (p_[i_] != '[') return invalid_type("byte array");
    if (!enter()) return false;
    skip_ws();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      --depth_;
      out = Bytes();
      return true;
    }
    // The elements are gathered in the reader's buffer and copied out at their exact size, so a
    // snapshot holds no spare room for its outputs.
    std::string& buf = bytes_buf_;
    std::size_t len = 0;
    for (;;) {
      // A value is expected here (after the bracket or a comma).
      if (compact_bytes(buf, len)) break;
      // Anything else: whitespace, the end of input, malformed numbers and separators.
      skip_ws();
      if (i_ >= n_) {
        return fail_peek(len == 0 ? "EOF while parsing a list" : "EOF while parsing a value");
      }
      if (p_[i_] == ']') return fail_peek("trailing comma");
      std::uint64_t v;
      if (!unsigned_int(v, 255, "u8")) return false;
      if (len == buf.size()) buf.resize(2 * len + 8);
      buf[len++] = static_cast<char>(v);
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a list");
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      if (p_[i_] != ',') return fail_peek("expected `,` or `]`");
      ++i_;
    }
    --depth_;
    out = Bytes(std::string(buf.data(), len));
    return true;
  }

  // How a run of compact elements ended: not yet, at the closing bracket, or at an element
  // for the general reader.
  enum class CompactRun { kGoesOn, kClosed, kStopped };

  // The run of elements at the cursor that are written as the writer writes them ("7", "42",
  // "255", each followed by a comma, the last by the closing bracket), appended to `buf` at `len`.
  // True when the run reaches the closing bracket, which is consumed. Otherwise the cursor stands
  // at the start of the first element not taken (whitespace, a sign, a leading zero, a value
  // beyond 255, anything malformed, or the last few bytes of the text), which the general reader
  // then reads or refuses exactly as it would without this path.
  bool compact_bytes(std::string& buf, std::size_t& len) {
    const unsigned char* text = p_ + i_;
    CompactRun run = CompactRun::kGoesOn;
    while (run == CompactRun::kGoesOn) {
      // A step reads 8 bytes and takes at most two elements (at most 8 bytes), so the steps of a
      // batch need no bounds check of their own.
      constexpr std::size_t kBatch = 16;
      const auto steps =
          std::min<std::size_t>(kBatch, static_cast<std::size_t>(p_ + n_ - text) / 8);
      if (steps == 0) break;
      if (buf.size() < len + 2 * steps) buf.resize(2 * buf.size() + 2 * steps);
      char* out = buf.data() + len;
      run = compact_steps(text, out, steps);
      len = static_cast<std::size_t>(out - buf.data());
    }
    i_ = static_cast<std::size_t>(text - p_);
    return run == CompactRun::kClosed;
  }

  // Up to `steps` steps through compact elements at `text`, their values written to `out`; both
  // advance past what is taken.
  static CompactRun compact_steps(const unsigned char*& text, char*& out, std::size_t steps) {
    for (; steps != 0; --steps) {
      const std::uint64_t digits = load_word<std::uint64_t>(text) ^ (kLanes * '0');
      const std::uint64_t non_digit = bytes_above(digits, 9);
      const CompactElement first(digits, non_digit);
      const unsigned next = 8 * (first.length + 1);
      const CompactElement second(digits >> next, non_digit >> next);
      if (first.is_byte_before(',') && second.is_byte_before(',')) {
        out[0] = static_cast<char>(first.value());
        out[1] = static_cast<char>(second.value());
        out += 2;
        text += first.length + second.length + 2;
        continue;
      }
      // One element at a time where the pair is not plain: the array's end, or something the
      // general reader takes.
      const bool last = first.is_byte_before(']');
      if (!last && !first.is_byte_before(',')) return CompactRun::kStopped;
      *out++ = static_cast<char>(first.value());
      text += first.length + 1;
      if (last) return CompactRun::kClosed;
    }
    return CompactRun::kGoesOn;
  }

  bool instant(Instant& out) {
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

  bool opt_instant(std::optional<Instant>& out) {
    bool is_null;
    if (!null_or_value(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    Instant t;
    if (!instant(t)) return false;
    out = t;
    return true;
  }

  // A duration: {"secs":..,"nanos":..} with exactly those keys, or [secs, nanos]. Nanoseconds of
  // a second or more are carried into the seconds.
  bool duration(Duration& out) {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    const bool ok = record(
        kDurationDesc, [&](int field) { return field == 0 ? u64(secs) : u32(nanos); },
        /*strict_keys=*/true);
    if (!ok) return false;
    const std::uint64_t carry = nanos / 1'000'000'000u;
    if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
      return fail("overflow deserializing Duration");
    }
    out = Duration{secs + carry, nanos % 1'000'000'000u};
    return true;
  }

  bool opt_duration(std::optional<Duration>& out) {
    bool is_null;
    if (!null_or_value(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    Duration d;
    if (!duration(d)) return false;
    out = d;
    return true;
  }

  // A record in object or array form. `field(i)` reads the value of field i at the cursor.
  // `strict_keys`: a key naming no field is an error instead of being skipped.
  template <class ReadField>
  bool record(const RecordDesc& d, ReadField&& field, bool strict_keys = false) {
    if (!value_start()) return false;
    if (p_[i_] == '[') {
      if (!enter()) return false;
      std::size_t count = 0;
      for (; count < d.fields.size(); ++count) {
        skip_ws();
        if (i_ >= n_) return fail_peek("EOF while parsing a list");
        if (p_[i_] == ']') {
          ++i_;
          if (count < d.min_len) return invalid_length(count, d);
          --depth_;
          return true;
        }
        if (count > 0) {
          if (p_[i_] != ',') return fail_peek("expected `,` or `]`");
          ++i_;
          skip_ws();
          if (i_ >= n_) return fail_peek("EOF while parsing a value");
          if (p_[i_] == ']') return fail_peek("trailing comma");
        }
        if (!field(static_cast<int>(count))) return false;
      }
      // Every field read: only the closing bracket may follow.
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a list");
      if (p_[i_] == ',') {
        ++i_;
        skip_ws();
        return fail_peek(i_ < n_ && p_[i_] == ']' ? "trailing comma" : "trailing characters");
      }
      if (p_[i_] != ']') return fail_peek("trailing characters");
      ++i_;
      --depth_;
      return true;
    }
    if (p_[i_] != '{') return invalid_type(d.expected);
    if (!enter()) return false;
    std::uint32_t seen = 0;
    for (bool first = true;; first = false) {
      if (!next_key(first)) return false;
      if (p_[i_] == '}') break;
      std::string_view k;
      if (!key(k, /*text=*/false)) return false;
      const int idx = match_name(d.fields, k);
      if (idx < 0) {
        if (strict_keys) {
          std::string msg = "unknown field `";
          msg += k;
          msg += "`, expected `secs` or `nanos`";
          return fail(msg);
        }
        if (!colon() || !skip_value()) return false;
        continue;
      }
      if (seen & (1u << idx)) {
        return fail("duplicate field `" + std::string(d.fields[idx]) + "`");
      }
      seen |= 1u << idx;
      if (!colon() || !field(idx)) return false;
    }
    ++i_;  // the closing brace
    --depth_;
    const std::uint32_t missing = d.required & ~seen;
    if (missing != 0) {
      const int first_missing = std::countr_zero(missing);
      return fail("missing field `" + std::string(d.fields[first_missing]) + "`");
    }
    return true;
  }

  // Inside an object, after its opening brace or a member: leaves the cursor on the closing
  // brace (not consumed) or on the opening quote of the next key.
  bool next_key(bool first) {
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

  // A map from id to record; a key given twice keeps the later value.
  template <class Map, class ReadValue>
  bool map(Map& out, ReadValue&& read_value) {
    if (!value_start()) return false;
    if (p_[i_] != '{') return invalid_type("a map");
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      if (!next_key(first)) return false;
      if (p_[i_] == '}') break;
      std::string_view k;
      if (!key(k, /*text=*/true)) return false;
      std::string owned(k);
      typename Map::mapped_type value;
      if (!colon() || !read_value(value)) return false;
      out.insert_or_assign(std::move(owned), std::move(value));
    }
    ++i_;
    --depth_;
    return true;
  }

  // Skips one value of any kind without building it. Iterative, so the nesting limit is the only
  // bound on the depth of skipped input.
  bool skip_value() {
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

  bool skip_key_and_colon() {
    ++i_;  // opening quote
    return skip_string_body() && colon();
  }

  // --- the model's records ----------------------------------------------------------------------

  bool task_result(TaskResult& out) {
    return record(kTaskResultDesc,
                  [&](int f) { return f == 0 ? text(out.task_id) : bytes(out.output); });
  }

  bool results(TaskResultMap& out) {
    return map(out, [&](TaskResult& r) { return task_result(r); });
  }

  bool policy(RetryPolicy& out) {
    return record(kPolicyDesc, [&](int f) {
      switch (f) {
        case 0:
          return u32(out.max_retries);
        case 1:
          return duration(out.initial_delay);
        case 2:
          return f32(out.backoff_multiplier);
        default:
          return opt_duration(out.max_delay);
      }
    });
  }

  bool retry_state(TaskRetryState& out) {
    return record(kRetryStateDesc, [&](int f) {
      switch (f) {
        case 0:
          return u32(out.attempts);
        case 1:
          return policy(out.policy);
        case 2:
          return text(out.last_error);
        case 3:
          return opt_text(out.last_failed_worker);
        default:
          return instant(out.next_retry_at);
      }
    });
  }

  bool deadline(std::optional<TaskDeadline>& out) {
    bool is_null;
    if (!null_or_value(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    TaskDeadline d;
    const bool ok = record(kDeadlineDesc, [&](int f) {
      switch (f) {
        case 0:
          return text(d.task_id);
        case 1:
          return instant(d.deadline);
        default:
          return u64(d.timeout_ms);
      }
    });
    if (!ok) return false;
    out = std::move(d);
    return true;
  }

  bool opt_bytes(std::optional<Bytes>& out) {
    bool is_null;
    if (!null_or_value(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    Bytes b;
    if (!bytes(b)) return false;
    out = std::move(b);
    return true;
  }

  // Reads an externally tagged enumeration: {"Name": fields} or a bare "Name". `variant(index)`
  // reads the fields of the named variant at the cursor; `unit_index` is the variant without
  // fields (-1: none), which also reads from the bare string and from {"Name": null}.
  template <class ReadVariant>
  bool tagged(std::span<const std::string_view> names, int unit_index, ReadVariant&& variant) {
    if (!value_start()) return false;
    const unsigned char c = p_[i_];
    if (c == '"') {
      std::string_view name;
      if (!key(name, /*text=*/true)) return false;
      const int idx = match_name(names, name);
      if (idx < 0) return unknown_variant(name, names);
      if (idx != unit_index) return fail("invalid type: unit variant, expected struct variant");
      return variant(idx);
    }
    if (c != '{') return fail_peek("expected value");
    if (!enter()) return false;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    if (p_[i_] != '"') return invalid_type("variant identifier");
    std::string_view name;
    if (!key(name, /*text=*/true)) return false;
    const int idx = match_name(names, name);
    if (idx < 0) return unknown_variant(name, names);
    if (!colon()) return false;
    if (idx == unit_index) {
      if (!value_start()) return false;
      if (p_[i_] != 'n') return invalid_type("unit");
      ++i_;
      if (!ident("ull")) return false;
    }
    if (!variant(idx)) return false;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object");
    if (p_[i_] != '}') return fail("expected value");
    ++i_;
    --depth_;
    return true;
  }

  bool position(ExecutionPosition& out) {
    using P = ExecutionPosition;
    return tagged(kPositionNames, 0, [&](int idx) {
      switch (idx) {
        case 0:
          out.kind = P::NotStarted{};
          return true;
        case 1: {
          P::AtTask v;
          if (!record(kAtTaskDesc, [&](int) { return text(v.task_id); })) return false;
          out.kind = std::move(v);
          return true;
        }
        case 2: {
          P::AtFork v;
          const bool ok = record(kAtForkDesc, [&](int f) {
            return f == 0   ? text(v.fork_id)
                   : f == 1 ? results(v.completed_branches)
                            : instant(v.wake_at);
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
        case 3: {
          P::AtJoin v;
          const bool ok = record(kAtJoinDesc, [&](int f) {
            return f == 0 ? text(v.join_id) : results(v.completed_branches);
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
        case 4: {
          P::AtDelay v;
          const bool ok = record(kAtDelayDesc, [&](int f) {
            switch (f) {
              case 0:
                return text(v.delay_id);
              case 1:
                return instant(v.entered_at);
              case 2:
                return instant(v.wake_at);
              default:
                return opt_text(v.next_task_id);
            }
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
        default: {
          P::AtSignal v;
          const bool ok = record(kAtSignalDesc, [&](int f) {
            switch (f) {
              case 0:
                return text(v.signal_id);
              case 1:
                return text(v.signal_name);
              case 2:
                return opt_instant(v.wake_at);
              default:
                return opt_text(v.next_task_id);
            }
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
      }
    });
  }

  bool state(WorkflowSnapshotState& out) {
    using S = WorkflowSnapshotState;
    return tagged(kStateNames, -1, [&](int idx) {
      switch (idx) {
        case 0: {
          S::InProgress v;
          const bool ok = record(kInProgressDesc, [&](int f) {
            return f == 0   ? position(v.position)
                   : f == 1 ? results(v.completed_tasks)
                            : opt_text(v.last_completed_task_id);
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
        case 1: {
          S::Completed v;
          if (!record(kCompletedDesc, [&](int) { return bytes(v.final_output); })) return false;
          out.kind = std::move(v);
          return true;
        }
        case 2: {
          S::Failed v;
          if (!record(kFailedDesc, [&](int) { return text(v.error); })) return false;
          out.kind = std::move(v);
          return true;
        }
        case 3: {
          S::Cancelled v;
          const bool ok = record(kCancelledDesc, [&](int f) {
            switch (f) {
              case 0:
                return opt_text(v.reason);
              case 1:
                return opt_text(v.cancelled_by);
              case 2:
                return instant(v.cancelled_at);
              case 3:
                return results(v.completed_tasks);
              default:
                return opt_text(v.interrupted_at_task);
            }
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
        default: {
          S::Paused v;
          const bool ok = record(kPausedDesc, [&](int f) {
            switch (f) {
              case 0:
                return opt_text(v.reason);
              case 1:
                return opt_text(v.paused_by);
              case 2:
                return instant(v.paused_at);
              case 3:
                return results(v.completed_tasks);
              case 4:
                return position(v.position);
              default:
                return opt_text(v.last_completed_task_id);
            }
          });
          if (!ok) return false;
          out.kind = std::move(v);
          return true;
        }
      }
    });
  }

  bool snapshot(WorkflowSnapshot& out) {
    return record(kSnapshotDesc, [&](int f) {
      switch (f) {
        case 0:
          return text(out.instance_id);
        case 1:
          return text(out.definition_hash);
        case 2:
          return state(out.state);
        case 3:
          return u64(out.created_at);
        case 4:
          return u64(out.updated_at);
        case 5:
          return opt_bytes(out.initial_input);
        case 6:
          return deadline(out.task_deadline);
        default:
          return map(out.task_retries, [&](TaskRetryState& r) { return retry_state(r); });
      }
    });
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
  std::string key_buf_;    // a key that held escapes, decoded
  std::string scratch_;    // date-time texts
  std::string bytes_buf_;  // the elements of a byte array, gathered before they are copied out
};

}  // namespace

std::expected<WorkflowSnapshot, JsonError> WorkflowSnapshot::from_json(const Bytes& data) {
  Reader r(data.view());
  WorkflowSnapshot out;
  if (!r.document(out)) return std::unexpected(JsonError{r.error()});
  return out;
}

}  // namespace korvel_core
