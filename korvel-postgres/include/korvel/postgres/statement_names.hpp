#pragma once

// The names of the statements that one connection has prepared on the server.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace korvel_postgres::backend {

// Which statements one connection has prepared, each under the name it was prepared as, keyed
// by its text and parameter types.
//
// No name is handed out twice: every preparation gets one that this object never gave before
// (korvel_1, korvel_2, ...). So a statement prepared anew, after forget() or after a flight that
// failed before its preparation ran, can never meet a statement that the server still holds
// under that name, and nothing needs to know which of the earlier names the server still holds.
// Those stay in the session, unused, until it ends.
//
// Connections may share a Generation, as the connections of one pool do: forget() on one of
// them makes every other forget as well, at its next lookup. Whatever made the server drop or
// invalidate one connection's statements (a change of a column under a statement's result; a
// proxy that resets sessions) has most likely reached its siblings too, and a lookup that found
// a stale name would fail one more call.
//
// Not thread safe; the shared Generation is.
class StatementNames {
 public:
  // Advances once for each forget() of a connection that shares it.
  using Generation = std::atomic<std::uint64_t>;

  // From now on forgets together with every other connection that shares `generation`.
  void share(std::shared_ptr<Generation> generation);

  // The name under which the statement `key` is prepared, or null when it is not (or no longer).
  const std::string* find(const std::string& key);

  // A name that no preparation of this object used before.
  std::string fresh_name();

  // Records that the server carried out the preparation of `key` as `name`.
  void remember(const std::string& key, std::string name);

  // Forgets every statement, here and in every connection that shares the generation: each will
  // be prepared again, under a fresh name, the next time it is sent.
  void forget();

 private:
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t issued_ = 0;
  std::shared_ptr<Generation> generation_;
  std::uint64_t seen_ = 0;  // the generation that prepared_ belongs to
};

}  // namespace korvel_postgres::backend
