// The reading half of the JSON text primitives (json_text.hpp): strings and numbers.

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "korvel/core/json_text.hpp"

namespace korvel_core {
namespace {

// Appends `cp` in UTF-8. A surrogate (only the string form that keeps lone ones passes one here)
// gets the three-byte form that UTF-8 forbids.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // The lead byte carries the count of continuation bytes; each of those, six bits of `cp`.
  const int continuations = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[continuations] | (cp >> (6 * continuations)));
  for (int k = continuations - 1; k >= 0; --k) {
    out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
  }
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_leading_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }

constexpr bool is_trailing_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The code point of a surrogate pair.
constexpr std::uint32_t from_surrogates(std::uint32_t leading, std::uint32_t trailing) {
  return 0x10000 + ((leading - 0xD800) << 10) + (trailing - 0xDC00);
}

// The character a one-letter escape stands for (the letter follows the reverse solidus), or 0
// when the letter starts no such escape.
constexpr char short_escape(unsigned char letter) {
  constexpr std::string_view kPairs = "\"\"\\\\//b\bf\fn\nr\rt\t";
  for (std::size_t k = 0; k < kPairs.size(); k += 2) {
    if (static_cast<unsigned char>(kPairs[k]) == letter) return kPairs[k + 1];
  }
  return 0;
}

// Reads the text at `pos`; a failure leaves `pos` where the error is reported.
class TextReader {
 public:
  TextReader(std::string_view json, std::size_t pos)
      : p_(reinterpret_cast<const unsigned char*>(json.data())), n_(json.size()), i_(pos) {}

  std::size_t pos() const { return i_; }

  // Reported just past the last character consumed.
  std::unexpected<std::string_view> fail(std::string_view message) {
    return std::unexpected(message);
  }
  // Reported at the character looked at but not consumed (the end when there is none).
  std::unexpected<std::string_view> fail_peek(std::string_view message) {
    i_ = std::min(i_ + 1, n_);
    return std::unexpected(message);
  }

  std::expected<void, std::string_view> string_body(std::string& out, JsonStringForm form) {
    std::size_t run = i_;
    bool ascii = true;
    for (;;) {
      if (i_ >= n_) return fail("EOF while parsing a string");
      const unsigned char c = p_[i_];
      if (c == '"' || c == '\\') {
        if (form == JsonStringForm::kText && !ascii && !is_valid_utf8(span(run, i_))) {
          return fail("invalid unicode code point");
        }
        out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
        ++i_;
        if (c == '"') return {};
        if (auto escaped = escape(out, form); !escaped) return escaped;
        run = i_;
        ascii = true;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ascii &= c < 0x80;
      ++i_;
    }
  }

  // A string read as a byte buffer and dropped: the same checks and errors as string_body.
  std::expected<void, std::string_view> skip_string_body() {
    std::string scratch;
    return string_body(scratch, JsonStringForm::kBytes);
  }

  std::expected<void, std::string_view> number(JsonNumber& out, bool convert) {
    const std::size_t start = i_;
    const bool negative = p_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) return fail("EOF while parsing a value");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (p_[i_] == '0') {
      ++i_;
      if (at_digit()) return fail_peek("invalid number");
    } else if (is_digit(p_[i_])) {
      while (at_digit()) {
        const unsigned d = p_[i_++] - '0';
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
      }
    } else {
      ++i_;
      return fail("invalid number");
    }
    bool is_float = overflow;
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (auto digits = required_digits(); !digits) return digits;
      is_float = true;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (auto digits = required_digits(); !digits) return digits;
      is_float = true;
    }
    out.text = span(start, i_);
    if (!convert) return {};
    if (!is_float) {
      if (!negative) {
        out.kind = JsonNumber::Kind::kUnsigned;
        out.u = mag;
        return {};
      }
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out.kind = JsonNumber::Kind::kSigned;
        out.s = static_cast<std::int64_t>(0 - mag);
        return {};
      }
      // Minus zero and integers below the signed range are floating point values.
    }
    out.kind = JsonNumber::Kind::kFloat;
    if (!number_value(out.text, out.f)) return fail("number out of range");
    return {};
  }

  // The value of a number text (already checked against the grammar), rounded once; false when
  // it is too large for `Float`, zero with the number's sign when it is too small.
  template <class Float>
  static bool number_value(std::string_view t, Float& out) {
    const auto res = std::from_chars(t.data(), t.data() + t.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(t)) return false;
      out = t[0] == '-' ? Float(-0.0) : Float(0.0);
    }
    return true;
  }

 private:
  std::string_view span(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(p_ + from), to - from};
  }

  bool at_digit() const { return i_ < n_ && is_digit(p_[i_]); }

  // The digits after a decimal point or an exponent's sign: at least one.
  std::expected<void, std::string_view> required_digits() {
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    if (!is_digit(p_[i_])) return fail_peek("invalid number");
    while (at_digit()) ++i_;
    return {};
  }

  std::expected<void, std::string_view> hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return fail("EOF while parsing a string");
      const unsigned char c = p_[i_++];
      std::uint32_t d;
      if (is_digit(c)) {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail("invalid escape");
      }
      v = v * 16 + d;
    }
    return {};
  }

  // One escape after its reverse solidus.
  std::expected<void, std::string_view> escape(std::string& out, JsonStringForm form) {
    if (i_ >= n_) return fail("EOF while parsing a string");
    const unsigned char letter = p_[i_++];
    if (letter != 'u') {
      const char c = short_escape(letter);
      if (c == 0) return fail("invalid escape");
      out += c;
      return {};
    }
    std::uint32_t cp;
    if (auto read = hex4(cp); !read) return read;
    if (form == JsonStringForm::kBytesKeepingLoneSurrogates) {
      if (is_leading_surrogate(cp) && i_ + 1 < n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
        const std::size_t second = i_;
        i_ += 2;
        std::uint32_t low;
        if (auto read = hex4(low); !read) return read;
        if (is_trailing_surrogate(low)) {
          append_utf8(out, from_surrogates(cp, low));
          return {};
        }
        i_ = second;  // not a pair: the second escape is read on its own
      }
      append_utf8(out, cp);
      return {};
    }
    if (is_trailing_surrogate(cp)) return fail("lone leading surrogate in hex escape");
    if (is_leading_surrogate(cp)) {
      // A leading surrogate must be followed by the escape of a trailing one.
      for (const char expected : {'\\', 'u'}) {
        if (i_ >= n_) return fail("EOF while parsing a string");
        if (p_[i_++] != expected) return fail("unexpected end of hex escape");
      }
      std::uint32_t low;
      if (auto read = hex4(low); !read) return read;
      if (!is_trailing_surrogate(low)) return fail("lone leading surrogate in hex escape");
      cp = from_surrogates(cp, low);
    }
    append_utf8(out, cp);
    return {};
  }

  // Whether a number text (already checked against the grammar) whose conversion left the
  // floating-point range is at least 1 in magnitude, i.e. overflowed rather than underflowed.
  // With the value written as 0.d1d2... x 10^lead, that holds exactly when lead + exponent > 0.
  static bool magnitude_at_least_one(std::string_view t) {
    auto digit = [&](std::size_t k) { return k < t.size() && is_digit(t[k]); };
    std::size_t k = t[0] == '-' ? 1 : 0;
    long long lead = 0;
    bool significant = false;
    for (; digit(k); ++k) {
      significant |= t[k] != '0';
      if (significant) ++lead;  // integer digits from the first non-zero one
    }
    if (k < t.size() && t[k] == '.') {
      for (++k; digit(k); ++k) {
        if (significant) continue;
        if (t[k] == '0') {
          --lead;  // zeros right after the point
        } else {
          significant = true;
        }
      }
    }
    long long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      const bool negative = k < t.size() && t[k] == '-';
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
      for (; digit(k); ++k) exp = std::min<long long>(exp * 10 + (t[k] - '0'), 1'000'000'000);
      if (negative) exp = -exp;
    }
    return significant && lead + exp > 0;
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_;
};

// Runs `read` on a TextReader at `pos` and moves `pos` to where it stopped, success or not.
template <class Read>
std::expected<void, std::string_view> read_at(std::string_view json, std::size_t& pos,
                                              Read&& read) {
  TextReader reader(json, pos);
  auto result = read(reader);
  pos = reader.pos();
  return result;
}

}  // namespace

std::expected<void, std::string_view> read_json_string_body(std::string_view json, std::size_t& pos,
                                                            std::string& out, JsonStringForm form) {
  return read_at(json, pos, [&](TextReader& r) { return r.string_body(out, form); });
}

std::expected<void, std::string_view> skip_json_string_body(std::string_view json,
                                                            std::size_t& pos) {
  return read_at(json, pos, [](TextReader& r) { return r.skip_string_body(); });
}

std::expected<void, std::string_view> read_json_number(std::string_view json, std::size_t& pos,
                                                       JsonNumber& out, bool convert) {
  return read_at(json, pos, [&](TextReader& r) { return r.number(out, convert); });
}

bool json_number_to_float(std::string_view number, float& out) {
  return TextReader::number_value(number, out);
}

}  // namespace korvel_core
