#pragma once

// Minimal text formatting for messages (the toolchain's standard library has no std::format).
// `format("Task '{}' not found", id)` replaces each "{}" in order with the next argument;
// "{{" and "}}" stand for single braces. Arguments: text of any kind and integers.

#include <concepts>
#include <string>
#include <string_view>

namespace korvel_py {

namespace detail {
inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(std::string& out, const char* text) { out.append(text); }
inline void append(std::string& out, const std::string& text) { out.append(text); }
template <std::integral T>
void append(std::string& out, T value) {
  out.append(std::to_string(value));
}

// Copies `pattern` up to its next placeholder into `out` and returns what follows it.
inline std::string_view copy_to_placeholder(std::string& out, std::string_view pattern) {
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out.push_back(c);
      i += 2;
    } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      return pattern.substr(i + 2);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return {};
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  ((pattern = detail::copy_to_placeholder(out, pattern), detail::append(out, args)), ...);
  detail::copy_to_placeholder(out, pattern);
  return out;
}

}  // namespace korvel_py
