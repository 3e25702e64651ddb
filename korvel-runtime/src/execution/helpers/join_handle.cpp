/*
 * Numbers spawns from one atomic counter shared by all threads, and the first call returns 1.
 */
#include "korvel/runtime/helpers/join_handle.hpp"

#include <atomic>

namespace korvel_runtime::helpers {

std::uint64_t next_spawn_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace korvel_runtime::helpers
