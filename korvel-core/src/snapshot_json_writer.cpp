// The durable JSON form of a WorkflowSnapshot, writing direction: a streaming writer that appends
// straight into one string while it walks the snapshot, building no document tree. Map members
// are written in the order of their keys, so equal snapshots write equal bytes. Stateless between
// calls and safe to use from any number of threads at once.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/json_text.hpp"
#include "korvel/core/overloaded.hpp"
#include "korvel/core/snapshot.hpp"

namespace korvel_core {
namespace {

// ---- room for the document ----------------------------------------------------------------------
//
// The document is written into room reserved once, estimated from the sizes of what it holds:
// byte buffers at their longest form (three digits and a separator per byte), texts at their
// length, and a margin for each record's keys, punctuation, numbers and date-times. Growing a
// buffer of megabytes step by step instead costs a fresh allocation and a copy at every step. Text
// that needs many escapes can outgrow the estimate; the buffer then grows as any string does.

constexpr std::size_t kRecordRoom = 256;

std::size_t room_for(const std::string& text) { return text.size() + 2; }

std::size_t room_for(const std::optional<std::string>& text) { return text ? room_for(*text) : 4; }

std::size_t room_for(const Bytes& bytes) { return 4 * bytes.size() + 2; }

std::size_t room_for(const TaskResultMap& results) {
  std::size_t n = 2;
  for (const auto& [key, result] : results) {
    n += room_for(key) + room_for(result.task_id) + room_for(result.output) + 32;
  }
  return n;
}

std::size_t room_for(const ExecutionPosition& position) {
  using P = ExecutionPosition;
  if (const auto* fork = std::get_if<P::AtFork>(&position.kind)) {
    return kRecordRoom + room_for(fork->completed_branches);
  }
  if (const auto* join = std::get_if<P::AtJoin>(&position.kind)) {
    return kRecordRoom + room_for(join->completed_branches);
  }
  return kRecordRoom;
}

std::size_t room_for(const WorkflowSnapshot& s) {
  using S = WorkflowSnapshotState;
  std::size_t n = kRecordRoom + room_for(s.instance_id) + room_for(s.definition_hash);
  n += std::visit(
      Overloaded{
          [](const S::InProgress& v) { return room_for(v.position) + room_for(v.completed_tasks); },
          [](const S::Completed& v) { return room_for(v.final_output); },
          [](const S::Failed& v) { return room_for(v.error); },
          [](const S::Cancelled& v) {
            return room_for(v.reason) + room_for(v.cancelled_by) + room_for(v.completed_tasks);
          },
          [](const S::Paused& v) {
            return room_for(v.reason) + room_for(v.paused_by) + room_for(v.position) +
                   room_for(v.completed_tasks);
          },
      },
      s.state.kind);
  if (s.initial_input) n += room_for(*s.initial_input);
  if (s.task_deadline) n += kRecordRoom + room_for(s.task_deadline->task_id);
  for (const auto& [task_id, retry] : s.task_retries) {
    n += kRecordRoom + room_for(task_id) + room_for(retry.last_error) +
         room_for(retry.last_failed_worker);
  }
  return n;
}

// The entries of a map in the order of their keys, compared byte by byte: hash tables with the
// same entries iterate them in different orders (the reader's included), which would make equal
// snapshots write different bytes.
template <class Map>
std::vector<const typename Map::value_type*> in_key_order(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// ---- the tables' types --------------------------------------------------------------------------
//
// Every record of the model is written through a table of its members, and every enumeration
// through a table of its variants, in the shapes the reader reads (snapshot_json_reader.hpp):
// `Writer::record` and `Writer::tagged` walk any such table, so a record type is only its table.

class Writer;

// A member of a record: written as "name":value, in table order. `write` writes the value of the
// member; `present`, when set, says whether the member is written at all.
template <class T>
struct Member {
  using Owner = T;
  std::string_view name;
  bool (*write)(Writer&, const T&, std::string_view name);
  bool (*present)(const T&) = nullptr;  // unset: always written
};

// A variant of an externally tagged enumeration: {"Name":{fields}}, or the bare "Name" of the
// variant without fields.
template <class T>
struct Variant {
  std::string_view name;
  std::size_t index;                 // of the alternative in `T::Kind`
  bool (*write)(Writer&, const T&);  // its fields; unset for the variant without fields
};

// ---- the writer ---------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::size_t room) { out_.reserve(room); }

  std::string take() && { return std::move(out_); }
  const std::string& error() const { return error_; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // --- values: each appends its value, or fails with the reason it cannot be written --------

  // Text that is not UTF-8 is refused rather than written, since the reader (rightly) refuses
  // such a document and the stored snapshot would be lost. `field` names it in the error.
  bool text(std::string_view s, std::string_view field) {
    if (append_json_string(out_, s)) return true;
    return fail("cannot write `" + std::string(field) +
                "`: the text is not valid UTF-8 and would not read back");
  }

  bool u64(std::uint64_t v) {
    append_decimal(out_, v);
    return true;
  }

  // A finite number (the caller checks it).
  bool f32(float v) {
    append_shortest_float(out_, v, FloatLayout::kJson);
    return true;
  }

  bool bytes(const Bytes& b) {
    append_json_byte_array(out_, b);
    return true;
  }

  bool instant(Instant t) {
    out_ += '"';
    out_ += t.to_rfc3339();
    out_ += '"';
    return true;
  }

  bool null() {
    out_ += "null";
    return true;
  }

  bool results(const TaskResultMap& map);
  bool position(const ExecutionPosition& p);
  bool state(const WorkflowSnapshotState& st);

  // --- the walks over a table ---------------------------------------------------------------

  // A record as an object of its members, in table order.
  template <class T>
  bool record(std::span<const Member<T>> members, const T& value) {
    out_ += '{';
    bool first = true;
    for (const Member<T>& m : members) {
      if (m.present && !m.present(value)) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += '"';
      out_ += m.name;
      out_ += "\":";
      if (!m.write(*this, value, m.name)) return false;
    }
    out_ += '}';
    return true;
  }

  // The variant `value` holds, named by its entry (one entry per alternative of `T::Kind`).
  template <class T, std::size_t N>
  bool tagged(const Variant<T> (&variants)[N], const T& value) {
    static_assert(N == std::variant_size_v<typename T::Kind>, "an alternative without its entry");
    const auto& variant = *std::find_if(variants, variants + N, [&](const Variant<T>& v) {
      return v.index == value.kind.index();
    });
    out_ += variant.write ? "{\"" : "\"";
    out_ += variant.name;
    out_ += '"';
    if (!variant.write) return true;
    out_ += ':';
    if (!variant.write(*this, value)) return false;
    out_ += '}';
    return true;
  }

  // A map in the order of its keys; `key_field` names a key that cannot be written in the error.
  // `write_value(key, value)` writes each value.
  template <class Map, class WriteValue>
  bool map(const Map& entries, std::string_view key_field, WriteValue&& write_value) {
    out_ += '{';
    bool first = true;
    for (const auto* entry : in_key_order(entries)) {
      if (!first) out_ += ',';
      first = false;
      if (!text(entry->first, key_field)) return false;
      out_ += ':';
      if (!write_value(entry->first, entry->second)) return false;
    }
    out_ += '}';
    return true;
  }

 private:
  std::string out_;
  std::string error_;
};

// ---- table entries ------------------------------------------------------------------------------

template <class M>
struct MemberTarget;
template <class T, class V>
struct MemberTarget<V T::*> {
  using owner = T;
  using type = V;
};

template <class V>
constexpr bool kIsOptional = false;
template <class V>
constexpr bool kIsOptional<std::optional<V>> = true;

// What to write for an optional member without a value.
enum class Absent {
  kNull,     // the member with `null`
  kLeftOut,  // nothing: the member is left out (also when it is an empty map)
};

// Writes `value` with `Write`: a writer of the Writer or a function of the writer and the value,
// given the member's name where it takes one (the texts, to name them in an error).
template <auto Write, class V>
bool write_value(Writer& w, const V& value, std::string_view name) {
  if constexpr (std::is_invocable_v<decltype(Write), Writer&, const V&, std::string_view>) {
    return std::invoke(Write, w, value, name);
  } else {
    return std::invoke(Write, w, value);
  }
}

// The member `Field` under `name`, its value written by `Write`; an optional member's absent
// value as `absent` says.
template <auto Field, auto Write, Absent absent = Absent::kNull>
constexpr Member<typename MemberTarget<decltype(Field)>::owner> member(std::string_view name) {
  using Owner = typename MemberTarget<decltype(Field)>::owner;
  using V = typename MemberTarget<decltype(Field)>::type;
  Member<Owner> m{name, [](Writer& w, const Owner& o, std::string_view n) {
                    const V& value = o.*Field;
                    if constexpr (kIsOptional<V>) {
                      return value ? write_value<Write>(w, *value, n) : w.null();
                    } else {
                      return write_value<Write>(w, value, n);
                    }
                  }};
  if constexpr (absent == Absent::kLeftOut) {
    m.present = [](const Owner& o) {
      if constexpr (kIsOptional<V>) {
        return (o.*Field).has_value();
      } else {
        return !(o.*Field).empty();
      }
    };
  }
  return m;
}

// The record type whose members `Members` lists.
template <const auto& Members>
using OwnerOf = typename std::remove_cvref_t<decltype(Members[0])>::Owner;

// A record of the type whose members `Members` lists.
template <const auto& Members>
bool nested(Writer& w, const OwnerOf<Members>& value) {
  return w.record<OwnerOf<Members>>(Members, value);
}

// The place of `Alt` among the alternatives of the variant `Kind`.
template <class Alt, class Kind>
constexpr std::size_t variant_index = 0;
template <class Alt, class... Alts>
constexpr std::size_t variant_index<Alt, std::variant<Alts...>> = [] {
  constexpr bool kSame[] = {std::is_same_v<Alt, Alts>...};
  std::size_t i = 0;
  while (!kSame[i]) ++i;
  return i;
}();

// The variant of `T` whose fields `Members` lists, under `name`.
template <class T, const auto& Members>
constexpr Variant<T> variant(std::string_view name) {
  using Alt = OwnerOf<Members>;
  return {name, variant_index<Alt, typename T::Kind>, [](Writer& w, const T& value) {
            return nested<Members>(w, *std::get_if<Alt>(&value.kind));
          }};
}

// ---- the tables ---------------------------------------------------------------------------------

using P = ExecutionPosition;
using S = WorkflowSnapshotState;
using RetryMap = decltype(WorkflowSnapshot::task_retries);

constexpr Member<TaskResult> kTaskResult[] = {
    member<&TaskResult::task_id, &Writer::text>("task_id"),
    member<&TaskResult::output, &Writer::bytes>("output"),
};

constexpr Member<Duration> kDuration[] = {
    member<&Duration::secs, &Writer::u64>("secs"),
    member<&Duration::nanos, &Writer::u64>("nanos"),
};

constexpr Member<RetryPolicy> kPolicy[] = {
    member<&RetryPolicy::max_retries, &Writer::u64>("max_retries"),
    member<&RetryPolicy::initial_delay, nested<kDuration>>("initial_delay"),
    member<&RetryPolicy::backoff_multiplier, &Writer::f32>("backoff_multiplier"),
    member<&RetryPolicy::max_delay, nested<kDuration>>("max_delay"),
};

constexpr Member<TaskRetryState> kRetryState[] = {
    member<&TaskRetryState::attempts, &Writer::u64>("attempts"),
    member<&TaskRetryState::policy, nested<kPolicy>>("policy"),
    member<&TaskRetryState::last_error, &Writer::text>("last_error"),
    member<&TaskRetryState::last_failed_worker, &Writer::text>("last_failed_worker"),
    member<&TaskRetryState::next_retry_at, &Writer::instant>("next_retry_at"),
};

// The retry records by task. A backoff multiplier that is not finite has no JSON form that any
// reader takes back: the record is refused before any of it is written, and storing nothing is
// the safe outcome.
bool retries(Writer& w, const RetryMap& records) {
  return w.map(records, "task_retries", [&](const std::string& task_id, const TaskRetryState& r) {
    const float m = r.policy.backoff_multiplier;
    if (!std::isfinite(m)) {
      std::string shown = std::isnan(m) ? "NaN" : (m > 0 ? "inf" : "-inf");
      return w.fail("cannot write the retry record of task `" + task_id +
                    "`: its backoff multiplier " + shown + " is not a finite number");
    }
    return nested<kRetryState>(w, r);
  });
}

constexpr Member<TaskDeadline> kDeadline[] = {
    member<&TaskDeadline::task_id, &Writer::text>("task_id"),
    member<&TaskDeadline::deadline, &Writer::instant>("deadline"),
    member<&TaskDeadline::timeout_ms, &Writer::u64>("timeout_ms"),
};

constexpr Member<WorkflowSnapshot> kSnapshot[] = {
    member<&WorkflowSnapshot::instance_id, &Writer::text>("instance_id"),
    member<&WorkflowSnapshot::definition_hash, &Writer::text>("definition_hash"),
    member<&WorkflowSnapshot::state, &Writer::state>("state"),
    member<&WorkflowSnapshot::created_at, &Writer::u64>("created_at"),
    member<&WorkflowSnapshot::updated_at, &Writer::u64>("updated_at"),
    member<&WorkflowSnapshot::initial_input, &Writer::bytes, Absent::kLeftOut>("initial_input"),
    member<&WorkflowSnapshot::task_deadline, nested<kDeadline>, Absent::kLeftOut>(
        "task_deadline"),
    member<&WorkflowSnapshot::task_retries, retries, Absent::kLeftOut>("task_retries"),
};

// ---- positions ----------------------------------------------------------------------------------

constexpr Member<P::AtTask> kAtTask[] = {
    member<&P::AtTask::task_id, &Writer::text>("task_id"),
};

constexpr Member<P::AtFork> kAtFork[] = {
    member<&P::AtFork::fork_id, &Writer::text>("fork_id"),
    member<&P::AtFork::completed_branches, &Writer::results>("completed_branches"),
    member<&P::AtFork::wake_at, &Writer::instant>("wake_at"),
};

constexpr Member<P::AtJoin> kAtJoin[] = {
    member<&P::AtJoin::join_id, &Writer::text>("join_id"),
    member<&P::AtJoin::completed_branches, &Writer::results>("completed_branches"),
};

constexpr Member<P::AtDelay> kAtDelay[] = {
    member<&P::AtDelay::delay_id, &Writer::text>("delay_id"),
    member<&P::AtDelay::entered_at, &Writer::instant>("entered_at"),
    member<&P::AtDelay::wake_at, &Writer::instant>("wake_at"),
    member<&P::AtDelay::next_task_id, &Writer::text>("next_task_id"),
};

constexpr Member<P::AtSignal> kAtSignal[] = {
    member<&P::AtSignal::signal_id, &Writer::text>("signal_id"),
    member<&P::AtSignal::signal_name, &Writer::text>("signal_name"),
    member<&P::AtSignal::wake_at, &Writer::instant>("wake_at"),
    member<&P::AtSignal::next_task_id, &Writer::text>("next_task_id"),
};

constexpr Variant<P> kPosition[] = {
    {"NotStarted", variant_index<P::NotStarted, P::Kind>, nullptr},
    variant<P, kAtTask>("AtTask"),
    variant<P, kAtFork>("AtFork"),
    variant<P, kAtJoin>("AtJoin"),
    variant<P, kAtDelay>("AtDelay"),
    variant<P, kAtSignal>("AtSignal"),
};

// ---- states -------------------------------------------------------------------------------------

constexpr Member<S::InProgress> kInProgress[] = {
    member<&S::InProgress::position, &Writer::position>("position"),
    member<&S::InProgress::completed_tasks, &Writer::results>("completed_tasks"),
    member<&S::InProgress::last_completed_task_id, &Writer::text>("last_completed_task_id"),
};

constexpr Member<S::Completed> kCompleted[] = {
    member<&S::Completed::final_output, &Writer::bytes>("final_output"),
};

constexpr Member<S::Failed> kFailed[] = {
    member<&S::Failed::error, &Writer::text>("error"),
};

constexpr Member<S::Cancelled> kCancelled[] = {
    member<&S::Cancelled::reason, &Writer::text>("reason"),
    member<&S::Cancelled::cancelled_by, &Writer::text>("cancelled_by"),
    member<&S::Cancelled::cancelled_at, &Writer::instant>("cancelled_at"),
    member<&S::Cancelled::completed_tasks, &Writer::results>("completed_tasks"),
    member<&S::Cancelled::interrupted_at_task, &Writer::text>("interrupted_at_task"),
};

constexpr Member<S::Paused> kPaused[] = {
    member<&S::Paused::reason, &Writer::text>("reason"),
    member<&S::Paused::paused_by, &Writer::text>("paused_by"),
    member<&S::Paused::paused_at, &Writer::instant>("paused_at"),
    member<&S::Paused::completed_tasks, &Writer::results>("completed_tasks"),
    member<&S::Paused::position, &Writer::position>("position"),
    member<&S::Paused::last_completed_task_id, &Writer::text>("last_completed_task_id"),
};

constexpr Variant<S> kState[] = {
    variant<S, kInProgress>("InProgress"), variant<S, kCompleted>("Completed"),
    variant<S, kFailed>("Failed"),         variant<S, kCancelled>("Cancelled"),
    variant<S, kPaused>("Paused"),
};

// The keys of the task results are named `completed_tasks` in an error, wherever the map stands.
bool Writer::results(const TaskResultMap& results) {
  return map(results, "completed_tasks", [&](const std::string&, const TaskResult& r) {
    return nested<kTaskResult>(*this, r);
  });
}

bool Writer::position(const ExecutionPosition& p) { return tagged(kPosition, p); }

bool Writer::state(const WorkflowSnapshotState& st) { return tagged(kState, st); }

}  // namespace

std::expected<Bytes, JsonError> WorkflowSnapshot::to_json() const {
  Writer w(room_for(*this));
  if (!nested<kSnapshot>(w, *this)) return std::unexpected(JsonError{w.error()});
  return Bytes(std::move(w).take());
}

}  // namespace korvel_core
