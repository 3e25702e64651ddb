// The durable JSON form of a WorkflowSnapshot, reading direction: a single-pass reader that walks
// the text once, fills the model's values directly and skips members it does not know without
// building them. Stateless between calls and safe to use from any number of threads at once.
//
// Every record and every enumeration of the model is described by a table of (name, reader)
// pairs; `Reader::record` and `Reader::tagged` walk any such table, so a record type is only its
// table. The files:
//   snapshot_json_reader.hpp  the tables' types, the reader, and the walks over a table
//   snapshot_json_values.cpp  errors and their positions, the lexical level, scalar values,
//                             skipping unknown members
//   snapshot_json_bytes.cpp   byte arrays, with the fast path for the writer's own form
//   snapshot_json_reader.cpp  the snapshot's records: the snapshot, task results, deadline, retry
//                             records, durations
//   snapshot_json_states.cpp  the two enumerations: the state and the execution position

#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/json_text.hpp"
#include "korvel/core/snapshot.hpp"

namespace korvel_core::snapshot_json {

class Reader;

// A named part of a value: a member of a record or a variant of an enumeration. `read` reads the
// value at the cursor into its place in `T`.
template <class T>
struct Member {
  std::string_view name;
  bool (*read)(Reader&, T&);
};

// A record: its members in declaration order, which of them must be present in the object form,
// and how short its array form may be.
template <class T>
struct RecordType {
  using Value = T;
  std::string_view expected;      // the expected text of a type error, e.g. "struct TaskResult"
  std::string_view expected_len;  // the expected text of a short array
  std::span<const Member<T>> members;
  std::uint32_t required;  // bit i: member i must be present in the object form
  std::size_t min_len;     // the array form may end after this many values
  // Empty: a key naming no member is skipped. Otherwise it is refused, and this text closes the
  // message ("unknown field `k`, expected <this>").
  std::string_view known_keys = {};
};

// An externally tagged enumeration: {"Name": fields} or a bare "Name". `unit_index` is the variant
// without fields (-1: none), which also reads from the bare string and from {"Name": null}.
template <class T>
struct EnumType {
  std::span<const Member<T>> variants;
  int unit_index;
};

// Index of `key` among the names of `named`, matched by length first and then byte for byte; -1
// when absent.
template <class T>
int match_name(std::span<const Member<T>> named, std::string_view key) {
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::string_view name = named[i].name;
    if (name.size() == key.size() && std::char_traits<char>::compare(name.data(), key.data(),
                                                                     key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  const std::string& error() const { return error_; }

  // The whole text as one snapshot.
  bool document(WorkflowSnapshot& out);

  // --- values: each reads the value at the cursor into `out` ---------------------------------

  bool text(std::string& out);
  bool u64(std::uint64_t& out);
  bool u32(std::uint32_t& out);
  // Any JSON number, rounded once to the nearest single-precision value.
  bool f32(float& out);
  // A byte buffer: an array of integers 0..255, or a string whose decoded bytes are taken.
  bool bytes(Bytes& out);
  bool instant(Instant& out);
  // {"secs":..,"nanos":..} with exactly those keys, or [secs, nanos]; nanoseconds of a second or
  // more are carried into the seconds.
  bool duration(Duration& out);
  bool results(TaskResultMap& out);
  bool position(ExecutionPosition& out);
  bool state(WorkflowSnapshotState& out);

  // Reads `null` and reports true in `is_null`, or leaves the cursor on the value.
  bool null_or_value(bool& is_null);

  // A record in object or array form, its members read through the type's table.
  template <class T>
  bool record(const RecordType<T>& type, T& out);

  // One variant of an enumeration, read through the type's table.
  template <class T>
  bool tagged(const EnumType<T>& type, T& out);

  // A map from id to value; a key given twice keeps the later value.
  template <class Map, class ReadValue>
  bool map(Map& out, ReadValue&& read_value);

 private:
  // --- positions and errors (every message ends with its line and column) -------------------

  bool fail_at(std::string_view message, std::size_t pos);
  // At the last character consumed.
  bool fail(std::string_view message) { return fail_at(message, i_); }
  // At the character looked at but not consumed (the end when there is none).
  bool fail_peek(std::string_view message) { return fail_at(message, std::min(i_ + 1, n_)); }
  bool invalid_length(std::size_t len, std::string_view expected_len);
  template <class T>
  bool unknown_variant(std::string_view found, std::span<const Member<T>> variants);
  bool invalid_type(std::string_view expected);

  // --- lexical level --------------------------------------------------------------------------

  void skip_ws();
  bool value_start();
  bool ident(std::string_view rest);
  bool enter();
  // Leaves a container whose closing character is at the cursor.
  void leave() {
    ++i_;
    --depth_;
  }
  std::string_view json() const { return {reinterpret_cast<const char*>(p_), n_}; }
  std::string_view span(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(p_ + from), to - from};
  }
  bool step(std::expected<void, std::string_view> outcome) {
    return outcome.has_value() || fail(outcome.error());
  }
  bool string_body(std::string& out, bool text);
  bool skip_string_body();
  bool key(std::string_view& out, bool text);
  bool colon();
  bool number(JsonNumber& out, bool convert = true);
  bool next_key(bool first);
  bool skip_value();
  bool skip_key_and_colon();
  bool unsigned_int(std::uint64_t& out, std::uint64_t max, std::string_view expected);

  // The parts of a record's walk that do not depend on its type.
  // In the array form, before every value but the first: the separator, and a value after it.
  bool list_separator();
  // In the array form, after the last member's value: only the closing bracket may follow.
  bool list_end();
  // In the object form: a member given twice, a key naming no member of a record that refuses
  // those, a required member absent.
  bool duplicate_field(std::string_view name);
  bool unknown_field(std::string_view key, std::string_view known_keys);
  bool missing_field(std::string_view name);

  bool compact_bytes(std::string& buf, std::size_t& len);

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
  std::string key_buf_;    // a key that held escapes, decoded
  std::string scratch_;    // date-time texts
  std::string bytes_buf_;  // the elements of a byte array, gathered before they are copied out
};

// ---- table entries ------------------------------------------------------------------------------

// The types of the values that `Read` reads: a reader of the Reader, or a function.
template <class Read>
struct ReadTarget;
template <class V>
struct ReadTarget<bool (Reader::*)(V&)> {
  using type = V;
};
template <class V>
struct ReadTarget<bool (*)(Reader&, V&)> {
  using type = V;
};
template <class M>
struct MemberTarget;
template <class T, class M>
struct MemberTarget<M T::*> {
  using owner = T;
};

// The member `Field`, read by `Read` (a reader of the Reader, or a function of the reader and
// the value), under `name`.
template <auto Field, auto Read>
constexpr Member<typename MemberTarget<decltype(Field)>::owner> member(std::string_view name) {
  using Owner = typename MemberTarget<decltype(Field)>::owner;
  return {name, [](Reader& r, Owner& v) { return std::invoke(Read, r, v.*Field); }};
}

// `null` for an absent value, or the value as `Read` reads it.
template <auto Read>
bool nullable(Reader& r, std::optional<typename ReadTarget<decltype(Read)>::type>& out) {
  bool is_null;
  if (!r.null_or_value(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  typename ReadTarget<decltype(Read)>::type value;
  if (!std::invoke(Read, r, value)) return false;
  out = std::move(value);
  return true;
}

// A record of the type `Type` describes.
template <const auto& Type>
bool nested(Reader& r, typename std::remove_cvref_t<decltype(Type)>::Value& out) {
  return r.record(Type, out);
}

// A map of the type `Map` from id to records of the type `Type` describes.
template <const auto& Type, class Map>
bool map_of(Reader& r, Map& out) {
  return r.map(out, [&](typename Map::mapped_type& value) { return r.record(Type, value); });
}

// The variant of `Owner` whose fields `Type` describes, made the owner's kind.
template <class Owner, const auto& Type>
bool variant_of(Reader& r, Owner& out) {
  typename std::remove_cvref_t<decltype(Type)>::Value value;
  if (!r.record(Type, value)) return false;
  out.kind = std::move(value);
  return true;
}

// ---- the walks over a table ---------------------------------------------------------------------

template <class T>
bool Reader::record(const RecordType<T>& type, T& out) {
  if (!value_start()) return false;
  if (p_[i_] == '[') {
    if (!enter()) return false;
    std::size_t count = 0;
    for (; count < type.members.size(); ++count) {
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a list");
      if (p_[i_] == ']') {
        ++i_;
        if (count < type.min_len) return invalid_length(count, type.expected_len);
        --depth_;
        return true;
      }
      if (count > 0 && !list_separator()) return false;
      if (!type.members[count].read(*this, out)) return false;
    }
    return list_end();
  }
  if (p_[i_] != '{') return invalid_type(type.expected);
  if (!enter()) return false;
  std::uint32_t seen = 0;
  for (bool first = true;; first = false) {
    if (!next_key(first)) return false;
    if (p_[i_] == '}') break;
    std::string_view k;
    if (!key(k, /*text=*/false)) return false;
    const int idx = match_name(type.members, k);
    if (idx < 0) {
      if (!type.known_keys.empty()) return unknown_field(k, type.known_keys);
      if (!colon() || !skip_value()) return false;
      continue;
    }
    if (seen & (1u << idx)) return duplicate_field(type.members[idx].name);
    seen |= 1u << idx;
    if (!colon() || !type.members[idx].read(*this, out)) return false;
  }
  leave();
  const std::uint32_t missing = type.required & ~seen;
  if (missing != 0) return missing_field(type.members[std::countr_zero(missing)].name);
  return true;
}

template <class T>
bool Reader::unknown_variant(std::string_view found, std::span<const Member<T>> variants) {
  std::string msg = "unknown variant `";
  msg += found;
  msg += "`, expected one of ";
  for (std::size_t k = 0; k < variants.size(); ++k) {
    if (k) msg += ", ";
    msg += '`';
    msg += variants[k].name;
    msg += '`';
  }
  return fail(msg);
}

template <class T>
bool Reader::tagged(const EnumType<T>& type, T& out) {
  if (!value_start()) return false;
  const unsigned char c = p_[i_];
  if (c == '"') {
    std::string_view name;
    if (!key(name, /*text=*/true)) return false;
    const int idx = match_name(type.variants, name);
    if (idx < 0) return unknown_variant(name, type.variants);
    if (idx != type.unit_index) {
      return fail("invalid type: unit variant, expected struct variant");
    }
    return type.variants[idx].read(*this, out);
  }
  if (c != '{') return fail_peek("expected value");
  if (!enter()) return false;
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing a value");
  if (p_[i_] != '"') return invalid_type("variant identifier");
  std::string_view name;
  if (!key(name, /*text=*/true)) return false;
  const int idx = match_name(type.variants, name);
  if (idx < 0) return unknown_variant(name, type.variants);
  if (!colon()) return false;
  if (idx == type.unit_index) {
    if (!value_start()) return false;
    if (p_[i_] != 'n') return invalid_type("unit");
    ++i_;
    if (!ident("ull")) return false;
  }
  if (!type.variants[idx].read(*this, out)) return false;
  skip_ws();
  if (i_ >= n_) return fail_peek("EOF while parsing an object");
  if (p_[i_] != '}') return fail("expected value");
  leave();
  return true;
}

template <class Map, class ReadValue>
bool Reader::map(Map& out, ReadValue&& read_value) {
  if (!value_start()) return false;
  if (p_[i_] != '{') return invalid_type("a map");
  if (!enter()) return false;
  for (bool first = true;; first = false) {
    if (!next_key(first)) return false;
    if (p_[i_] == '}') break;
    std::string_view k;
    if (!key(k, /*text=*/true)) return false;
    std::string owned(k);
    typename Map::mapped_type value;
    if (!colon() || !read_value(value)) return false;
    out.insert_or_assign(std::move(owned), std::move(value));
  }
  leave();
  return true;
}

}  // namespace korvel_core::snapshot_json
