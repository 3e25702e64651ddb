#pragma once

// UTF-8 validation with exact error positions, as the value codec reports them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_py {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // index of the first byte of the bad sequence
  std::optional<std::size_t> error_len;  // 1..3 for an invalid sequence; absent when truncated

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

// The first problem in `bytes`, or nothing when all of it is well-formed UTF-8 (no surrogates,
// no overlong forms, nothing above U+10FFFF). An invalid sequence is as long as the longest prefix
// that could still have started a valid character, plus the byte that broke it off (1 to 3).
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// `bytes` with every invalid sequence, and a truncated one at the end, replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvel_py
