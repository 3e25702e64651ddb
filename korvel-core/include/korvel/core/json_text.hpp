#pragma once

// JSON text primitives shared by every JSON form the system writes or reads itself: the stored
// snapshot, the join input, and the value codec's checks on task data. All of them are stateless
// and safe to call from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/bytes.hpp"

namespace korvel_core {

// ---- UTF-8 --------------------------------------------------------------------------------------

// The first place where bytes stop being well-formed UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are not).
struct Utf8Error {
  std::size_t valid_up_to = 0;  // index of the first byte of the bad sequence
  // Length of the invalid sequence (1 to 3: the longest prefix that could still have begun a
  // character); absent when the bytes end inside a sequence that was well-formed so far.
  std::optional<std::size_t> error_len;
};

// The first problem in `bytes`, or nothing when all of it is well-formed UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// ---- writing ------------------------------------------------------------------------------------

// Appends `text` as a compact JSON string: the quotation mark and reverse solidus escaped, the
// short escapes for \b \t \n \f \r, \u00XX for the other control characters, every other byte as
// it is. Returns false when the text is not valid UTF-8 (the string is still appended whole);
// writers of stored documents refuse such text, since no reader takes it back.
bool append_json_string(std::string& out, std::string_view text);
// The exact length of the text that append_json_string appends for `text`, quotation marks
// included, counted without writing it: up to six bytes for one byte of `text`.
std::size_t json_string_size(std::string_view text);

// Appends `bytes` as a JSON array of byte values, e.g. [52,50]; an empty buffer is [].
void append_json_byte_array(std::string& out, const Bytes& bytes);
// The exact length of the text that append_json_byte_array appends for `bytes`, counted without
// writing it: a store can tell whether a value will fit in its written form before building it.
std::size_t json_byte_array_size(const Bytes& bytes);

// Appends the decimal digits of `value`: no sign, no leading zeros, "0" for zero.
void append_decimal(std::string& out, std::uint64_t value);
// The same for values beyond 64 bits (a duration in milliseconds can exceed them).
void append_decimal(std::string& out, unsigned __int128 value);

// How append_shortest_float lays out the shortest digits that read back as the value.
enum class FloatLayout {
  // As stored JSON numbers: positional for magnitudes from 1e-5 to below 1e16, with an exponent
  // beyond them; whole values keep a fraction of one zero ("2.0", "1.5", "0.0001", "1e-7",
  // "3.4028235e38").
  kJson,
  // Never an exponent, and no point for whole values ("2", "1.5", "0.0000001", "-0"). The digits
  // are those of the standard library's shortest plain form (std::to_chars without a format),
  // which writes a value exactly wherever it chooses fixed notation (33554448, not 33554450).
  kPositional,
};

// Appends the shortest decimal text that reads back as `value` in its own precision, laid out as
// `layout` says. `value` must be finite.
void append_shortest_float(std::string& out, double value, FloatLayout layout);
void append_shortest_float(std::string& out, float value, FloatLayout layout);

// ---- reading ------------------------------------------------------------------------------------
//
// The readers work on a whole text and a position in it, which they advance past what they read.
// A failure is the text of the syntax error; the position is then the place to report it at (the
// caller counts lines and columns up to it) and nothing else about it is meaningful.

// JSON whitespace: space, tab, line feed, carriage return.
constexpr bool is_json_whitespace(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// What the bytes of a JSON string may be.
enum class JsonStringForm {
  // Text: raw bytes must be UTF-8 ("invalid unicode code point") and an escaped surrogate must be
  // half of a pair, so the result is always UTF-8.
  kText,
  // A byte buffer written as a string: raw bytes are taken as they are; escaped surrogates as for
  // kText.
  kBytes,
  // As kBytes, but an escaped surrogate without its other half is kept, in the three-byte form
  // that UTF-8 forbids, so that a later UTF-8 check of the result refuses it at its place. A
  // leading surrogate followed by an escape that is not a trailing one leaves that escape to be
  // read on its own.
  kBytesKeepingLoneSurrogates,
};

// The rest of a JSON string whose opening quote is consumed: escapes resolved and appended to
// `out`, up to and including the closing quote.
std::expected<void, std::string_view> read_json_string_body(std::string_view json, std::size_t& pos,
                                                            std::string& out, JsonStringForm form);

// The same without keeping the string (a skipped member): escapes are still checked, the raw
// bytes are not.
std::expected<void, std::string_view> skip_json_string_body(std::string_view json,
                                                            std::size_t& pos);

// A number as the JSON text holds it: a non-negative integer, a negative integer, or anything
// else (fraction, exponent, an integer beyond 64 bits, minus zero) as a double.
struct JsonNumber {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  double f = 0;
  std::string_view text;  // the number's characters in the read text
};

// A number at `pos` (which holds '-' or a digit), checked against the JSON grammar. `convert`:
// also work out its value; without it only `text` is set, so that any valid number (1e400 too)
// can be skipped. A value beyond the range of a double is refused ("number out of range").
std::expected<void, std::string_view> read_json_number(std::string_view json, std::size_t& pos,
                                                       JsonNumber& out, bool convert = true);

// The value of `number` (a text that read_json_number accepted) rounded once to the nearest
// float. False when its magnitude is beyond the float range; a magnitude below the smallest
// float gives zero with the number's sign.
bool json_number_to_float(std::string_view number, float& out);

}  // namespace korvel_core
