#pragma once

#include <string>
#include <string_view>

#include "korvel/core/bytes.hpp"

namespace korvel_core {

// Appends `text` as a compact JSON string: the quotation mark and reverse solidus escaped, the
// short escapes for \b \t \n \f \r, \u00XX for the other control characters, every other byte as
// it is. Returns false when the text is not valid UTF-8 (the string is still appended whole);
// writers of stored documents refuse such text, since no reader takes it back.
bool append_json_string(std::string& out, std::string_view text);

// Appends `bytes` as a JSON array of byte values, e.g. [52,50]; an empty buffer is [].
void append_json_byte_array(std::string& out, const Bytes& bytes);

}  // namespace korvel_core
