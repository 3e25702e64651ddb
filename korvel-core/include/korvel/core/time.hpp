#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_core {

// A non-negative time span: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  // Whole milliseconds, the sub-millisecond remainder dropped, computed modulo 2^64.
  constexpr std::uint64_t as_millis_wrapping() const { return secs * 1000 + nanos / 1'000'000; }
  // Whole milliseconds, the sub-millisecond remainder dropped, capped at 2^63 - 1.
  std::int64_t as_millis_saturating() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Text form used in error messages: "5s", "1.5s", "250ms", "1.5ms", "3µs", "0ns".
std::string format_duration(Duration d);

// A signed time span of whole seconds and nanoseconds (0 <= nanos < 1e9), bounded to
// +/-(2^63 - 1) milliseconds. Claim lifetimes and claim extensions use it.
struct SignedDuration {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  // None when `d` exceeds the representable range.
  static std::optional<SignedDuration> from_duration(Duration d);
  friend constexpr auto operator<=>(const SignedDuration&, const SignedDuration&) = default;
};

// A UTC instant with nanosecond resolution, between the start of the year -262143 and the end of
// the year 262142. Arithmetic saturates at those ends instead of failing.
struct Instant {
  std::int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static Instant min();
  static Instant max();
  static constexpr Instant from_unix_seconds(std::int64_t s) { return {s, 0}; }

  // Whole Unix seconds, the fraction dropped; an instant before 1970 gives 0.
  std::uint64_t unix_seconds() const;

  // Saturating sums.
  Instant plus(Duration d) const;
  Instant plus(SignedDuration d) const;
  Instant plus_millis(std::int64_t ms) const;
  // Signed milliseconds from `earlier` to this instant, saturating at +/-(2^63 - 1).
  std::int64_t millis_since(Instant earlier) const;
  // Time left until `later` (zero when it has passed).
  Duration until(Instant later) const;

  // RFC 3339 with the zone letter: 2026-01-01T00:00:03.100Z (stored snapshots).
  std::string to_rfc3339() const;
  // RFC 3339 with a numeric offset: 2026-01-01T00:00:03.100+00:00 (Python statuses).
  std::string to_rfc3339_offset() const;
  // Date, space, time and " UTC": 2026-01-01 00:00:03.100 UTC (error messages).
  std::string to_display() const;
  // Reads RFC 3339 text with any zone offset and an optional fraction; also the signed
  // extended-year form that the writers produce for years outside 0000-9999.
  // On failure the error holds the parser's message.
  static std::optional<Instant> parse_rfc3339(std::string_view text, std::string* error = nullptr);

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// The source of the current time. The process-wide clock is the system clock unless a test
// installs another one; model operations that stamp times read it through `now()`.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// A clock that stands still until told to move. Safe to read and set from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start) : now_(start) {}
  Instant now() const override;
  void set(Instant t);
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  Instant now_;
};

// The current time from the process-wide clock.
Instant now();
// Installs `clock` as the process-wide clock (nullptr restores the system clock). Intended for
// tests; the previous clock is returned so it can be restored.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> clock);

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<const Clock> clock)
      : previous_(set_clock(std::move(clock))) {}
  ~ScopedClock() { set_clock(std::move(previous_)); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

}  // namespace korvel_core
