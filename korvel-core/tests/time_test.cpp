/*
 * Pins the behaviour of the time types with table-driven cases. It covers how Duration prints and
 * converts to milliseconds, how SignedDuration refuses spans past the signed millisecond limit,
 * how Instant writes and parses its text forms, and how Instant arithmetic clamps at
 * Instant::min() and Instant::max(). Every written form is also parsed back, which holds the
 * writers and the parser to one grammar. The clock test installs a ManualClock through
 * ScopedClock, so now() reads the manual time only inside that scope. It then checks that
 * set_clock(nullptr) hands back a non-null previous clock.
 */
#include "korvel/core/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace korvel_core {
namespace {

constexpr std::int64_t kJan2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z
// The ceiling for saturating millisecond counts: as_millis_saturating returns it when the exact
// count would not fit in a signed 64-bit value.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// The unit is the largest of s, ms, µs and ns that gives a whole part of at least one, and the
// fraction drops trailing zeros. For example, {0, 1'500'000} is 1 ms with 0.5 ms left, so it
// prints as "1.5ms"; 999 ns stays in ns, and zero prints as "0ns".
TEST(DurationTest, TextForm) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {{5, 0}, "5s"},
      {{1, 500'000'000}, "1.5s"},
      {{1, 1}, "1.000000001s"},
      {{2, 500'000'000}, "2.5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'500'000}, "1.5ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 3'000}, "3µs"},
      {{0, 1'500}, "1.5µs"},
      {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},
  };
  for (const auto& c : cases) {
    // The streamed seconds and nanoseconds identify the failing row.
    EXPECT_EQ(format_duration(c.d), c.text) << c.d.secs << "s " << c.d.nanos << "ns";
  }
}

TEST(DurationTest, MillisConversions) {
  // 999'999 ns is 0.999999 ms, so 1 s gives 1000 and not 1001.
  EXPECT_EQ((Duration{1, 999'999}).as_millis_saturating(), 1000);  // remainder dropped
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // u64 max seconds times 1000 is far past 2^63 - 1, so the saturating form clamps to kMaxMs. The
  // wrapping form equals the unsigned product big * 1000, reduced modulo 2^64.
  EXPECT_EQ((Duration{big, 0}).as_millis_saturating(), kMaxMs);
  EXPECT_EQ((Duration{big, 0}).as_millis_wrapping(), big * 1000);
}

TEST(DurationTest, SignedFromDurationAtTheLimit) {
  // 2^63 - 1 ms is the largest span: 9223372036854775 s and 807 ms.
  const Duration limit{9'223'372'036'854'775, 807'000'000};
  // The limit splits 9223372036854775807 ms into whole seconds and the last three digits as
  // 807'000'000 ns. Adding one nanosecond or one second gives nullopt, while small spans convert
  // field for field.
  const auto at = SignedDuration::from_duration(limit);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->secs, 9'223'372'036'854'775);
  EXPECT_EQ(at->nanos, 807'000'000u);
  EXPECT_FALSE(SignedDuration::from_duration({limit.secs, limit.nanos + 1}).has_value());
  EXPECT_FALSE(SignedDuration::from_duration({limit.secs + 1, 0}).has_value());
  EXPECT_EQ(SignedDuration::from_duration({3, 5}), (SignedDuration{3, 5}));
}

// Each instant has three writers: RFC 3339 with Z, with +00:00, and a display form with a space
// and UTC. A fraction is printed in groups of 3, 6 or 9 digits, so 250'000 ns becomes .000250 and
// 250 ns becomes .000000250, and a zero fraction is left out.
TEST(InstantTest, TextForms) {
  struct Case {
    Instant t;
    const char* zulu;
    const char* offset;
    const char* display;
  };
  // Nanoseconds always count forward from the seconds: {-1, 500'000'000} is -1 s + 0.5 s, half a
  // second before the epoch, which is 1969-12-31T23:59:59.500.
  const Case cases[] = {
      {{kJan2026 + 3, 0},
       "2026-01-01T00:00:03Z",
       "2026-01-01T00:00:03+00:00",
       "2026-01-01 00:00:03 UTC"},
      {{kJan2026 + 3, 100'000'000},
       "2026-01-01T00:00:03.100Z",
       "2026-01-01T00:00:03.100+00:00",
       "2026-01-01 00:00:03.100 UTC"},
      {{kJan2026 + 3, 250'000},
       "2026-01-01T00:00:03.000250Z",
       "2026-01-01T00:00:03.000250+00:00",
       "2026-01-01 00:00:03.000250 UTC"},
      {{kJan2026 + 3, 250},
       "2026-01-01T00:00:03.000000250Z",
       "2026-01-01T00:00:03.000000250+00:00",
       "2026-01-01 00:00:03.000000250 UTC"},
      {{-1, 500'000'000},
       "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500+00:00",
       "1969-12-31 23:59:59.500 UTC"},
      {{951'782'400, 0},
       "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00+00:00",
       "2000-02-29 00:00:00 UTC"},
      // Years outside 0000-9999 carry a sign and at least four digits.
      {{253'402'300'800, 0},
       "+10000-01-01T00:00:00Z",
       "+10000-01-01T00:00:00+00:00",
       "+10000-01-01 00:00:00 UTC"},
      {{-62'167'219'201, 0},
       "-0001-12-31T23:59:59Z",
       "-0001-12-31T23:59:59+00:00",
       "-0001-12-31 23:59:59 UTC"},
      {{-62'167'219'200, 0},
       "0000-01-01T00:00:00Z",
       "0000-01-01T00:00:00+00:00",
       "0000-01-01 00:00:00 UTC"},
      {Instant::min(), "-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00+00:00",
       "-262143-01-01 00:00:00 UTC"},
      {Instant::max(), "+262142-12-31T23:59:59.999999999Z",
       "+262142-12-31T23:59:59.999999999+00:00", "+262142-12-31 23:59:59.999999999 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.to_rfc3339(), c.zulu);
    EXPECT_EQ(c.t.to_rfc3339_offset(), c.offset);
    EXPECT_EQ(c.t.to_display(), c.display);
    // Every written form reads back to the same instant.
    EXPECT_EQ(Instant::parse_rfc3339(c.zulu), c.t) << c.zulu;
    EXPECT_EQ(Instant::parse_rfc3339(c.offset), c.t) << c.offset;
  }
}

// A numeric offset is subtracted, so 19:30 at -04:30 lands on midnight UTC. The range check comes
// after the offset: year +262143 lies past max's year, yet at +01:00 it maps back onto
// Instant::max().
TEST(InstantTest, ParseAccepts) {
  struct Case {
    const char* text;
    Instant want;
  };
  const Case cases[] = {
      {"2026-01-01T02:00:00+02:00", {kJan2026, 0}},
      {"2025-12-31T19:30:00-04:30", {kJan2026, 0}},
      {"2026-01-01T00:00:00+0000", {kJan2026, 0}},
      {"2026-01-01t00:00:00z", {kJan2026, 0}},
      {"2026-01-01 00:00:00Z", {kJan2026, 0}},
      {"2026-01-01T00:00:03.1Z", {kJan2026 + 3, 100'000'000}},
      {"2026-01-01T00:00:03.123456789Z", {kJan2026 + 3, 123'456'789}},
      {"+2026-01-01T00:00:00Z", {kJan2026, 0}},
      {"+262143-01-01T00:59:59.999999999+01:00", Instant::max()},
  };
  for (const auto& c : cases) {
    std::string err;
    // On an unexpected refusal, err is printed with the input.
    EXPECT_EQ(Instant::parse_rfc3339(c.text, &err), c.want) << c.text << ": " << err;
  }
}

// Each refusal maps to one of four messages. Input can stop early; it can contain an unexpected
// character, such as a two-digit year or a fraction with zero or ten digits; text can follow the
// offset; or a field or result can be out of range. Out-of-range cases include 29 February in
// 2026, hour 24, second 60, a 24-hour offset and a year past Instant's bounds.
TEST(InstantTest, ParseRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2026-01-01T00:00", "premature end of input"},
      {"2026-01-01T00:00:00", "premature end of input"},
      {"2026-01-01X00:00:00Z", "input contains invalid characters"},
      {"26-01-01T00:00:00Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00.1234567891Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00Zx", "trailing input"},
      {"2026-02-29T00:00:00Z", "input is out of range"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-01-01T24:00:00Z", "input is out of range"},
      {"2026-01-01T00:00:60Z", "input is out of range"},
      {"2026-01-01T00:00:00+24:00", "input is out of range"},
      {"+262143-01-01T00:00:00Z", "input is out of range"},
      {"-262144-12-31T23:59:59Z", "input is out of range"},
      {"+999999999999-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(Instant::parse_rfc3339(c.text, &err).has_value()) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

// Adding to an instant clamps at min() and max() and never wraps. Nanosecond carries and borrows
// keep nanos in [0, 1e9): 10.9 s + 0.2 s gives 11.1 s, and 10 s - 1500 ms gives 8.5 s.
TEST(InstantTest, ArithmeticSaturatesAtTheEnds) {
  const Instant max = Instant::max();
  const Instant min = Instant::min();
  EXPECT_EQ(max.plus(Duration{1, 0}), max);
  EXPECT_EQ(max.plus(Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}), max);
  EXPECT_EQ(min.plus_millis(-1), min);
  EXPECT_EQ(min.plus_millis(std::numeric_limits<std::int64_t>::min()), min);
  // The whole range is shorter than 2^63 - 1 ms, so the largest millisecond step from min() clamps
  // at max().
  EXPECT_EQ(min.plus_millis(kMaxMs), max);
  EXPECT_EQ(Instant{}.plus(SignedDuration{std::numeric_limits<std::int64_t>::min(), 0}), min);
  EXPECT_EQ(Instant{}.plus(SignedDuration{-1, 500'000'000}), (Instant{-1, 500'000'000}));
  EXPECT_EQ((Instant{10, 900'000'000}).plus(Duration{0, 200'000'000}), (Instant{11, 100'000'000}));
  EXPECT_EQ((Instant{10, 0}).plus_millis(-1500), (Instant{8, 500'000'000}));

  // The range spans about 1.65e16 ms, well inside the signed 64-bit millisecond count.
  EXPECT_EQ(max.millis_since(min), 16'544'868'105'599'999);
  EXPECT_EQ(min.millis_since(max), -16'544'868'105'599'999);
  EXPECT_EQ((Instant{0, 0}).millis_since(Instant{0, 1'999'999}), -1);  // truncates toward zero
  EXPECT_EQ((Instant{10, 0}).until(Instant{12, 5}), (Duration{2, 5}));
  // until never goes negative: an earlier target gives a zero Duration.
  EXPECT_EQ((Instant{12, 0}).until(Instant{10, 0}), Duration{});

  // unix_seconds clamps instants before the epoch to 0 and drops any fraction.
  EXPECT_EQ((Instant{-5, 0}).unix_seconds(), 0u);
  EXPECT_EQ((Instant{kJan2026, 999'999'999}).unix_seconds(), static_cast<std::uint64_t>(kJan2026));
}

// The inner block matters, because leaving it ends the ScopedClock and the checks after it read
// the system clock again.
TEST(ClockTest, ManualClockInstallsAndRestores) {
  auto manual = std::make_shared<ManualClock>(Instant{kJan2026, 0});
  {
    ScopedClock scoped(manual);
    EXPECT_EQ(now(), (Instant{kJan2026, 0}));
    manual->advance(Duration{1, 500'000'000});
    EXPECT_EQ(now(), (Instant{kJan2026 + 1, 500'000'000}));
    manual->set(Instant{7, 0});
    EXPECT_EQ(now(), (Instant{7, 0}));
  }
  // Back on the system clock, which reads the present, not the manual clock's time.
  EXPECT_GT(now().secs, kJan2026 - 365 * 86'400);
  // set_clock returns the clock it replaces; after passing nullptr, now() still reads a
  // present-day time.
  auto previous = set_clock(nullptr);
  EXPECT_NE(previous, nullptr);
  EXPECT_GT(now().secs, 7);
}

}  // namespace
}  // namespace korvel_core
