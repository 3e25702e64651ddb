#pragma once

// The refusal of an id that PostgreSQL cannot hold. No text value of the server holds a NUL
// character: a text parameter holding one is refused by the server ("invalid byte sequence for
// encoding"), in words that name neither the value nor what it is, and would be refused again at
// every try. So every store operation refuses an instance id, a signal name or a worker id that
// holds one itself, before it takes a connection: nothing is sent, and the text says which id it
// is. The kind is Serialization, as for a row too large to store: the store refuses a value it
// was given and can never hold, so a walk that meets the refusal ends its instance (a stored
// instance's own id never holds one; a wait's signal name may), and a caller's request raises it.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "korvel/persistence/backend.hpp"

namespace korvel_postgres::backend {

// What an id names, as the refusal calls it: "instance id", "signal name", "worker id".
enum class IdKind { Instance, Signal, Worker };

struct NamedId {
  IdKind kind;
  std::string_view id;
};

// None when no id of `ids` holds a NUL character; otherwise the refusal of the first that does,
// ready to be returned: Serialization '<what> "<id>" holds a NUL character, which a PostgreSQL
// text value cannot hold', the id written as a JSON string (each NUL as \u0000, so the text holds
// none).
std::optional<std::unexpected<korvel_persistence::BackendError>> nul_refusal(
    std::initializer_list<NamedId> ids);

}  // namespace korvel_postgres::backend
