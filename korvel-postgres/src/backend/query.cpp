/*
 * Builds parameterized statements and reads their results in PostgreSQL's binary format. Each bind
 * appends a type and a value side by side: integers, booleans and timestamps as big-endian bytes,
 * text as an owned string, bytea as a shared buffer, and NULL as an empty variant. type_oid and
 * value then expose the parameters by index. skipped_write maps a reported SQLSTATE back to a
 * guarded write. Row::get finds a column by exact name, refuses NULL for a non-optional type, and
 * hands the cell to a Decode specialization that checks type OID, format and length before
 * converting.
 */
#include "korvel/postgres/query.hpp"

#include <libpq-fe.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace korvel_postgres::backend {

using korvel_core::Bytes;
using korvel_core::Instant;

namespace {

// PostgreSQL type OIDs (fixed by the server's catalog).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestamptzOid = 1184;

// Seconds from the Unix epoch to the PostgreSQL epoch (2000-01-01T00:00:00Z), the origin of the
// binary timestamp: signed microseconds.
constexpr std::int64_t kPostgresEpochUnixSeconds = 946'684'800;

// The trailing 0 is reached only for a value outside the enumeration.
Oid oid_of(ParamType type) {
  switch (type) {
    case ParamType::Text:
      return kTextOid;
    case ParamType::Int4:
      return kInt4Oid;
    case ParamType::Int8:
      return kInt8Oid;
    case ParamType::Bytea:
      return kByteaOid;
    case ParamType::Timestamptz:
      return kTimestamptzOid;
    case ParamType::Bool:
      return kBoolOid;
  }
  return 0;
}

// Writes the low sizeof(U) bytes most significant first, e.g. 0x01020304 as uint32_t gives bytes
// 01 02 03 04; callers cast signed values to unsigned first, so the shift is logical and
// two's-complement bytes come out.
template <class U>
std::string big_endian(U value) {
  std::string out(sizeof(U), '\0');
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[sizeof(U) - 1 - i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// Inverse of big_endian; data must hold sizeof(U) bytes, which the decoders check first, and the
// cast through unsigned char keeps bytes of 0x80 and above from sign-extending.
template <class U>
U from_big_endian(const char* data) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    value = static_cast<U>((value << 8) | static_cast<unsigned char>(data[i]));
  }
  return value;
}

// Example: secs 946684801 and nanos 500000 give 1 * 1000000 + 500 = 1000500; nanoseconds below a
// microsecond are dropped, and instants before 2000 come out negative.
std::int64_t micros_since_postgres_epoch(Instant value) {
  // Instants stay within +/-262143 years, so the microseconds fit in 64 bits.
  return (value.secs - kPostgresEpochUnixSeconds) * 1'000'000 + value.nanos / 1000;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Query

Query& Query::bind(ParamType type, Value value) {
  if (types_.empty()) {
    // Room for the parameters of most statements at once, rather than growing one by one.
    constexpr std::size_t kTypical = 8;
    types_.reserve(kTypical);
    values_.reserve(kTypical);
  }
  types_.push_back(type);
  values_.push_back(std::move(value));
  return *this;
}

std::uint32_t Query::type_oid(std::size_t k) const {
  static_assert(std::is_same_v<Oid, std::uint32_t>);
  return oid_of(types_[k]);
}

// A string view of an owned string lasts only until the next bind or the Query's end;
// std::monostate from bind_null gives nullopt, which stands for SQL NULL.
std::optional<std::string_view> Query::value(std::size_t k) const {
  const Value& value = values_[k];
  if (const auto* owned = std::get_if<std::string>(&value)) return std::string_view(*owned);
  if (const auto* shared = std::get_if<Bytes>(&value)) {
    // An empty buffer has no storage; libpq takes a null pointer for NULL.
    return shared->empty() ? std::string_view("") : shared->view();
  }
  return std::nullopt;
}

Query& Query::bind_text(std::string_view value) {
  return bind(ParamType::Text, std::string(value));
}

Query& Query::bind_optional_text(const std::optional<std::string>& value) {
  return value ? bind_text(*value) : bind_null(ParamType::Text);
}

// The unsigned cast keeps the two's-complement bytes, so -1 goes out as FF FF FF FF; bind_int8 and
// bind_timestamptz do the same with eight bytes.
Query& Query::bind_int4(std::int32_t value) {
  return bind(ParamType::Int4, big_endian(static_cast<std::uint32_t>(value)));
}

Query& Query::bind_int8(std::int64_t value) {
  return bind(ParamType::Int8, big_endian(static_cast<std::uint64_t>(value)));
}

Query& Query::bind_bytea(const Bytes& value) { return bind(ParamType::Bytea, value); }

// One byte, 1 or 0, which Decode<bool> reads back as true for any nonzero byte.
Query& Query::bind_bool(bool value) { return bind(ParamType::Bool, std::string(1, value ? 1 : 0)); }

Query& Query::bind_timestamptz(Instant value) {
  return bind(ParamType::Timestamptz,
              big_endian(static_cast<std::uint64_t>(micros_since_postgres_epoch(value))));
}

Query& Query::bind_optional_timestamptz(std::optional<Instant> value) {
  return value ? bind_timestamptz(*value) : bind_null(ParamType::Timestamptz);
}

Query& Query::bind_null(ParamType type) {
  return bind(type, std::monostate{});
}

// A guard with no guarding entry of its own is handed this statement's head before being stored,
// and it is taken by value and moved in.
Query& Query::guarded_by(Query guard) {
  if (guard.guarding_.empty()) guard.guarding(statement_head(sql_));
  guards_.push_back(std::move(guard));
  return *this;
}

namespace {

std::string_view sqlstate_of(SkipSignal signal) {
  switch (signal) {
    case SkipSignal::DivisionByZero:
      return "22012";
    case SkipSignal::LogOfZero:
      return "2201E";
    case SkipSignal::RootOfNegative:
      return "2201F";
  }
  return {};
}

}  // namespace

// Returns a pointer into guarding_, or nullptr when no entry's signal maps to this SQLSTATE.
const std::string* Query::skipped_write(std::string_view sqlstate) const {
  for (const TestedWrite& tested : guarding_) {
    if (sqlstate_of(tested.signal) == sqlstate) return &tested.write;
  }
  return nullptr;
}

// The condition is cast to int (true 1, false 0), so the expression evaluates when it holds and
// raises the signal's error when it does not: "1 / 0", "ln(0)" and "sqrt(0 - 1)" all fail, while 1
// gives 1, 0 and 0. A NULL condition yields NULL and raises nothing.
std::string fails_unless(SkipSignal signal, std::string_view written) {
  const std::string flag = "(" + std::string(written) + ")::int";
  switch (signal) {
    case SkipSignal::DivisionByZero:
      return "1 / " + flag;
    case SkipSignal::LogOfZero:
      return "ln(" + flag + ")";
    case SkipSignal::RootOfNegative:
      return "sqrt(" + flag + " - 1)";
  }
  return {};
}

// Keeps the first line, dropping leading spaces, collapsing runs of spaces and trimming trailing
// ones; e.g. "  UPDATE  runs SET\nx = 1" gives "UPDATE runs SET". Only ' ' counts as a space, and
// text without a newline is used whole.
std::string statement_head(std::string_view sql) {
  std::string head;
  for (char c : sql.substr(0, sql.find('\n'))) {
    if (c == ' ' && (head.empty() || head.back() == ' ')) continue;
    head.push_back(c);
  }
  while (!head.empty() && head.back() == ' ') head.pop_back();
  return head;
}

// ---------------------------------------------------------------------------------------------
// Row

namespace {

// A non-owning view of one field of a result, carrying the requested column name for error text;
// the PGresult must outlive it.
struct Cell {
  const PGresult* result;
  int row;
  int column;
  std::string_view name;

  bool is_null() const { return PQgetisnull(result, row, column) != 0; }
  Oid type() const { return PQftype(result, column); }
  std::string_view bytes() const {
    return {PQgetvalue(result, row, column),
            static_cast<std::size_t>(PQgetlength(result, row, column))};
  }
  bool is_binary() const { return PQfformat(result, column) == 1; }
  PgError mismatch(std::string_view expected) const {
    return PgError::column_decode(name, "mismatched types: expected " + std::string(expected) +
                                            ", found the type with OID " + std::to_string(type()));
  }
};

template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static PgResult<std::string> from(const Cell& cell) {
    switch (cell.type()) {
      case kTextOid:
      case kVarcharOid:
      case kBpcharOid:
      case kNameOid:
        return std::string(cell.bytes());  // same bytes in either format
      default:
        return std::unexpected(cell.mismatch("text"));
    }
  }
};

template <class I>
PgResult<I> decode_integer(const Cell& cell, std::string_view expected) {
  if (!cell.is_binary()) return std::unexpected(cell.mismatch(expected));
  std::string_view bytes = cell.bytes();
  const Oid type = cell.type();
  if (type == kInt2Oid && bytes.size() == 2) {
    return static_cast<std::int16_t>(from_big_endian<std::uint16_t>(bytes.data()));
  }
  if (type == kInt4Oid && bytes.size() == 4) {
    return static_cast<std::int32_t>(from_big_endian<std::uint32_t>(bytes.data()));
  }
  if constexpr (sizeof(I) == 8) {
    if (type == kInt8Oid && bytes.size() == 8) {
      return static_cast<std::int64_t>(from_big_endian<std::uint64_t>(bytes.data()));
    }
  }
  return std::unexpected(cell.mismatch(expected));
}

template <>
struct Decode<std::int32_t> {
  static PgResult<std::int32_t> from(const Cell& cell) {
    return decode_integer<std::int32_t>(cell, "int4");
  }
};

template <>
struct Decode<std::int64_t> {
  static PgResult<std::int64_t> from(const Cell& cell) {
    return decode_integer<std::int64_t>(cell, "int8");
  }
};

template <>
struct Decode<bool> {
  static PgResult<bool> from(const Cell& cell) {
    if (cell.type() != kBoolOid || !cell.is_binary() || cell.bytes().size() != 1) {
      return std::unexpected(cell.mismatch("bool"));
    }
    return cell.bytes()[0] != 0;
  }
};

template <>
struct Decode<Bytes> {
  static PgResult<Bytes> from(const Cell& cell) {
    if (cell.type() != kByteaOid || !cell.is_binary()) {
      return std::unexpected(cell.mismatch("bytea"));
    }
    return Bytes::copy_of(cell.bytes());
  }
};

template <>
struct Decode<Instant> {
  static PgResult<Instant> from(const Cell& cell) {
    if (cell.type() != kTimestamptzOid || !cell.is_binary() || cell.bytes().size() != 8) {
      return std::unexpected(cell.mismatch("timestamptz"));
    }
    const auto micros =
        static_cast<std::int64_t>(from_big_endian<std::uint64_t>(cell.bytes().data()));
    // The int64 extremes are PostgreSQL's infinity and -infinity, which no Instant represents.
    if (micros == std::numeric_limits<std::int64_t>::max() ||
        micros == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(PgError::column_decode(cell.name, "infinite timestamp"));
    }
    // Division truncates toward zero, so a negative remainder borrows a second: -1 micros gives
    // secs 0 and rest -1, then secs -1 and rest 999999, that is 999999000 nanos.
    std::int64_t secs = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
      rest += 1'000'000;
      --secs;
    }
    return Instant{secs + kPostgresEpochUnixSeconds, static_cast<std::uint32_t>(rest * 1000)};
  }
};

// NULL becomes an empty optional; any other value decodes as T, with T's errors passed through.
template <class T>
struct Decode<std::optional<T>> {
  static PgResult<std::optional<T>> from(const Cell& cell) {
    if (cell.is_null()) return std::optional<T>();
    auto value = Decode<T>::from(cell);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace

// Columns are scanned by position, and the first whose name equals `column` is decoded; a missing
// column becomes a column_decode error naming it.
template <class T>
PgResult<T> Row::get(std::string_view column) const {
  const PGresult* result = result_.get();
  const int columns = PQnfields(result);
  for (int i = 0; i < columns; ++i) {
    if (column != PQfname(result, i)) continue;  // exact match: PQfnumber folds case
    Cell cell{result, row_, i, column};
    if constexpr (!kIsOptional<T>) {
      if (cell.is_null()) return std::unexpected(PgError::column_decode(column, "unexpected NULL"));
    }
    return Decode<T>::from(cell);
  }
  return std::unexpected(PgError::column_decode(column, "no column of that name in the result"));
}

// The template is defined only here, so these twelve types are the only ones Row::get can be
// called with from other files.
template PgResult<std::string> Row::get(std::string_view) const;
template PgResult<std::int32_t> Row::get(std::string_view) const;
template PgResult<std::int64_t> Row::get(std::string_view) const;
template PgResult<bool> Row::get(std::string_view) const;
template PgResult<Bytes> Row::get(std::string_view) const;
template PgResult<Instant> Row::get(std::string_view) const;
template PgResult<std::optional<std::string>> Row::get(std::string_view) const;
template PgResult<std::optional<std::int32_t>> Row::get(std::string_view) const;
template PgResult<std::optional<std::int64_t>> Row::get(std::string_view) const;
template PgResult<std::optional<bool>> Row::get(std::string_view) const;
template PgResult<std::optional<Bytes>> Row::get(std::string_view) const;
template PgResult<std::optional<Instant>> Row::get(std::string_view) const;

}  // namespace korvel_postgres::backend
