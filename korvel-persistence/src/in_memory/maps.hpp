#pragma once

// The in-memory store's private state: four maps, each behind its own reader-writer lock that
// can be left poisoned by a failure under its write lock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/snapshot.hpp"
#include "korvel/core/task_claim.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/waiting.hpp"
#include "korvel/persistence/backend.hpp"

namespace korvel_persistence::in_memory::detail {

// A value behind a reader-writer lock with a poisoned mark. A write guard that is destroyed while
// an exception is unwinding through its scope marks the lock poisoned: the value may be
// half-changed, so from then on every read() and write() fails with the poisoned-lock error (the
// lock is released at once). Read guards never poison, since readers cannot change the value.
//
// The mark is only written under the exclusive lock and only read under a lock, so it needs no
// synchronisation of its own.
template <class T>
class Locked {
 public:
  class Read {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Locked;
    Read(std::shared_lock<std::shared_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class Write {
   public:
    Write(Write&& other) noexcept
        : lock_(std::move(other.lock_)),
          value_(other.value_),
          poisoned_(other.poisoned_),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Write& operator=(Write&&) = delete;
    ~Write() {
      // Marked before lock_ (a member) unlocks, so the next holder sees it.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) *poisoned_ = true;
    }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Write(std::unique_lock<std::shared_mutex> lock, T* value, bool* poisoned)
        : lock_(std::move(lock)),
          value_(value),
          poisoned_(poisoned),
          exceptions_at_entry_(std::uncaught_exceptions()) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    bool* poisoned_;
    int exceptions_at_entry_;
  };

  // Both wait for a lock held elsewhere through the thread's wait handler
  // (korvel/core/waiting.hpp), so a thread that keeps the interpreter lock while it runs gives it
  // up while it waits here.
  backend::BackendResult<Read> read() const {
    std::shared_lock lock(mutex_, std::defer_lock);
    korvel_core::lock_waiting_for_others(lock);
    if (poisoned_) return std::unexpected(poisoned_error());
    return Read(std::move(lock), &value_);
  }

  backend::BackendResult<Write> write() const {
    std::unique_lock lock(mutex_, std::defer_lock);
    korvel_core::lock_waiting_for_others(lock);
    if (poisoned_) return std::unexpected(poisoned_error());
    return Write(std::move(lock), &value_, &poisoned_);
  }

 private:
  static backend::BackendError poisoned_error() {
    return backend::BackendError::backend(backend::kPoisonedLockText);
  }

  mutable std::shared_mutex mutex_;
  mutable bool poisoned_ = false;
  mutable T value_;
};

// (instance id, task id) for claims and (instance id, signal name) for event queues. Compared as
// pairs, never joined into one text, so ids containing ':' cannot collide. Transparent, so a
// lookup needs no copies of the ids.
using IdPairView = std::pair<std::string_view, std::string_view>;

// Hashed inline, a word at a time: a walk looks its claim up at every step, and ids are short,
// so a call of the general string hash would cost more than the rest of the lookup. Each id's
// length is mixed in, so ("ab", "c") and ("a", "bc") differ.
inline std::uint64_t mix_id(std::string_view id, std::uint64_t h) noexcept {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  const char* at = id.data();
  std::size_t left = id.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  }
  // The last 0 to 7 bytes: two overlapping halves, or the first, middle and last byte.
  std::uint64_t tail = 0;
  if (left >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, at, 4);
    std::memcpy(&high, at + left - 4, 4);
    tail = (std::uint64_t{high} << 32) | low;
  } else if (left > 0) {
    const auto byte = [at](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(at[i])};
    };
    tail = (byte(0) << 16) | (byte(left / 2) << 8) | byte(left - 1);
  }
  h = (h ^ tail ^ (static_cast<std::uint64_t>(id.size()) << 56)) * kMultiplier;
  return h ^ (h >> 29);
}

inline constexpr std::uint64_t kIdHashSeed = 0x243f6a8885a308d3ULL;

// Not noexcept, so that the maps keep each entry's hash code and moving an entry costs one hash.
struct IdPairHash {
  using is_transparent = void;
  std::size_t operator()(IdPairView key) const {
    return static_cast<std::size_t>(mix_id(key.second, mix_id(key.first, kIdHashSeed)));
  }
};

// One id, hashed as IdPairHash hashes each half. Transparent, so a lookup needs no copy.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const {
    return static_cast<std::size_t>(mix_id(id, kIdHashSeed));
  }
};

struct IdPairEqual {
  using is_transparent = void;
  bool operator()(IdPairView a, IdPairView b) const { return a == b; }
};

using IdPair = std::pair<std::string, std::string>;

// The pending requests of one instance: at most one per kind. An entry exists in the signals map
// only while at least one slot is filled.
struct PendingRequests {
  std::optional<korvel_core::SignalRequest> cancel;
  std::optional<korvel_core::SignalRequest> pause;

  std::optional<korvel_core::SignalRequest>& slot(korvel_core::SignalKind kind) {
    return kind == korvel_core::SignalKind::Cancel ? cancel : pause;
  }
  const std::optional<korvel_core::SignalRequest>& slot(korvel_core::SignalKind kind) const {
    return kind == korvel_core::SignalKind::Cancel ? cancel : pause;
  }
  bool empty() const { return !cancel && !pause; }
};

// The stored instances by when each can next yield a task to a scan (korvel_core::ready_time), so
// that a scan visits what is ready now and never what waits. An instance ready now is filed at the
// time of the write that made it so; one that waits, at its retry, wake or timeout; one that never
// can by time (or left as it stood: leave) is not filed at all (a signal wait is found from its
// events instead). Every write of a snapshot files it anew (`file`), under the snapshots write
// lock, which guards the index with the map.
class ReadyIndex {
 public:
  using Entry = std::pair<korvel_core::Instant, std::string>;  // (ready from, instance id)

  // Files `snapshot`, just written, as it now stands.
  void file(const korvel_core::WorkflowSnapshot& snapshot) {
    const korvel_core::ReadyTime ready = korvel_core::ready_time(snapshot);
    auto filed = filed_.find(snapshot.instance_id);
    if (filed != filed_.end()) {
      // An instance ready now that stays so keeps its place, as it would at the poll's next look.
      if (ready.kind == korvel_core::ReadyTime::Kind::Now && filed->second.now) return;
      by_time_.erase(Entry{filed->second.from, snapshot.instance_id});
      filed_.erase(filed);
    }
    std::optional<korvel_core::Instant> from;
    if (ready.kind == korvel_core::ReadyTime::Kind::Now) {
      from = korvel_core::now();
      latest_now_ = std::max(latest_now_, *from);
    }
    if (ready.kind == korvel_core::ReadyTime::Kind::At) from = ready.at;
    if (!from) return;
    by_time_.emplace(*from, snapshot.instance_id);
    filed_.emplace(snapshot.instance_id,
                   Filed{*from, ready.kind == korvel_core::ReadyTime::Kind::Now});
  }

  // Takes `instance_id` out until its next write.
  void leave(const std::string& instance_id) {
    auto filed = filed_.find(instance_id);
    if (filed == filed_.end()) return;
    by_time_.erase(Entry{filed->second.from, instance_id});
    filed_.erase(filed);
  }

  // The instances filed at or before `now`, earliest first, as (time, id) entries; and every
  // instance filed as ready now, even where the clock has since gone back (those between are
  // visited too, and found not due by `now`).
  auto ready_by(korvel_core::Instant now) const {
    now = std::max(now, latest_now_);
    struct Range {
      std::set<Entry>::const_iterator first, last;
      auto begin() const { return first; }
      auto end() const { return last; }
    };
    // Every entry at `now` comes before (now + 1 ns, ""); plus() saturates.
    const Entry after_now{now.plus(korvel_core::Duration{0, 1}), {}};
    return Range{by_time_.begin(), by_time_.lower_bound(after_now)};
  }

 private:
  struct Filed {
    korvel_core::Instant from;
    bool now = false;
  };
  std::set<Entry> by_time_;
  std::unordered_map<std::string, Filed> filed_;
  korvel_core::Instant latest_now_ = korvel_core::Instant::min();  // of the entries ready now
};

// The stored snapshots by instance id, with the index that the scans read (kept by every write).
struct SnapshotMap : std::unordered_map<std::string, korvel_core::WorkflowSnapshot> {
  ReadyIndex ready;
};
// The stored claims, one at most on each (instance id, task id): the workers' by that pair, the
// walks' by instance id. A walk holds one claim at a time, so an instance's list is short, and the
// walk's step moves its claim on by changing its entry's task id in place: no entry is re-keyed
// (the step costs one lookup of the instance), and the workers' map is not looked at at all while
// it is empty.
struct ClaimMap {
  using WorkerClaims = std::unordered_map<IdPair, korvel_core::TaskClaim, IdPairHash, IdPairEqual>;
  using WalkClaims =
      std::unordered_map<std::string, std::vector<korvel_core::TaskClaim>, IdHash, std::equal_to<>>;
  WorkerClaims workers;
  WalkClaims walks;  // an instance's list is never empty

  // The walks' list of `instance_id`, or null.
  std::vector<korvel_core::TaskClaim>* walks_of(std::string_view instance_id) {
    auto it = walks.find(instance_id);
    return it == walks.end() ? nullptr : &it->second;
  }
  // The index in `list` of the claim on `task_id`, or npos.
  static std::size_t index_of(const std::vector<korvel_core::TaskClaim>& list,
                              std::string_view task_id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].task_id == task_id) return i;
    }
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The claim on `key`, whoever holds it, or null.
  korvel_core::TaskClaim* find(IdPairView key) {
    if (!workers.empty()) {
      auto it = workers.find(key);
      if (it != workers.end()) return &it->second;
    }
    auto* list = walks_of(key.first);
    if (list == nullptr) return nullptr;
    const std::size_t i = index_of(*list, key.second);
    return i == npos ? nullptr : &(*list)[i];
  }
  const korvel_core::TaskClaim* find(IdPairView key) const {
    return const_cast<ClaimMap*>(this)->find(key);
  }
  bool contains(IdPairView key) const { return find(key) != nullptr; }

  // Removes the walks' claim at `i` of the list of `instance_id` (and the list once empty).
  void erase_walk(WalkClaims::iterator list, std::size_t i) {
    list->second.erase(list->second.begin() + static_cast<std::ptrdiff_t>(i));
    if (list->second.empty()) walks.erase(list);
  }
  // Removes the claim on `key`, if any.
  void erase(IdPairView key) {
    if (auto worker = workers.find(key); worker != workers.end()) {
      workers.erase(worker);
      return;
    }
    auto list = walks.find(key.first);
    if (list == walks.end()) return;
    const std::size_t i = index_of(list->second, key.second);
    if (i != npos) erase_walk(list, i);
  }
  // Removes every claim expired at `now`.
  void erase_expired(korvel_core::Instant now) {
    std::erase_if(workers, [&](const auto& entry) { return entry.second.is_expired(now); });
    for (auto list = walks.begin(); list != walks.end();) {
      std::erase_if(list->second,
                    [&](const korvel_core::TaskClaim& claim) { return claim.is_expired(now); });
      list = list->second.empty() ? walks.erase(list) : std::next(list);
    }
  }
};
using SignalMap = std::unordered_map<std::string, PendingRequests>;
// A queue exists only while it holds at least one payload.
using EventMap =
    std::unordered_map<IdPair, std::deque<korvel_core::Bytes>, IdPairHash, IdPairEqual>;

// Lock order, for every operation that holds more than one: snapshots, claims, signals, events.
struct Maps {
  Locked<SnapshotMap> snapshots;
  Locked<ClaimMap> claims;
  Locked<SignalMap> signals;
  Locked<EventMap> events;

  // The number of entries in `signals`, kept by every change of it (under its write lock) and
  // read without the lock. The guards that run before and after every task ask for requests
  // that are almost never there; while none is pending anywhere they answer from this count, so
  // threads that walk different instances do not all take the one signals lock.
  mutable std::atomic<std::size_t> requesting{0};

  void count_requesting(const SignalMap& map) const {
    requesting.store(map.size(), std::memory_order_release);
  }
  bool any_requesting() const { return requesting.load(std::memory_order_acquire) != 0; }

  // The stored instances that the scans have read (looked at through the ready index or the
  // events), over the store's life: a scan's cost, which the tests hold to what is ready now.
  // Added to once per stage, after its walk, so keeping it costs a scan nothing it would notice;
  // on a cache line of its own, so that the adds do not disturb the readers of `requesting`.
  alignas(64) mutable std::atomic<std::uint64_t> scan_reads{0};

  void count_scan_reads(std::size_t read) const {
    scan_reads.fetch_add(read, std::memory_order_relaxed);
  }
};

}  // namespace korvel_persistence::in_memory::detail
