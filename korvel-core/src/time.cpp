#include "korvel/core/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

namespace korvel_core {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();

// Days since 1970-01-01 of a proleptic Gregorian date. Exact for any year whose day count fits
// in 64 bits; the instant range uses only a tiny part of that.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
constexpr std::int64_t kMinSecs = days_from_civil(kMinYear, 1, 1) * kSecsPerDay;
constexpr std::int64_t kMaxSecs = days_from_civil(kMaxYear, 12, 31) * kSecsPerDay + 86'399;

static_assert(civil_from_days(days_from_civil(kMinYear, 1, 1)).year == kMinYear);
static_assert(civil_from_days(days_from_civil(kMaxYear, 12, 31)).day == 31);
static_assert(days_from_civil(1970, 1, 1) == 0);

using i128 = __int128;

i128 total_nanos(Instant t) { return static_cast<i128>(t.secs) * kNanosPerSec + t.nanos; }

// The instant `ns` nanoseconds after the epoch, clamped to the representable range.
Instant instant_from_nanos(i128 ns) {
  const i128 lo = total_nanos(Instant::min());
  const i128 hi = total_nanos(Instant::max());
  if (ns <= lo) return Instant::min();
  if (ns >= hi) return Instant::max();
  i128 secs = ns / kNanosPerSec;
  i128 rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    --secs;
  }
  return {static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rem)};
}

// The fraction of a second as written in every text form: nothing for zero, otherwise a point
// and 3, 6 or 9 digits, the shortest width that holds the value exactly.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out += buf;
}

enum class TextForm { kZulu, kOffset, kDisplay };

std::string format_instant(Instant t, TextForm form) {
  const std::int64_t days =
      t.secs >= 0 ? t.secs / kSecsPerDay : -((-t.secs + kSecsPerDay - 1) / kSecsPerDay);
  const std::int64_t sod = t.secs - days * kSecsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  // Years outside 0000-9999 carry a sign so that the text stays unambiguous and readable back.
  if (c.year >= 0 && c.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else {
    std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  }
  std::string out = buf;
  std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02lld:%02lld:%02lld", c.month, c.day,
                form == TextForm::kDisplay ? ' ' : 'T', static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  out += buf;
  append_fraction(out, t.nanos);
  switch (form) {
    case TextForm::kZulu:
      out += 'Z';
      break;
    case TextForm::kOffset:
      out += "+00:00";
      break;
    case TextForm::kDisplay:
      out += " UTC";
      break;
  }
  return out;
}

// A small cursor for the date-time parser; every read checks the end of the text.
struct TextCursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[i]; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
};

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// Reads exactly `n` digits. Fails with the end-of-input or invalid-character message.
bool read_digits(TextCursor& c, int n, std::int64_t& value, const char*& err) {
  value = 0;
  for (int k = 0; k < n; ++k) {
    if (c.at_end()) {
      err = kPrematureEnd;
      return false;
    }
    if (!TextCursor::digit(c.s[c.i])) {
      err = kInvalid;
      return false;
    }
    value = value * 10 + (c.s[c.i++] - '0');
  }
  return true;
}

bool expect_char(TextCursor& c, char want, const char*& err) {
  if (c.at_end()) {
    err = kPrematureEnd;
    return false;
  }
  if (c.s[c.i] != want) {
    err = kInvalid;
    return false;
  }
  ++c.i;
  return true;
}

// Year: four digits, or a sign and at least four digits (the extended form).
bool read_year(TextCursor& c, std::int64_t& year, const char*& err) {
  year = 0;
  if (c.peek() != '+' && c.peek() != '-') return read_digits(c, 4, year, err);
  const bool negative = c.s[c.i++] == '-';
  std::size_t start = c.i;
  while (!c.at_end() && TextCursor::digit(c.s[c.i])) {
    if (c.i - start >= 9) {  // far beyond the range; stop before the value overflows
      err = kOutOfRange;
      return false;
    }
    year = year * 10 + (c.s[c.i++] - '0');
  }
  if (c.i - start < 4) {
    err = c.at_end() ? kPrematureEnd : kInvalid;
    return false;
  }
  if (negative) year = -year;
  return true;
}

// The date's "-MM-DD", then the separator of date and time: 'T', 't' or a space.
bool read_month_day(TextCursor& c, std::int64_t& month, std::int64_t& day, const char*& err) {
  if (!expect_char(c, '-', err) || !read_digits(c, 2, month, err) || !expect_char(c, '-', err) ||
      !read_digits(c, 2, day, err)) {
    return false;
  }
  if (c.at_end()) {
    err = kPrematureEnd;
    return false;
  }
  const char sep = c.s[c.i++];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    err = kInvalid;
    return false;
  }
  return true;
}

// "hh:mm:ss".
bool read_clock(TextCursor& c, std::int64_t& hour, std::int64_t& minute, std::int64_t& second,
                const char*& err) {
  return read_digits(c, 2, hour, err) && expect_char(c, ':', err) &&
         read_digits(c, 2, minute, err) && expect_char(c, ':', err) &&
         read_digits(c, 2, second, err);
}

// An optional fraction of a second: '.' and one to nine digits, as nanoseconds.
bool read_fraction(TextCursor& c, std::uint32_t& nanos, const char*& err) {
  nanos = 0;
  if (c.peek() != '.') return true;
  ++c.i;
  int width = 0;
  while (!c.at_end() && TextCursor::digit(c.s[c.i])) {
    if (width == 9) {
      err = kInvalid;  // more precision than an instant holds
      return false;
    }
    nanos = nanos * 10 + static_cast<std::uint32_t>(c.s[c.i++] - '0');
    ++width;
  }
  if (width == 0) {
    err = c.at_end() ? kPrematureEnd : kInvalid;
    return false;
  }
  for (int k = width; k < 9; ++k) nanos *= 10;
  return true;
}

// Zone: Z, or a signed hours-and-minutes offset (with or without the colon), as the seconds the
// local time is ahead of UTC.
bool read_zone(TextCursor& c, std::int64_t& offset_secs, const char*& err) {
  offset_secs = 0;
  if (c.at_end()) {
    err = kPrematureEnd;
    return false;
  }
  const char zone = c.s[c.i++];
  if (zone == '+' || zone == '-') {
    std::int64_t oh, om;
    if (!read_digits(c, 2, oh, err)) return false;
    if (c.peek() == ':') ++c.i;
    if (!read_digits(c, 2, om, err)) return false;
    if (oh > 23 || om > 59) {
      err = kOutOfRange;
      return false;
    }
    offset_secs = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    err = kInvalid;
    return false;
  }
  return true;
}

std::optional<Instant> parse_impl(std::string_view text, const char*& err) {
  TextCursor c{text};
  std::int64_t year, month, day, hour, minute, second, offset_secs;
  std::uint32_t nanos;
  if (!read_year(c, year, err) || !read_month_day(c, month, day, err) ||
      !read_clock(c, hour, minute, second, err) || !read_fraction(c, nanos, err) ||
      !read_zone(c, offset_secs, err)) {
    return std::nullopt;
  }
  if (!c.at_end()) {
    err = kTrailing;
    return std::nullopt;
  }
  if (year < kMinYear - 1 || year > kMaxYear + 1 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 59) {
    err = kOutOfRange;
    return std::nullopt;
  }
  const std::int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecsPerDay +
      hour * 3600 + minute * 60 + second;
  const std::int64_t secs = local - offset_secs;
  if (secs < kMinSecs || secs > kMaxSecs) {
    err = kOutOfRange;
    return std::nullopt;
  }
  return Instant{secs, nanos};
}

}  // namespace

std::int64_t Duration::as_millis_saturating() const {
  const unsigned __int128 ms = static_cast<unsigned __int128>(secs) * 1000 + nanos / 1'000'000;
  return ms > static_cast<unsigned __int128>(kMaxMillis) ? kMaxMillis
                                                         : static_cast<std::int64_t>(ms);
}

std::string format_duration(Duration d) {
  // Whole units, then the remainder below that unit with trailing zeros removed.
  auto with_fraction = [](std::uint64_t whole, std::uint64_t rem, int width, const char* unit) {
    std::string out = std::to_string(whole);
    if (rem != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(rem));
      std::string frac = buf;
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    out += unit;
    return out;
  };
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
  return std::to_string(d.nanos) + "ns";
}

std::optional<SignedDuration> SignedDuration::from_duration(Duration d) {
  // The largest span is 2^63 - 1 milliseconds: 9223372036854775 s and 807 ms.
  constexpr Duration kMax{static_cast<std::uint64_t>(kMaxMillis / 1000),
                          static_cast<std::uint32_t>(kMaxMillis % 1000) * 1'000'000};
  if (d > kMax) return std::nullopt;
  return SignedDuration{static_cast<std::int64_t>(d.secs), d.nanos};
}

Instant Instant::min() { return {kMinSecs, 0}; }
Instant Instant::max() { return {kMaxSecs, 999'999'999}; }

std::uint64_t Instant::unix_seconds() const {
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Instant Instant::plus(Duration d) const {
  // A span beyond 2^63 - 1 ms lies far past either end of the range, so clamping the sum is the
  // same as clamping the span first.
  return instant_from_nanos(total_nanos(*this) + static_cast<i128>(d.secs) * kNanosPerSec +
                            d.nanos);
}

Instant Instant::plus(SignedDuration d) const {
  return instant_from_nanos(total_nanos(*this) + static_cast<i128>(d.secs) * kNanosPerSec +
                            d.nanos);
}

Instant Instant::plus_millis(std::int64_t ms) const {
  return instant_from_nanos(total_nanos(*this) + static_cast<i128>(ms) * 1'000'000);
}

std::int64_t Instant::millis_since(Instant earlier) const {
  // Truncates toward zero; the whole range spans far less than 2^63 ms, the clamp is a guard.
  const i128 ms = (total_nanos(*this) - total_nanos(earlier)) / 1'000'000;
  if (ms > kMaxMillis) return kMaxMillis;
  if (ms < -kMaxMillis) return -kMaxMillis;
  return static_cast<std::int64_t>(ms);
}

Duration Instant::until(Instant later) const {
  const i128 ns = total_nanos(later) - total_nanos(*this);
  if (ns <= 0) return {};
  return {static_cast<std::uint64_t>(ns / kNanosPerSec),
          static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

std::string Instant::to_rfc3339() const { return format_instant(*this, TextForm::kZulu); }
std::string Instant::to_rfc3339_offset() const { return format_instant(*this, TextForm::kOffset); }
std::string Instant::to_display() const { return format_instant(*this, TextForm::kDisplay); }

std::optional<Instant> Instant::parse_rfc3339(std::string_view text, std::string* error) {
  const char* err = nullptr;
  auto result = parse_impl(text, err);
  if (!result && error != nullptr) *error = err;
  return result;
}

Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::set(Instant t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.plus(d);
}

namespace {

Instant system_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Signed 64-bit nanoseconds span far less than the instant range, so no clamping is needed.
  std::int64_t secs = ns / kNanosPerSec;
  std::int64_t rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

class SystemClock final : public Clock {
 public:
  Instant now() const override { return system_now(); }
};

// The installed clock. Readers copy the pointer under the lock and call the clock outside it, so
// a clock being replaced stays alive until every reader that took it is done. While the system
// clock is installed (always, outside tests) readers skip both the lock and the shared count:
// every thread reads the time several times per step, and one lock for all of them would make
// the threads queue behind each other.
struct ClockSlot {
  std::mutex mu;
  std::shared_ptr<const Clock> clock;
  std::atomic<bool> replaced{false};  // written under `mu`
};

ClockSlot& clock_slot() {
  static ClockSlot slot{{}, std::make_shared<SystemClock>()};
  return slot;
}

}  // namespace

Instant now() {
  ClockSlot& slot = clock_slot();
  if (!slot.replaced.load(std::memory_order_acquire)) return system_now();
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(slot.mu);
    clock = slot.clock;
  }
  return clock->now();
}

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  ClockSlot& slot = clock_slot();
  std::lock_guard lock(slot.mu);
  std::swap(slot.clock, clock);
  slot.replaced.store(dynamic_cast<const SystemClock*>(slot.clock.get()) == nullptr,
                      std::memory_order_release);
  return clock;
}

}  // namespace korvel_core
