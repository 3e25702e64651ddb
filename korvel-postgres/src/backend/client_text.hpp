#pragma once

// The client library's messages end in a newline (and sometimes a space); the texts this store
// reports do not.

#include <string>
#include <string_view>

namespace korvel_postgres::backend::detail {

inline std::string without_trailing_newlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace korvel_postgres::backend::detail
