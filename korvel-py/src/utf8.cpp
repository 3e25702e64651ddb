/*
 * Turns the model's UTF-8 validation results into Python-facing text: an error message, and a
 * lossy decode that puts U+FFFD in place of each bad sequence.
 */
#include "utf8.hpp"

#include "text.hpp"

namespace korvel_py {

std::string utf8_error_message(const korvel_core::Utf8Error& error) {
  // A missing error_len means the input ended partway through a sequence.
  if (error.error_len) {
    return korvel_py::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                             error.valid_up_to);
  }
  return korvel_py::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (const auto error = korvel_core::find_utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacement);
    // A truncated sequence at the end: one replacement for the rest.
    if (!error->error_len) return out;
    // Skips the valid prefix and the bad bytes. For example, "ab\xFFcd" with valid_up_to 2 and
    // error_len 1 appends "ab" and U+FFFD, then goes on from "cd".
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
  out.append(bytes);
  return out;
}

}  // namespace korvel_py
