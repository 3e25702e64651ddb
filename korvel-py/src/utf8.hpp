#pragma once

// UTF-8 as the Python layer shows it: the texts of a decoding error, and lossy decoding. The
// validation itself is the model's (korvel/core/json_text.hpp).

#include <string>
#include <string_view>

#include "korvel/core/json_text.hpp"

namespace korvel_py {

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_message(const korvel_core::Utf8Error& error);

// `bytes` with every invalid sequence, and a truncated one at the end, replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvel_py
