#pragma once

// A statement with its typed parameters, and a row of a statement's result: the values that
// travel between the store and a Connection (connection.hpp), and their binary forms.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/bytes.hpp"
#include "korvel/core/time.hpp"
#include "korvel/postgres/error.hpp"

struct pg_result;  // libpq's PGresult

namespace korvel_postgres::backend {

class Connection;

// The parameter types a statement may bind; each is sent with its explicit type, in binary.
enum class ParamType { Text, Int4, Int8, Bytea, Timestamptz, Bool };

// The ways in which a statement that tests writes (Query::guarding) fails when one of them changed
// no row. Each fails with a SQLSTATE of its own, so that one statement may test several writes and
// the connection still names the one that was skipped.
enum class SkipSignal {
  DivisionByZero,  // 22012
  LogOfZero,       // 2201E
  RootOfNegative,  // 2201F
};

// The SQL expression that fails with `signal` exactly when `written`, a boolean expression that is
// never NULL, is false (and is 0 otherwise): the test of one write inside a statement.
std::string fails_unless(SkipSignal signal, std::string_view written);

// One statement with its parameters ($1, $2, ... in binding order). Values are copied in, except
// a bytea value, whose shared buffer the query holds: a snapshot's data may take most of a
// gigabyte, and the statements of a save bind it twice.
// A text parameter is sent with its length, never cut at a NUL byte: the server refuses text
// that holds one ("invalid byte sequence for encoding \"UTF8\": 0x00").
class Query {
 public:
  explicit Query(std::string sql) : sql_(std::move(sql)) {}

  Query& bind_text(std::string_view value);
  Query& bind_optional_text(const std::optional<std::string>& value);  // NULL when none
  Query& bind_int4(std::int32_t value);
  Query& bind_int8(std::int64_t value);
  Query& bind_bytea(const korvel_core::Bytes& value);
  Query& bind_bool(bool value);
  // Microsecond precision: the nanoseconds below a microsecond are dropped (rounded down).
  Query& bind_timestamptz(korvel_core::Instant value);
  Query& bind_optional_timestamptz(std::optional<korvel_core::Instant> value);  // NULL when none
  Query& bind_null(ParamType type);

  // Marks a write that must insert or change at least one row: a command that reports none
  // fails the flight that carries it (PgError::NotWritten), since the server skipped it (a
  // trigger that returned NULL, a row-level security policy) and reporting it done would report
  // a write that was never made. The client sees the count only once the flight is back, after
  // the statements behind the write (a COMMIT among them) have run: a write that shares its
  // transaction with others also takes a guard (guarded_by), which makes the server itself fail.
  Query& must_write() {
    must_write_ = true;
    return *this;
  }
  bool writes_a_row() const { return must_write_; }

  // Sends `guard` right behind this statement, in the same flight: a statement that fails exactly
  // when this one skipped a row it had to write (with a division by zero, unless the guard names
  // its writes itself, `guarding`; one guard may test several writes queued before it). Its
  // failure aborts the transaction on the server, so the statements after it, and a COMMIT in the
  // same flight, change nothing; the flight fails with NotWritten naming the skipped write. A
  // guard adds no round trip, and its result is no statement's: the flight's results and rows
  // are those of the statements the caller sent.
  Query& guarded_by(Query guard);
  // Marks this statement as one that fails with `signal` (fails_unless) when `write` was skipped:
  // that failure is reported as NotWritten(`write`). A statement may test writes inside itself
  // (its own data-modifying parts), and a guard may test several writes, each with its own signal.
  Query& guarding(std::string write, SkipSignal signal = SkipSignal::DivisionByZero) {
    guarding_.push_back({signal, std::move(write)});
    return *this;
  }

  const std::string& sql() const { return sql_; }
  std::size_t param_count() const { return types_.size(); }

 private:
  friend class Connection;
  // A parameter's binary form: NULL, owned bytes, or a shared buffer.
  using Value = std::variant<std::monostate, std::string, korvel_core::Bytes>;

  Query& bind(ParamType type, Value value);
  // The server's identifier (OID) of parameter `k`'s type, as libpq takes it.
  std::uint32_t type_oid(std::size_t k) const;
  // The bytes of parameter `k`; none for NULL (an empty value is an empty view, never NULL).
  std::optional<std::string_view> value(std::size_t k) const;

  std::string sql_;
  std::vector<ParamType> types_;
  std::vector<Value> values_;
  bool must_write_ = false;
  // The write whose skip a failure with `signal` reports (guarding).
  struct TestedWrite {
    SkipSignal signal;
    std::string write;
  };
  // The write that this statement reports skipped when it fails with `sqlstate`, if any.
  const std::string* skipped_write(std::string_view sqlstate) const;

  std::vector<Query> guards_;          // sent right behind it (guarded_by)
  std::vector<TestedWrite> guarding_;  // the writes it tests (guarding)
};

// What names a statement in an error: its text up to the first line's end, spaces folded.
std::string statement_head(std::string_view sql);

// One row of a result, its columns addressed by name. Shares the result it came from, so rows
// stay valid after the connection moves on; copies are cheap.
class Row {
 public:
  // The value of column `column` as T, one of std::string, std::int32_t, std::int64_t, bool,
  // korvel_core::Bytes, korvel_core::Instant, or std::optional of one of them (NULL reads as
  // none). ColumnDecode when no column has that name, when the value is NULL and T is not
  // optional, or when the column's type does not fit T (text, varchar, char and name read as
  // std::string; int2/int4 as std::int32_t; int2/int4/int8 as std::int64_t; bytea as Bytes;
  // timestamptz as Instant, an infinite timestamp being refused).
  template <class T>
  PgResult<T> get(std::string_view column) const;

 private:
  friend class Connection;
  Row(std::shared_ptr<const pg_result> result, int row) : result_(std::move(result)), row_(row) {}
  std::shared_ptr<const pg_result> result_;
  int row_ = 0;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::ParamType;
using backend::Query;
using backend::Row;
using backend::SkipSignal;
}  // namespace korvel_postgres
