// The writing half of the JSON text primitives (json_text.hpp), with the UTF-8 check that the
// string writer shares. The reading half is json_text_reader.cpp.

#include "korvel/core/json_text.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace korvel_core {
namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------

// Length of the well-formed character at `p` (`n` > 0 bytes available), or 0 when there is none
// there. Then `bad` is the length of the invalid sequence (1 to 3), or 0 when the bytes end before
// the character could be completed.
inline std::size_t utf8_char_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t width;
  // The range of the second byte; later continuation bytes are always 0x80..0xBF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;  // below: overlong
    if (c == 0xED) hi = 0x9F;  // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;  // below: overlong
    if (c == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (k >= n) {
      bad = 0;
      return 0;
    }
    const unsigned char b = p[k];
    if (b < lo || b > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return width;
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

// Decimal texts of 0..255, so that a byte buffer is written with one append per byte.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};  // digits followed by ','
  std::array<std::uint8_t, 256> len{};
  constexpr ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      int k = 0;
      if (b >= 100) text[b][k++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][k++] = static_cast<char>('0' + b / 10 % 10);
      text[b][k++] = static_cast<char>('0' + b % 10);
      text[b][k] = ',';
      len[b] = static_cast<std::uint8_t>(k);
    }
  }
};
constexpr ByteTexts kByteTexts;

template <class Float>
void append_shortest(std::string& out, Float value, FloatLayout layout) {
  // The shortest digits that read back as the value, from the standard library's text of it.
  char buf[64];
  const auto res = layout == FloatLayout::kJson
                       ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  long exponent = 0;
  if (const auto e = text.find('e'); e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    text = text.substr(0, e);
  }
  // Significant digits and the position of the decimal point among them.
  std::string digits;
  long point = -1;
  for (const char c : text) {
    if (c == '.') {
      point = static_cast<long>(digits.size());
    } else {
      digits += c;
    }
  }
  if (point < 0) point = static_cast<long>(digits.size());
  // Drop leading zeros ("0.001" has digits "0001" and point 1).
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<long>(lead);
  point += exponent;
  // Drop trailing zeros that lie behind the point.
  while (digits.size() > 1 && static_cast<long>(digits.size()) > point && digits.back() == '0') {
    digits.pop_back();
  }

  const long n = static_cast<long>(digits.size());
  if (layout == FloatLayout::kJson && !(point > -5 && point <= 16)) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    if (layout == FloatLayout::kJson) out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_char_length(p + i, bytes.size() - i, bad);
    if (len == 0) {
      return Utf8Error{i, bad == 0 ? std::nullopt : std::optional<std::size_t>(bad)};
    }
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes); }

bool append_json_string(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool valid = true;
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t bad;
      const std::size_t len = utf8_char_length(p + i, s.size() - i, bad);
      if (len == 0) {
        valid = false;
        ++i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return valid;
}

std::size_t json_string_size(std::string_view s) {
  std::size_t size = 2;  // the quotation marks
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      size += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
               c == '\r') {
      size += 2;
    } else {
      size += 6;  // \u00XX
    }
  }
  return size;
}

void append_json_byte_array(std::string& out, const Bytes& b) {
  const std::size_t n = b.size();
  if (n == 0) {
    out += "[]";
    return;
  }
  // One reservation for the whole array: every byte takes at most three digits and a separator.
  // The room is written straight, without being cleared first, and cut to what was used.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + 1 + 4 * n + 1, [&](char* data, std::size_t) {
    char* w = data + start;
    *w++ = '[';
    for (const std::uint8_t v : b.span()) {
      std::memcpy(w, kByteTexts.text[v].data(), 4);  // digits plus a ',' that the next overwrites
      w += kByteTexts.len[v] + 1;
    }
    w[-1] = ']';
    return static_cast<std::size_t>(w - data);
  });
}

std::size_t json_byte_array_size(const Bytes& b) {
  const std::size_t n = b.size();
  if (n == 0) return 2;
  std::size_t digits = 0;
  for (const std::uint8_t v : b.span()) digits += kByteTexts.len[v];
  return 1 + digits + (n - 1) + 1;  // the brackets and a separator between each two bytes
}

void append_decimal(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);  // 20 digits at most
  out.append(buf, res.ptr);
}

void append_decimal(std::string& out, unsigned __int128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    append_decimal(out, static_cast<std::uint64_t>(value));
    return;
  }
  char buf[40];  // 39 digits at most
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buf + sizeof buf);
}

void append_shortest_float(std::string& out, double value, FloatLayout layout) {
  append_shortest(out, value, layout);
}

void append_shortest_float(std::string& out, float value, FloatLayout layout) {
  append_shortest(out, value, layout);
}

}  // namespace korvel_core
