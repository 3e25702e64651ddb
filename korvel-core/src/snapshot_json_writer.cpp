// The durable JSON form of a WorkflowSnapshot, writing direction: a streaming writer that appends
// straight into one string while it walks the snapshot, building no document tree. Map members
// are written in the order of their keys, so equal snapshots write equal bytes. Stateless between
// calls and safe to use from any number of threads at once.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// ---- the writer ---------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::size_t room) { out_.reserve(room); }

  std::string take() && { return std::move(out_); }
  const std::string& error() const { return error_; }

  bool snapshot(const WorkflowSnapshot& s) {
    out_ += "{\"instance_id\":";
    if (!text(s.instance_id, "instance_id")) return false;
    out_ += ",\"definition_hash\":";
    if (!text(s.definition_hash, "definition_hash")) return false;
    out_ += ",\"state\":";
    if (!state(s.state)) return false;
    out_ += ",\"created_at\":";
    u64(s.created_at);
    out_ += ",\"updated_at\":";
    u64(s.updated_at);
    if (s.initial_input) {
      out_ += ",\"initial_input\":";
      bytes(*s.initial_input);
    }
    if (s.task_deadline) {
      const TaskDeadline& d = *s.task_deadline;
      out_ += ",\"task_deadline\":{\"task_id\":";
      if (!text(d.task_id, "task_id")) return false;
      out_ += ",\"deadline\":";
      instant(d.deadline);
      out_ += ",\"timeout_ms\":";
      u64(d.timeout_ms);
      out_ += '}';
    }
    if (!s.task_retries.empty()) {
      out_ += ",\"task_retries\":{";
      bool first = true;
      for (const auto* entry : in_key_order(s.task_retries)) {
        const auto& [task_id, retry] = *entry;
        if (!first) out_ += ',';
        first = false;
        if (!text(task_id, "task_retries")) return false;
        out_ += ':';
        if (!retry_state(task_id, retry)) return false;
      }
      out_ += '}';
    }
    out_ += '}';
    return true;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Text that is not UTF-8 is refused rather than written, since the reader (rightly) refuses
  // such a document and the stored snapshot would be lost.
  bool text(std::string_view s, std::string_view field) {
    if (append_json_string(out_, s)) return true;
    return fail("cannot write `" + std::string(field) +
                "`: the text is not valid UTF-8 and would not read back");
  }

  bool opt_text(const std::optional<std::string>& s, std::string_view field) {
    if (!s) {
      out_ += "null";
      return true;
    }
    return text(*s, field);
  }

  void u64(std::uint64_t v) { append_decimal(out_, v); }

  void bytes(const Bytes& b) { append_json_byte_array(out_, b); }

  void instant(Instant t) {
    out_ += '"';
    out_ += t.to_rfc3339();
    out_ += '"';
  }

  void opt_instant(const std::optional<Instant>& t) {
    if (t) {
      instant(*t);
    } else {
      out_ += "null";
    }
  }

  void duration(Duration d) {
    out_ += "{\"secs\":";
    u64(d.secs);
    out_ += ",\"nanos\":";
    u64(d.nanos);
    out_ += '}';
  }

  bool results(const TaskResultMap& map) {
    out_ += '{';
    bool first = true;
    for (const auto* entry : in_key_order(map)) {
      const auto& [key, result] = *entry;
      if (!first) out_ += ',';
      first = false;
      if (!text(key, "completed_tasks")) return false;
      out_ += ":{\"task_id\":";
      if (!text(result.task_id, "task_id")) return false;
      out_ += ",\"output\":";
      bytes(result.output);
      out_ += '}';
    }
    out_ += '}';
    return true;
  }

  bool retry_state(std::string_view task_id, const TaskRetryState& r) {
    const float m = r.policy.backoff_multiplier;
    if (!std::isfinite(m)) {
      // JSON has no form for it that any reader takes back; storing nothing is the safe outcome.
      std::string shown = std::isnan(m) ? "NaN" : (m > 0 ? "inf" : "-inf");
      return fail("cannot write the retry record of task `" + std::string(task_id) +
                  "`: its backoff multiplier " + shown + " is not a finite number");
    }
    out_ += "{\"attempts\":";
    u64(r.attempts);
    out_ += ",\"policy\":{\"max_retries\":";
    u64(r.policy.max_retries);
    out_ += ",\"initial_delay\":";
    duration(r.policy.initial_delay);
    out_ += ",\"backoff_multiplier\":";
    append_shortest_float(out_, m, FloatLayout::kJson);
    out_ += ",\"max_delay\":";
    if (r.policy.max_delay) {
      duration(*r.policy.max_delay);
    } else {
      out_ += "null";
    }
    out_ += "},\"last_error\":";
    if (!text(r.last_error, "last_error")) return false;
    out_ += ",\"last_failed_worker\":";
    if (!opt_text(r.last_failed_worker, "last_failed_worker")) return false;
    out_ += ",\"next_retry_at\":";
    instant(r.next_retry_at);
    out_ += '}';
    return true;
  }

  bool position(const ExecutionPosition& p) {
    using P = ExecutionPosition;
    return std::visit(Overloaded{
                          [&](const P::NotStarted&) {
                            out_ += "\"NotStarted\"";
                            return true;
                          },
                          [&](const P::AtTask& v) {
                            out_ += "{\"AtTask\":{\"task_id\":";
                            if (!text(v.task_id, "task_id")) return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const P::AtFork& v) {
                            out_ += "{\"AtFork\":{\"fork_id\":";
                            if (!text(v.fork_id, "fork_id")) return false;
                            out_ += ",\"completed_branches\":";
                            if (!results(v.completed_branches)) return false;
                            out_ += ",\"wake_at\":";
                            instant(v.wake_at);
                            out_ += "}}";
                            return true;
                          },
                          [&](const P::AtJoin& v) {
                            out_ += "{\"AtJoin\":{\"join_id\":";
                            if (!text(v.join_id, "join_id")) return false;
                            out_ += ",\"completed_branches\":";
                            if (!results(v.completed_branches)) return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const P::AtDelay& v) {
                            out_ += "{\"AtDelay\":{\"delay_id\":";
                            if (!text(v.delay_id, "delay_id")) return false;
                            out_ += ",\"entered_at\":";
                            instant(v.entered_at);
                            out_ += ",\"wake_at\":";
                            instant(v.wake_at);
                            out_ += ",\"next_task_id\":";
                            if (!opt_text(v.next_task_id, "next_task_id")) return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const P::AtSignal& v) {
                            out_ += "{\"AtSignal\":{\"signal_id\":";
                            if (!text(v.signal_id, "signal_id")) return false;
                            out_ += ",\"signal_name\":";
                            if (!text(v.signal_name, "signal_name")) return false;
                            out_ += ",\"wake_at\":";
                            opt_instant(v.wake_at);
                            out_ += ",\"next_task_id\":";
                            if (!opt_text(v.next_task_id, "next_task_id")) return false;
                            out_ += "}}";
                            return true;
                          },
                      },
                      p.kind);
  }

  bool state(const WorkflowSnapshotState& st) {
    using S = WorkflowSnapshotState;
    return std::visit(Overloaded{
                          [&](const S::InProgress& v) {
                            out_ += "{\"InProgress\":{\"position\":";
                            if (!position(v.position)) return false;
                            out_ += ",\"completed_tasks\":";
                            if (!results(v.completed_tasks)) return false;
                            out_ += ",\"last_completed_task_id\":";
                            if (!opt_text(v.last_completed_task_id, "last_completed_task_id"))
                              return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const S::Completed& v) {
                            out_ += "{\"Completed\":{\"final_output\":";
                            bytes(v.final_output);
                            out_ += "}}";
                            return true;
                          },
                          [&](const S::Failed& v) {
                            out_ += "{\"Failed\":{\"error\":";
                            if (!text(v.error, "error")) return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const S::Cancelled& v) {
                            out_ += "{\"Cancelled\":{\"reason\":";
                            if (!opt_text(v.reason, "reason")) return false;
                            out_ += ",\"cancelled_by\":";
                            if (!opt_text(v.cancelled_by, "cancelled_by")) return false;
                            out_ += ",\"cancelled_at\":";
                            instant(v.cancelled_at);
                            out_ += ",\"completed_tasks\":";
                            if (!results(v.completed_tasks)) return false;
                            out_ += ",\"interrupted_at_task\":";
                            if (!opt_text(v.interrupted_at_task, "interrupted_at_task"))
                              return false;
                            out_ += "}}";
                            return true;
                          },
                          [&](const S::Paused& v) {
                            out_ += "{\"Paused\":{\"reason\":";
                            if (!opt_text(v.reason, "reason")) return false;
                            out_ += ",\"paused_by\":";
                            if (!opt_text(v.paused_by, "paused_by")) return false;
                            out_ += ",\"paused_at\":";
                            instant(v.paused_at);
                            out_ += ",\"completed_tasks\":";
                            if (!results(v.completed_tasks)) return false;
                            out_ += ",\"position\":";
                            if (!position(v.position)) return false;
                            out_ += ",\"last_completed_task_id\":";
                            if (!opt_text(v.last_completed_task_id, "last_completed_task_id"))
                              return false;
                            out_ += "}}";
                            return true;
                          },
                      },
                      st.kind);
  }

  std::string out_;
  std::string error_;
};
}  // namespace

std::expected<Bytes, JsonError> WorkflowSnapshot::to_json() const {
  Writer w(room_for(*this));
  if (!w.snapshot(*this)) return std::unexpected(JsonError{w.error()});
  return Bytes(std::move(w).take());
}

}  // namespace korvel_core
