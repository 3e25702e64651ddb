#pragma once

// Intervals given in seconds from Python: a worker's poll interval, and the claim lifetime of a
// worker or of a durable engine's walks.

#include <optional>

#include "korvel/core/time.hpp"

namespace korvel_py {

// The largest poll interval and claim lifetime, in seconds (about 31 years): the poll timer adds
// the interval to the monotonic clock and the claims add the lifetime to the current time, and
// neither sum may overflow.
inline constexpr double kMaxIntervalSecs = 1e9;

// An interval in seconds as a duration, or none with ValueError set naming the argument `name`:
// unless finite, above zero and at most kMaxIntervalSecs, and unless its duration comes out at
// least `least` ("argument '<name>': must be a finite number of seconds, at least <least> and at
// most 1000000000").
std::optional<korvel_core::Duration> interval_from_secs(const char* name, double secs,
                                                        korvel_core::Duration least);

// The argument `claim_ttl_secs` (of PyWorker and PyDurableEngine) as interval_from_secs reads it,
// at least the least lifetime that the claim keeper can keep (0.1 s): a shorter claim would lapse
// between its extensions.
std::optional<korvel_core::Duration> claim_lifetime_from_secs(double secs);

}  // namespace korvel_py
