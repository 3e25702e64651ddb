#include "utf8.hpp"

#include <cstdint>

#include "text.hpp"

namespace korvel_py {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Checks one character starting at `i`. Returns its length, or sets `error`.
std::size_t check_char(std::string_view s, std::size_t i, std::optional<Utf8Error>& error) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t first = byte(i);
  if (first < 0x80) return 1;
  std::size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
  } else {
    error = Utf8Error{i, 1};
    return 0;
  }
  // The bytes after the first, each tested as soon as it is there: a byte that is present but
  // wrong ends the sequence with that length; running out of input makes it incomplete.
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) {
      error = Utf8Error{i, std::nullopt};
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    bool ok = is_continuation(b);
    if (ok && k == 1) {
      if (first == 0xE0) ok = b >= 0xA0;
      if (first == 0xED) ok = b <= 0x9F;
      if (first == 0xF0) ok = b >= 0x90;
      if (first == 0xF4) ok = b <= 0x8F;
    }
    if (!ok) {
      error = Utf8Error{i, k};
      return 0;
    }
  }
  return width;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return korvel_py::format("invalid utf-8 sequence of {} bytes from index {}", *error_len,
                             valid_up_to);
  }
  return korvel_py::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  std::optional<Utf8Error> error;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = check_char(bytes, i, error);
    if (error) return error;
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<Utf8Error> error;
    const std::size_t n = check_char(bytes, i, error);
    if (!error) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append(kReplacement);
    if (!error->error_len) break;  // truncated sequence at the end: one replacement for the rest
    i += *error->error_len;
  }
  return out;
}

}  // namespace korvel_py
