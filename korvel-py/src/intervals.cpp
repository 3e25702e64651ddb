#include "intervals.hpp"

#include <cmath>
#include <string>

#include "korvel/runtime/worker.hpp"
#include "metadata.hpp"
#include "python/errors.hpp"
#include "text.hpp"

namespace korvel_py {

using korvel_core::Duration;

namespace {

// `d` in seconds, as a decimal without trailing zeros ("0.1", "0.000000001").
std::string seconds_text(Duration d) {
  std::string fraction = std::to_string(1'000'000'000 + d.nanos).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(d.secs) + (fraction.empty() ? "" : "." + fraction);
}

}  // namespace

// A poll interval or claim lifetime in seconds as a duration, or ValueError naming `name`. The
// duration must come out at least `least`: a poll interval of no time would drive no timer, and
// a claim lifetime below what the claim keeper can keep would lapse between its extensions.
std::optional<Duration> interval_from_secs(const char* name, double secs, Duration least) {
  std::optional<Duration> interval;
  if (std::isfinite(secs) && secs > 0.0 && secs <= kMaxIntervalSecs) {
    if (auto d = duration_from_secs(secs); d && *d >= least) interval = *d;
  }
  if (!interval) {
    python::raise(PyExc_ValueError,
                  format("argument '{}': must be a finite number of seconds, at least {} and at "
                         "most 1000000000",
                         name, seconds_text(least)));
  }
  return interval;
}

std::optional<Duration> claim_lifetime_from_secs(double secs) {
  return interval_from_secs("claim_ttl_secs", secs, korvel_runtime::kLeastKeptClaimLifetime);
}

}  // namespace korvel_py
