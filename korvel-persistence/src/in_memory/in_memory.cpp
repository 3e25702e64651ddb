#include "korvel/persistence/in_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/catch_all.hpp"
#include "korvel/core/time.hpp"
#include "korvel/core/transitions.hpp"
#include "maps.hpp"

namespace korvel_persistence::in_memory {

using backend::BackendError;
using backend::BackendResult;
using korvel_core::AvailableTask;
using korvel_core::Bytes;
using korvel_core::ExecutionPosition;
using korvel_core::Instant;
using korvel_core::ParkedDue;
using korvel_core::RequestAcceptance;
using korvel_core::SignalKind;
using korvel_core::SignalRequest;
using korvel_core::SignedDuration;
using korvel_core::TaskClaim;
using korvel_core::WorkflowSnapshot;

namespace {

using detail::ClaimMap;
using detail::IdPair;
using detail::IdPairView;
using detail::Maps;
using detail::PendingRequests;

// Runs one operation's synchronous body and turns an exception that escapes it into an error
// value, so that nothing is thrown into the caller's coroutine. A write lock held while the
// exception passed has been marked poisoned by its guard on the way out.
template <class F>
std::invoke_result_t<F&> guarded(F&& body) {
  using Result = std::invoke_result_t<F&>;
  return korvel_core::catch_all(
      [&]() -> Result {
        try {
          return body();
        } catch (const std::exception& e) {
          return std::unexpected(BackendError::backend(e.what()));
        }
      },
      [](const std::exception_ptr&) -> Result {
        return std::unexpected(BackendError::backend("unknown failure"));
      });
}

// ---- SnapshotStore ----------------------------------------------------------------------------

// The writes of a snapshot, on the snapshots map under its write lock; shared by the saves and
// by the take of an event, which makes one of them under the same lock as the take.

// A snapshot already stored is overwritten in place: its texts and maps keep their storage and
// its results share the caller's (TaskResultMap), so saving an instance again after each step
// costs what changed, not what is stored.
// A snapshot saved without the start of its run keeps the one stored (only a run's first save
// brings a new one).
template <class Snapshot>
void replace_stored(WorkflowSnapshot& stored, Snapshot&& snapshot) {
  const std::optional<korvel_core::Instant> start = snapshot.start ? snapshot.start : stored.start;
  stored = std::forward<Snapshot>(snapshot);
  stored.start = start;
}

// Stores `snapshot`; with `condition`, only while the stored instance meets it: false, nothing
// written, when it does not.
template <class Snapshot>
BackendResult<bool> store_snapshot(detail::SnapshotMap& snapshots, Snapshot&& snapshot,
                                   const backend::WhereLeft* condition) {
  auto it = snapshots.find(snapshot.instance_id);
  if (it == snapshots.end()) {
    if (condition != nullptr) return std::unexpected(BackendError::not_found(snapshot.instance_id));
    it = snapshots.emplace(snapshot.instance_id, std::forward<Snapshot>(snapshot)).first;
    snapshots.ready.file(it->second);
    return true;
  }
  if (condition != nullptr && !backend::meets(it->second, *condition)) return false;
  replace_stored(it->second, std::forward<Snapshot>(snapshot));
  snapshots.ready.file(it->second);
  return true;
}

// Records a node's result; with `condition`, only while the stored instance meets it: false,
// nothing written, when it does not.
BackendResult<bool> record_task_result(detail::SnapshotMap& snapshots,
                                       const std::string& instance_id, const std::string& task_id,
                                       Bytes output, const backend::WhereLeft* condition) {
  auto it = snapshots.find(instance_id);
  if (it == snapshots.end()) return std::unexpected(BackendError::not_found(instance_id));
  if (condition != nullptr && !backend::meets(it->second, *condition)) return false;
  it->second.mark_task_completed(task_id, std::move(output));
  snapshots.ready.file(it->second);
  return true;
}

BackendResult<void> change_walk_claim_now(const Maps& maps, const std::string& instance_id,
                                          backend::WalkClaim& claim, bool take);

// The save, with the walk's claims changed under the claims lock taken inside the snapshots lock
// (the store's lock order), so no scan sees the instance moved on without the claim of where it
// now stands.
BackendResult<bool> save_snapshot_now(const Maps& maps, const WorkflowSnapshot& snapshot,
                                      const backend::WhereLeft* condition,
                                      backend::WalkClaim* claim) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto written = store_snapshot(**snapshots, snapshot, condition);
  if (!written || claim == nullptr) return written;
  auto changed = change_walk_claim_now(maps, snapshot.instance_id, *claim, *written);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return written;
}

BackendResult<bool> save_task_result_now(const Maps& maps, const std::string& instance_id,
                                         const std::string& task_id, Bytes output,
                                         const backend::WhereLeft* condition) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  return record_task_result(**snapshots, instance_id, task_id, std::move(output), condition);
}

BackendResult<WorkflowSnapshot> load_snapshot_now(const Maps& maps,
                                                  const std::string& instance_id) {
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(BackendError::not_found(instance_id));
  return it->second;
}

// ---- SignalStore ------------------------------------------------------------------------------

BackendResult<void> store_signal_now(const Maps& maps, const std::string& instance_id,
                                     SignalKind kind, SignalRequest request) {
  // The state test and the recording share one critical section (snapshots read, then signals
  // write), so a request is never recorded for an instance that has just reached a state that
  // refuses it.
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(BackendError::not_found(instance_id));
  const std::string_view state = it->second.state.name();
  switch (korvel_core::accept_request(state, kind)) {
    case RequestAcceptance::Refused:
      return std::unexpected(backend::request_refused(kind, state));
    case RequestAcceptance::AlreadyApplied:
      return {};  // accepted, nothing recorded
    case RequestAcceptance::Accepted:
      break;
  }

  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(std::move(signals.error()));
  (**signals)[instance_id].slot(kind) = std::move(request);
  maps.count_requesting(**signals);
  return {};
}

BackendResult<std::optional<SignalRequest>> get_signal_now(const Maps& maps,
                                                           const std::string& instance_id,
                                                           SignalKind kind) {
  auto signals = maps.signals.read();
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto it = (*signals)->find(instance_id);
  if (it == (*signals)->end()) return std::optional<SignalRequest>();
  return it->second.slot(kind);
}

BackendResult<void> clear_signal_now(const Maps& maps, const std::string& instance_id,
                                     SignalKind kind) {
  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto it = (*signals)->find(instance_id);
  if (it == (*signals)->end()) return {};
  it->second.slot(kind).reset();
  if (it->second.empty()) (*signals)->erase(it);
  maps.count_requesting(**signals);
  return {};
}

BackendResult<void> send_event_now(const Maps& maps, const std::string& instance_id,
                                   const std::string& signal_name, Bytes payload) {
  IdPair key{instance_id, signal_name};
  auto events = maps.events.write();
  if (!events) return std::unexpected(std::move(events.error()));
  (**events)[std::move(key)].push_back(std::move(payload));
  return {};
}

bool has_event(const detail::EventMap& events, const std::string& instance_id,
               const std::string& signal_name) {
  auto queue = events.find(IdPairView{instance_id, signal_name});
  return queue != events.end() && !queue->second.empty();
}

// Takes the oldest payload of a queue and removes the queue when that empties it.
std::optional<Bytes> pop_event(detail::EventMap& events, const std::string& instance_id,
                               const std::string& signal_name) {
  auto it = events.find(IdPairView{instance_id, signal_name});
  if (it == events.end()) return std::nullopt;
  std::optional<Bytes> payload;
  if (!it->second.empty()) {
    payload = std::move(it->second.front());
    it->second.pop_front();
  }
  if (it->second.empty()) events.erase(it);
  return payload;
}

BackendResult<std::optional<Bytes>> consume_event_now(const Maps& maps,
                                                      const std::string& instance_id,
                                                      const std::string& signal_name) {
  auto events = maps.events.write();
  if (!events) return std::unexpected(std::move(events.error()));
  return pop_event(**events, instance_id, signal_name);
}

// The take of an event with the write that records its use, under the snapshots and events write
// locks held together (in the store's lock order): no other operation sees the event gone without
// its use recorded. The event leaves its queue only once the write is done, so a refused or
// failed write leaves every queue as it was.
BackendResult<std::optional<Bytes>> take_event_now(const Maps& maps, const std::string& instance_id,
                                                   const std::string& signal_name,
                                                   const backend::EventUse& use) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto events = maps.events.write();
  if (!events) return std::unexpected(std::move(events.error()));
  if (!has_event(**events, instance_id, signal_name)) return std::optional<Bytes>();
  const Bytes& payload = (*events)->find(IdPairView{instance_id, signal_name})->second.front();

  BackendResult<bool> written;
  if (const auto* save = std::get_if<backend::EventUse::SaveSnapshot>(&use.write)) {
    written = store_snapshot(**snapshots, save->build(payload), use.condition());
  } else {
    const auto& result = std::get<backend::EventUse::SaveTaskResult>(use.write);
    written =
        record_task_result(**snapshots, instance_id, result.task_id, payload, use.condition());
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return std::optional<Bytes>();
  return pop_event(**events, instance_id, signal_name);
}

// The one-step checks. When no instance has a request pending, the answer needs no lock at all;
// otherwise a first look under the signals read lock answers the common case (nothing pending
// for this instance) without touching the snapshots. Otherwise the snapshots and signals write
// locks are held together (in the store's lock order) while the request is read again, applied by
// the model's rule (`apply`: true when the state took it) and removed: no other operation sees any
// of it half done.
template <class Apply>
BackendResult<bool> check_now(const Maps& maps, const std::string& instance_id, SignalKind kind,
                              Apply&& apply) {
  if (!maps.any_requesting()) return false;
  {
    auto signals = maps.signals.read();
    if (!signals) return std::unexpected(std::move(signals.error()));
    auto it = (*signals)->find(instance_id);
    if (it == (*signals)->end() || !it->second.slot(kind)) return false;
  }

  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(std::move(signals.error()));

  auto pending = (*signals)->find(instance_id);
  if (pending == (*signals)->end() || !pending->second.slot(kind)) return false;  // cleared since
  auto stored = (*snapshots)->find(instance_id);
  if (stored == (*snapshots)->end()) return std::unexpected(BackendError::not_found(instance_id));
  if (!apply(stored->second, *pending->second.slot(kind))) return false;  // the request stays
  (*snapshots)->ready.file(stored->second);

  pending->second.slot(kind).reset();
  if (pending->second.empty()) (*signals)->erase(pending);
  maps.count_requesting(**signals);
  return true;
}

BackendResult<bool> cancel_now(const Maps& maps, const std::string& instance_id,
                               std::optional<std::string> interrupted_at_task) {
  return check_now(maps, instance_id, SignalKind::Cancel,
                   [&](WorkflowSnapshot& snapshot, const SignalRequest& request) {
                     return korvel_core::apply_cancel_request(snapshot, request,
                                                              std::move(interrupted_at_task));
                   });
}

BackendResult<bool> pause_now(const Maps& maps, const std::string& instance_id) {
  return check_now(maps, instance_id, SignalKind::Pause,
                   [](WorkflowSnapshot& snapshot, const SignalRequest& request) {
                     return korvel_core::apply_pause_request(snapshot, request);
                   });
}

// The checks in their order (see SignalStore::check_requests).
backend::RequestCheck check_requests_now(const Maps& maps, const std::string& instance_id,
                                         std::optional<std::string> interrupted_at_task) {
  using Applied = std::optional<SignalKind>;
  auto cancelled = cancel_now(maps, instance_id, std::move(interrupted_at_task));
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  if (*cancelled) return Applied(SignalKind::Cancel);
  auto paused = pause_now(maps, instance_id);
  if (!paused) return std::unexpected(std::move(paused.error()));
  if (*paused) return Applied(SignalKind::Pause);
  return Applied();
}

// An unpause lifts the pause and withdraws the pending pause request under the snapshots and
// signals write locks held together (in the store's lock order), so no check applies the request
// between the two. Both locks are taken before anything changes: a lock error leaves both maps
// as they were.
BackendResult<WorkflowSnapshot> unpause_now(const Maps& maps, const std::string& instance_id) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(BackendError::not_found(instance_id));
  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto pending = (*signals)->find(instance_id);
  const bool pause_pending =
      pending != (*signals)->end() && pending->second.slot(SignalKind::Pause).has_value();

  const bool withdrawn = korvel_core::withdraws_pause_request(it->second, pause_pending);
  const bool lifted = korvel_core::lift_pause(it->second);
  if (!lifted && !withdrawn) {
    return std::unexpected(BackendError::cannot_pause(backend::not_paused_text(it->second.state)));
  }
  if (lifted) (*snapshots)->ready.file(it->second);
  if (withdrawn) {
    pending->second.slot(SignalKind::Pause).reset();
    if (pending->second.empty()) (*signals)->erase(pending);
    maps.count_requesting(**signals);
  }
  return it->second;
}

// ---- TaskClaimStore ---------------------------------------------------------------------------

BackendResult<std::optional<TaskClaim>> claim_task_now(const Maps& maps,
                                                       const std::string& instance_id,
                                                       const std::string& task_id,
                                                       const std::string& worker_id,
                                                       std::optional<SignedDuration> ttl) {
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(std::move(claims.error()));
  const Instant now = korvel_core::now();

  const IdPairView key{instance_id, task_id};
  if (const TaskClaim* stored = (*claims)->find(key)) {
    if (!stored->is_expired(now)) return std::optional<TaskClaim>();  // live, whoever holds it
    (*claims)->erase(key);  // the expired claim is replaced
  }
  TaskClaim claim{instance_id, task_id, worker_id, now.unix_seconds(),
                  ttl ? TaskClaim::expiry_after(now, *ttl) : std::nullopt};
  (*claims)->workers.emplace(IdPair{instance_id, task_id}, claim);
  return std::optional<TaskClaim>(std::move(claim));
}

// A walk's change of its claims (backend::WalkClaim), under the claims write lock: the release
// while the walk holds the claim, then, with `take`, the claim by the walk's rule: refused only by
// a live worker claim.
BackendResult<void> change_walk_claim_now(const Maps& maps, const std::string& instance_id,
                                          backend::WalkClaim& claim, bool take) {
  claim.taken = false;
  const bool taking = take && claim.take;
  if (!claim.release && !taking) return {};
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(std::move(claims.error()));
  ClaimMap& map = **claims;
  auto list = map.walks.find(std::string_view(instance_id));
  std::size_t held = ClaimMap::npos;  // the walk's claim given up, in `list`
  if (claim.release && list != map.walks.end()) {
    held = ClaimMap::index_of(list->second, *claim.release);
    if (held != ClaimMap::npos && list->second[held].worker_id != claim.holder) {
      held = ClaimMap::npos;  // another walk's, taken over meanwhile: left to it
    }
  }
  if (!taking) {
    if (held != ClaimMap::npos) map.erase_walk(list, held);
    return {};
  }

  const Instant now = korvel_core::now();
  std::size_t target = list == map.walks.end() ? ClaimMap::npos
                                               : ClaimMap::index_of(list->second, *claim.take);
  if (target == ClaimMap::npos && !map.workers.empty()) {
    auto worker = map.workers.find(IdPairView{instance_id, *claim.take});
    if (worker != map.workers.end()) {
      if (!worker->second.is_expired(now)) {
        if (held != ClaimMap::npos) map.erase_walk(list, held);
        return {};
      }
      map.workers.erase(worker);  // a lapsed worker claim is taken over
    }
  }
  // The step's common case, moving the claim on to the next task (or keeping it where it is),
  // changes the walk's entry in place; a walk's claim stored on `take` is taken over, the one
  // given up then removed.
  if (target == ClaimMap::npos) target = held;
  if (target == ClaimMap::npos) {
    if (list == map.walks.end()) list = map.walks.try_emplace(instance_id).first;
    target = list->second.size();
    list->second.push_back(TaskClaim{instance_id, {}, {}, 0, std::nullopt, true});
  }
  TaskClaim& entry = list->second[target];
  entry.task_id = *claim.take;
  if (target != held) entry.worker_id = claim.holder;
  entry.claimed_at = now.unix_seconds();
  entry.expires_at = claim.ttl ? TaskClaim::expiry_after(now, *claim.ttl) : std::nullopt;
  if (held != ClaimMap::npos && held != target) map.erase_walk(list, held);
  claim.taken = true;
  return {};
}

// The claim on (instance id, task id) when `worker_id` holds it, expired or not; else the refusal
// that release and extend share.
BackendResult<TaskClaim*> owned_claim(ClaimMap& claims, const std::string& instance_id,
                                      const std::string& task_id, const std::string& worker_id) {
  TaskClaim* claim = claims.find(IdPairView{instance_id, task_id});
  if (claim == nullptr) return std::unexpected(backend::claim_not_found(instance_id, task_id));
  if (claim->worker_id != worker_id) {
    return std::unexpected(backend::claim_owned_by_other(claim->worker_id));
  }
  return claim;
}

BackendResult<void> release_task_claim_now(const Maps& maps, const std::string& instance_id,
                                           const std::string& task_id,
                                           const std::string& worker_id) {
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto owned = owned_claim(**claims, instance_id, task_id, worker_id);
  if (!owned) return std::unexpected(std::move(owned.error()));
  (*claims)->erase(IdPairView{instance_id, task_id});
  return {};
}

BackendResult<void> extend_task_claim_now(const Maps& maps, const std::string& instance_id,
                                          const std::string& task_id, const std::string& worker_id,
                                          SignedDuration additional) {
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto owned = owned_claim(**claims, instance_id, task_id, worker_id);
  if (!owned) return std::unexpected(std::move(owned.error()));
  TaskClaim& claim = **owned;
  if (!claim.expires_at) return {};  // a claim without expiry keeps none

  auto extended = TaskClaim::expiry_after(*claim.expires_at, additional);
  if (!extended) return std::unexpected(BackendError::backend(backend::kTimeOverflowText));
  claim.expires_at = *extended;
  return {};
}

// The parked instances that stage 3 found due, each naming its instance and the node it was
// parked at then; stage 4 settles an entry only when the instance is still parked at that node.
struct DueNode {
  std::string instance_id;
  std::string node_id;
};
struct DueWork {
  std::vector<DueNode> delays;
  std::vector<DueNode> signals_with_event;
  std::vector<DueNode> signals_timed_out;
  bool empty() const {
    return delays.empty() && signals_with_event.empty() && signals_timed_out.empty();
  }
};

bool has_pending_request(const detail::SignalMap& signals, const std::string& instance_id) {
  auto it = signals.find(instance_id);
  return it != signals.end() && !it->second.empty();
}

// Whether the scan looks at instances of `definition_hash`.
bool served(const backend::DefinitionHashFilter& filter, const std::string& definition_hash) {
  return !filter || std::find(filter->begin(), filter->end(), definition_hash) != filter->end();
}

// Stage 1: drops every claim that is expired now.
BackendResult<void> purge_expired_claims(const Maps& maps, Instant now) {
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(std::move(claims.error()));
  (*claims)->erase_expired(now);
  return {};
}

// Stage 2: applies the pending requests of in-progress instances that nothing runs (no claim is
// held on any of their tasks), which would otherwise wait for a check that never comes. Each
// goes through the one-step check, which reads the request and the state again under its locks.
BackendResult<void> apply_idle_requests(const Maps& maps,
                                        const backend::DefinitionHashFilter& filter) {
  std::vector<std::string> idle;
  {
    auto snapshots = maps.snapshots.read();
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    auto claims = maps.claims.read();
    if (!claims) return std::unexpected(std::move(claims.error()));
    auto signals = maps.signals.read();
    if (!signals) return std::unexpected(std::move(signals.error()));
    if ((*signals)->empty()) return {};
    std::unordered_set<std::string_view> claimed;
    for (const auto& [key, claim] : (*claims)->workers) claimed.insert(key.first);
    for (const auto& [instance_id, held] : (*claims)->walks) claimed.insert(instance_id);
    for (const auto& [instance_id, pending] : **signals) {
      auto stored = (*snapshots)->find(instance_id);
      if (stored == (*snapshots)->end() || claimed.contains(instance_id) ||
          !served(filter, stored->second.definition_hash) ||
          !std::holds_alternative<korvel_core::WorkflowSnapshotState::InProgress>(
              stored->second.state.kind)) {
        continue;
      }
      idle.push_back(instance_id);
    }
  }
  for (const std::string& instance_id : idle) {
    for (const SignalKind kind : korvel_core::kRequestOrder) {
      auto applied = check_now(
          maps, instance_id, kind, [kind](WorkflowSnapshot& snapshot, const SignalRequest& request) {
            return kind == SignalKind::Cancel
                       ? korvel_core::apply_cancel_request(snapshot, request,
                                                           korvel_core::current_node_id(snapshot))
                       : korvel_core::apply_pause_request(snapshot, request);
          });
      if (!applied) return std::unexpected(std::move(applied.error()));
      if (*applied) break;
    }
  }
  return {};
}

// Stage 3: the parked instances whose delay or signal wait is due, leaving out those with a
// pending request (a cancel or pause is applied first, by whoever checks next). Only what may be
// due is visited: the instances filed as ready by now, and the waits of the buffered events.
BackendResult<DueWork> find_due_parked(const Maps& maps, Instant now,
                                       const backend::DefinitionHashFilter& filter) {
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto signals = maps.signals.read();
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto events = maps.events.read();
  if (!events) return std::unexpected(std::move(events.error()));

  DueWork work;
  std::size_t read = 0;
  auto look_at = [&](const std::string& instance_id, const WorkflowSnapshot& snapshot) {
    ++read;
    if (!served(filter, snapshot.definition_hash)) return;
    const auto* wait = korvel_core::parked_at<ExecutionPosition::AtSignal>(snapshot);
    const bool event_buffered =
        wait != nullptr && has_event(**events, instance_id, wait->signal_name);
    const ParkedDue due = korvel_core::parked_due(snapshot, now, event_buffered);
    if (due == ParkedDue::NotDue || has_pending_request(**signals, instance_id)) return;
    if (due == ParkedDue::DelayOver) {
      const auto* delay = korvel_core::parked_at<ExecutionPosition::AtDelay>(snapshot);
      work.delays.push_back({instance_id, delay->delay_id});
    } else {
      auto& list =
          due == ParkedDue::EventBuffered ? work.signals_with_event : work.signals_timed_out;
      list.push_back({instance_id, wait->signal_id});
    }
  };
  // A wait whose timeout has come is filed as ready; its event, if any, wins all the same.
  std::unordered_set<std::string_view> seen;
  for (const auto& [from, instance_id] : (*snapshots)->ready.ready_by(now)) {
    auto stored = (*snapshots)->find(instance_id);
    if (stored == (*snapshots)->end()) continue;
    seen.insert(instance_id);
    look_at(instance_id, stored->second);
  }
  for (const auto& [key, queue] : **events) {
    if (seen.contains(key.first)) continue;
    auto stored = (*snapshots)->find(key.first);
    if (stored == (*snapshots)->end()) continue;
    const auto* wait = korvel_core::parked_at<ExecutionPosition::AtSignal>(stored->second);
    if (wait == nullptr || wait->signal_name != key.second) continue;
    seen.insert(key.first);
    look_at(stored->first, stored->second);
  }
  maps.count_scan_reads(read);
  return work;
}

WorkflowSnapshot* find_snapshot(detail::SnapshotMap& snapshots, const std::string& instance_id) {
  auto it = snapshots.find(instance_id);
  return it == snapshots.end() ? nullptr : &it->second;
}

// Stage 4: settles the due instances in place, each only while it is still parked at the node
// stage 3 saw (any thread may have changed it since).
BackendResult<void> advance_due(const Maps& maps, const DueWork& work) {
  using korvel_core::parked_at;
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));

  for (const DueNode& due : work.delays) {
    WorkflowSnapshot* snapshot = find_snapshot(**snapshots, due.instance_id);
    if (snapshot == nullptr || !parked_at<ExecutionPosition::AtDelay>(*snapshot, due.node_id)) {
      continue;
    }
    korvel_core::move_past_parked_node(*snapshot, due.node_id);
    (*snapshots)->ready.file(*snapshot);
  }

  if (!work.signals_with_event.empty()) {
    auto events = maps.events.write();
    if (!events) return std::unexpected(std::move(events.error()));
    for (const DueNode& due : work.signals_with_event) {
      WorkflowSnapshot* snapshot = find_snapshot(**snapshots, due.instance_id);
      if (snapshot == nullptr) continue;
      const auto* wait = parked_at<ExecutionPosition::AtSignal>(*snapshot, due.node_id);
      if (wait == nullptr) continue;
      auto payload = pop_event(**events, due.instance_id, wait->signal_name);
      if (!payload) continue;  // consumed by someone else since stage 3
      korvel_core::settle_signal_wait(*snapshot, due.node_id, std::move(*payload));
      (*snapshots)->ready.file(*snapshot);
    }
  }

  for (const DueNode& due : work.signals_timed_out) {
    WorkflowSnapshot* snapshot = find_snapshot(**snapshots, due.instance_id);
    if (snapshot != nullptr && korvel_core::settle_signal_wait(*snapshot, due.node_id, Bytes())) {
      (*snapshots)->ready.file(*snapshot);
    }
  }
  return {};
}

// Stage 5: the ready tasks, at most `limit` (at least one when any is ready), the asking worker's
// own failures last, visited in the order in which they became ready, and only those filed as
// ready by now. The model decides what a snapshot offers; the store adds what only it holds: a
// pending request or a stored claim (live or not) on the id it is offered under keeps it out.
BackendResult<std::vector<AvailableTask>> collect_ready(
    const Maps& maps, const std::string& worker_id, std::size_t limit, Instant now,
    const backend::TaskFilter& filter) {
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto claims = maps.claims.read();
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto signals = maps.signals.read();
  if (!signals) return std::unexpected(std::move(signals.error()));

  std::vector<std::pair<bool, AvailableTask>> found;  // (failed last on this worker, task)
  std::size_t read = 0;
  for (const auto& [from, instance_id] : (*snapshots)->ready.ready_by(now)) {
    ++read;
    auto stored = (*snapshots)->find(instance_id);
    if (stored == (*snapshots)->end()) continue;
    const WorkflowSnapshot& snapshot = stored->second;
    if (!served(filter.definition_hashes, snapshot.definition_hash)) continue;
    auto task = korvel_core::ready_task(snapshot, now);
    if (!task || has_pending_request(**signals, instance_id) ||
        (*claims)->contains(IdPairView{instance_id, task->task_id})) {
      continue;
    }
    auto retry = snapshot.task_retries.find(task->task_id);
    const bool failed_here =
        retry != snapshot.task_retries.end() && retry->second.last_failed_worker == worker_id;
    found.emplace_back(failed_here, std::move(*task));
    if (found.size() >= limit) break;
  }
  maps.count_scan_reads(read);

  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AvailableTask> tasks;
  tasks.reserve(found.size());
  for (auto& entry : found) tasks.push_back(std::move(entry.second));
  return tasks;
}

// Leaves the instance out of the scans while it shows `left` (see TaskClaimStore::leave_instance).
BackendResult<void> leave_instance_now(const Maps& maps, const backend::LeftInstance& left) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto stored = (*snapshots)->find(left.instance_id);
  if (stored != (*snapshots)->end() && backend::left_mark(stored->second) == left) {
    (*snapshots)->ready.leave(left.instance_id);
  }
  return {};
}

BackendResult<std::vector<AvailableTask>> find_available_tasks_now(
    const Maps& maps, const std::string& worker_id, std::size_t limit,
    const backend::TaskFilter& filter) {
  const Instant now = korvel_core::now();
  if (auto purged = purge_expired_claims(maps, now); !purged) {
    return std::unexpected(std::move(purged.error()));
  }
  if (auto applied = apply_idle_requests(maps, filter.definition_hashes); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  auto due = find_due_parked(maps, now, filter.definition_hashes);
  if (!due) return std::unexpected(std::move(due.error()));
  if (!due->empty()) {
    if (auto advanced = advance_due(maps, *due); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
  }
  return collect_ready(maps, worker_id, limit, now, filter);
}

}  // namespace

// ---- InMemoryBackend --------------------------------------------------------------------------

std::shared_ptr<InMemoryBackend> InMemoryBackend::create() {
  return std::make_shared<InMemoryBackend>();
}

InMemoryBackend::InMemoryBackend() : maps_(std::make_unique<detail::Maps>()) {}
InMemoryBackend::~InMemoryBackend() = default;

// Each operation runs its body to the end before it completes: no suspension, no lock kept.

asio::awaitable<BackendResult<bool>> InMemoryBackend::save_snapshot(
    const WorkflowSnapshot& snapshot, const backend::WhereLeft* condition,
    backend::WalkClaim* claim) const {
  co_return guarded([&] { return save_snapshot_now(*maps_, snapshot, condition, claim); });
}

asio::awaitable<BackendResult<bool>> InMemoryBackend::save_task_result(
    const std::string& instance_id, const std::string& task_id, Bytes output,
    const backend::WhereLeft* condition) const {
  co_return guarded([&] {
    return save_task_result_now(*maps_, instance_id, task_id, std::move(output), condition);
  });
}

asio::awaitable<BackendResult<WorkflowSnapshot>> InMemoryBackend::load_snapshot(
    const std::string& instance_id) const {
  co_return guarded([&] { return load_snapshot_now(*maps_, instance_id); });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::store_signal(const std::string& instance_id,
                                                                   SignalKind kind,
                                                                   SignalRequest request) const {
  co_return guarded(
      [&] { return store_signal_now(*maps_, instance_id, kind, std::move(request)); });
}

asio::awaitable<BackendResult<std::optional<SignalRequest>>> InMemoryBackend::get_signal(
    const std::string& instance_id, SignalKind kind) const {
  co_return guarded([&] { return get_signal_now(*maps_, instance_id, kind); });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::clear_signal(const std::string& instance_id,
                                                                   SignalKind kind) const {
  co_return guarded([&] { return clear_signal_now(*maps_, instance_id, kind); });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::send_event(const std::string& instance_id,
                                                                 const std::string& signal_name,
                                                                 Bytes payload) const {
  co_return guarded(
      [&] { return send_event_now(*maps_, instance_id, signal_name, std::move(payload)); });
}

asio::awaitable<BackendResult<std::optional<Bytes>>> InMemoryBackend::consume_event(
    const std::string& instance_id, const std::string& signal_name) const {
  co_return guarded([&] { return consume_event_now(*maps_, instance_id, signal_name); });
}

asio::awaitable<BackendResult<std::optional<Bytes>>> InMemoryBackend::take_event(
    const std::string& instance_id, const std::string& signal_name,
    const backend::EventUse& use) const {
  co_return guarded([&] { return take_event_now(*maps_, instance_id, signal_name, use); });
}

asio::awaitable<BackendResult<bool>> InMemoryBackend::check_and_cancel(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  co_return guarded(
      [&] { return cancel_now(*maps_, instance_id, std::move(interrupted_at_task)); });
}

asio::awaitable<BackendResult<bool>> InMemoryBackend::check_and_pause(
    const std::string& instance_id) const {
  co_return guarded([&] { return pause_now(*maps_, instance_id); });
}

asio::awaitable<backend::RequestCheck> InMemoryBackend::check_requests(
    const std::string& instance_id, std::optional<std::string> interrupted_at_task) const {
  co_return guarded(
      [&] { return check_requests_now(*maps_, instance_id, std::move(interrupted_at_task)); });
}

asio::awaitable<BackendResult<std::optional<backend::RequestCheck>>>
InMemoryBackend::save_and_check_requests(const WorkflowSnapshot& snapshot,
                                         std::optional<std::string> interrupted_at_task,
                                         const backend::WhereLeft* condition,
                                         backend::WalkClaim* claim) const {
  using Checked = std::optional<backend::RequestCheck>;
  auto saved = guarded([&] { return save_snapshot_now(*maps_, snapshot, condition, claim); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return Checked();
  co_return Checked(guarded([&] {
    return check_requests_now(*maps_, snapshot.instance_id, std::move(interrupted_at_task));
  }));
}

asio::awaitable<BackendResult<WorkflowSnapshot>> InMemoryBackend::unpause(
    const std::string& instance_id) const {
  co_return guarded([&] { return unpause_now(*maps_, instance_id); });
}

asio::awaitable<BackendResult<std::optional<TaskClaim>>> InMemoryBackend::claim_task(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    std::optional<SignedDuration> ttl) const {
  co_return guarded([&] { return claim_task_now(*maps_, instance_id, task_id, worker_id, ttl); });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::release_task_claim(
    const std::string& instance_id, const std::string& task_id,
    const std::string& worker_id) const {
  co_return guarded(
      [&] { return release_task_claim_now(*maps_, instance_id, task_id, worker_id); });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::extend_task_claim(
    const std::string& instance_id, const std::string& task_id, const std::string& worker_id,
    SignedDuration additional) const {
  co_return guarded(
      [&] { return extend_task_claim_now(*maps_, instance_id, task_id, worker_id, additional); });
}

asio::awaitable<BackendResult<bool>> InMemoryBackend::change_walk_claim(
    const std::string& instance_id, backend::WalkClaim& claim,
    const backend::WhereLeft* condition) const {
  co_return guarded([&]() -> BackendResult<bool> {
    if (condition == nullptr) {
      auto changed = change_walk_claim_now(*maps_, instance_id, claim, true);
      if (!changed) return std::unexpected(std::move(changed.error()));
      return true;
    }
    // The test and the claim under one snapshots lock: no save of the instance lands between.
    auto snapshots = maps_->snapshots.read();
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    auto it = (*snapshots)->find(instance_id);
    const bool met = it != (*snapshots)->end() && backend::meets(it->second, *condition);
    auto changed = change_walk_claim_now(*maps_, instance_id, claim, met);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return met;
  });
}

asio::awaitable<BackendResult<void>> InMemoryBackend::leave_instance(
    const backend::LeftInstance& left) const {
  co_return guarded([&] { return leave_instance_now(*maps_, left); });
}

asio::awaitable<BackendResult<std::vector<AvailableTask>>> InMemoryBackend::find_available_tasks(
    const std::string& worker_id, std::size_t limit,
    const backend::TaskFilter& filter) const {
  co_return guarded([&] { return find_available_tasks_now(*maps_, worker_id, limit, filter); });
}

}  // namespace korvel_persistence::in_memory
