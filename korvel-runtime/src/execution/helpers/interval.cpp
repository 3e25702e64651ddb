/*
 * Converts a seconds-plus-nanoseconds duration into a nanosecond timer duration, clamping to
 * nanoseconds::max() instead of overflowing.
 */
#include "korvel/runtime/helpers/interval.hpp"

#include <cstdint>
#include <limits>

namespace korvel_runtime::helpers {

std::chrono::nanoseconds to_timer_duration(korvel_core::Duration d) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax / 1'000'000'000);
  if (d.secs > kMaxSecs) return std::chrono::nanoseconds::max();
  const Rep whole = static_cast<Rep>(d.secs) * 1'000'000'000;
  // With a 64-bit rep, kMaxSecs is 9223372036. Even within that, whole plus nanos can still pass
  // kMax, so this second check is needed.
  if (kMax - whole < static_cast<Rep>(d.nanos)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(whole + static_cast<Rep>(d.nanos));
}

}  // namespace korvel_runtime::helpers
