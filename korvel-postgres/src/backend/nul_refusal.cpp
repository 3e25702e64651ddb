/*
 * Scans the given ids in order and, at the first one holding a NUL, builds a Serialization refusal
 * that names the id's kind and quotes the id.
 */
#include "backend/nul_refusal.hpp"

#include <string>
#include <utility>

#include "korvel/core/json_text.hpp"

namespace korvel_postgres::backend {

namespace {

// Falls back to "id" only for a value outside the three enumerators.
std::string_view name_of(IdKind kind) {
  switch (kind) {
    case IdKind::Instance:
      return "instance id";
    case IdKind::Signal:
      return "signal name";
    case IdKind::Worker:
      return "worker id";
  }
  return "id";
}

}  // namespace

std::optional<std::unexpected<korvel_persistence::BackendError>> nul_refusal(
    std::initializer_list<NamedId> ids) {
  for (const NamedId& named : ids) {
    // An id with no NUL is skipped, so only the first offending id in list order is reported.
    if (named.id.find('\0') == std::string_view::npos) continue;
    std::string text(name_of(named.kind));
    text.push_back(' ');
    korvel_core::append_json_string(text, named.id);
    text.append(" holds a NUL character, which a PostgreSQL text value cannot hold");
    return std::unexpected(korvel_persistence::BackendError::serialization(std::move(text)));
  }
  return std::nullopt;
}

}  // namespace korvel_postgres::backend
