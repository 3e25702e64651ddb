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
// under that name.
//
// The statements forgotten (by forget(), here or in a sibling) are still prepared in the
// server's session. A recurring invalidation would pile up one set of them per call until the
// session ends, so they are released: start_flight() tells the connection to deallocate every
// statement of the session at the head of its next flight, and released() records that the
// server did.
//
// Connections may share a Generation, as the connections of one pool do: forget() on one of
// them makes every other forget as well, at the start of its next flight. Whatever made the
// server drop or invalidate one connection's statements (a change of a column under a
// statement's result; a proxy that resets sessions) has most likely reached its siblings too, and
// a lookup that found a stale name would fail one more call.
//
// Not thread safe; the shared Generation is.
class StatementNames {
 public:
  // Advances once for each forget() of a connection that shares it.
  using Generation = std::atomic<std::uint64_t>;

  // From now on forgets together with every other connection that shares `generation`.
  void share(std::shared_ptr<Generation> generation);

  // Called before a flight's statements are looked up: catches up with a forget() of a sibling,
  // and answers whether the session holds statements that this object has forgotten. When it
  // does, the flight must deallocate every statement of the session before anything else, and
  // until released() every statement counts as unprepared (so none of this flight's
  // preparations is dropped by the deallocation that precedes it).
  bool start_flight();

  // Records that the server carried out the deallocation that start_flight() asked for.
  void released() { forgotten_in_session_ = false; }

  // The name under which the statement `key` is prepared, or null when it is not (or no longer).
  const std::string* find(const std::string& key) const;

  // A name that no preparation of this object used before.
  std::string fresh_name();

  // Records that the server carried out the preparation of `key` as `name`.
  void remember(const std::string& key, std::string name);

  // Forgets every statement, here and in every connection that shares the generation: each will
  // be prepared again, under a fresh name, the next time it is sent, after the session's
  // statements have been deallocated.
  void forget();

 private:
  // Forgets what was remembered; the session still holds it.
  void drop_remembered();

  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t issued_ = 0;
  std::shared_ptr<Generation> generation_;
  std::uint64_t seen_ = 0;  // the generation that prepared_ belongs to
  // The session may hold statements missing from prepared_ (forgotten, or prepared by a flight
  // that failed with an error that made it forget).
  bool forgotten_in_session_ = false;
};

}  // namespace korvel_postgres::backend
