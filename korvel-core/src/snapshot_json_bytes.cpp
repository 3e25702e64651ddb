// The snapshot reader's byte arrays: an array of integers 0..255, or a string whose decoded
// bytes are taken. Arrays written the way the writer writes them are taken eight bytes of text at
// a time; anything else goes through the general element reader.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "snapshot_json_reader.hpp"

namespace korvel_core::snapshot_json {
namespace {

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

// How a run of compact elements ended: not yet, at the closing bracket, or at an element
// for the general reader.
enum class CompactRun { kGoesOn, kClosed, kStopped };

// Up to `steps` steps through compact elements at `text`, their values written to `out`; both
// advance past what is taken.
CompactRun compact_steps(const unsigned char*& text, char*& out, std::size_t steps) {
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

}  // namespace

// A byte buffer: an array of integers 0..255, or a string whose decoded bytes are taken.
bool Reader::bytes(Bytes& out) {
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

// The run of elements at the cursor that are written as the writer writes them ("7", "42",
// "255", each followed by a comma, the last by the closing bracket), appended to `buf` at `len`.
// True when the run reaches the closing bracket, which is consumed. Otherwise the cursor stands
// at the start of the first element not taken (whitespace, a sign, a leading zero, a value
// beyond 255, anything malformed, or the last few bytes of the text), which the general reader
// then reads or refuses exactly as it would without this path.
bool Reader::compact_bytes(std::string& buf, std::size_t& len) {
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

}  // namespace korvel_core::snapshot_json
