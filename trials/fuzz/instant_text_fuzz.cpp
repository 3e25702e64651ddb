// Hostile instant texts. An accepted text gives an instant inside the supported range whose
// stored (Z) and offset forms read back to the same instant; the display form is written without
// a crash. A refused text comes with the parser's message. The same input, taken as raw bytes,
// also picks an arbitrary instant of the range, so that every year the writers can produce (the
// signed extended ones too) is written and read back, not only those that parse from text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/time.hpp"

namespace {

using korvel_core::Instant;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "FINDING (instant_text): %s: \"%.*s\"\n", what,
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// The forms the parser is meant to read back, each read to the instant it was written from.
void check_written_forms(Instant t) {
  if (t < Instant::min() || t > Instant::max() || t.nanos >= 1'000'000'000) {
    finding("an instant outside the supported range", t.to_rfc3339());
  }
  for (const std::string& text : {t.to_rfc3339(), t.to_rfc3339_offset()}) {
    std::string error;
    const auto back = Instant::parse_rfc3339(text, &error);
    if (!back) finding(("a written form is refused: " + error).c_str(), text);
    if (*back != t) finding("a written form reads back to another instant", text);
  }
  if (t.to_display().empty()) finding("an empty display form", t.to_rfc3339());
}

// An instant of the whole range from 12 raw bytes: seconds folded into the range, nanoseconds
// folded below one second.
std::optional<Instant> instant_from_bytes(const std::uint8_t* data, std::size_t size) {
  std::uint64_t secs;
  std::uint32_t nanos;
  if (size < sizeof secs + sizeof nanos) return std::nullopt;
  std::memcpy(&secs, data, sizeof secs);
  std::memcpy(&nanos, data + sizeof secs, sizeof nanos);
  const auto span = static_cast<std::uint64_t>(Instant::max().secs - Instant::min().secs) + 1;
  return Instant{Instant::min().secs + static_cast<std::int64_t>(secs % span),
                 nanos % 1'000'000'000};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto parsed = Instant::parse_rfc3339(text, &error);
  // Without a place for the message the outcome is the same.
  if (Instant::parse_rfc3339(text) != parsed)
    finding("the outcome depends on the error slot", text);
  if (parsed) {
    check_written_forms(*parsed);
  } else if (error.empty()) {
    finding("refused without a message", text);
  }
  if (const auto raw = instant_from_bytes(data, size)) check_written_forms(*raw);
  return 0;
}
