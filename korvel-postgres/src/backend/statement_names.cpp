/*
 * Tracks the statements a connection has prepared, keyed by statement key, and issues fresh names
 * korvel_1, korvel_2 and so on. An optional shared generation counter lets one instance's forget
 * make its siblings drop their remembered names at their next start_flight.
 */
#include "korvel/postgres/statement_names.hpp"

#include <utility>

namespace korvel_postgres::backend {

void StatementNames::share(std::shared_ptr<Generation> generation) {
  generation_ = std::move(generation);
  seen_ = generation_->load(std::memory_order_relaxed);
}

bool StatementNames::start_flight() {
  if (generation_) {
    const std::uint64_t now = generation_->load(std::memory_order_relaxed);
    if (now != seen_) {
      drop_remembered();  // a sibling forgot since
      seen_ = now;
    }
  }
  // Once anything was forgotten in this session, no remembered name is trusted again. Every later
  // flight starts with an empty map and reports true.
  if (forgotten_in_session_) prepared_.clear();
  return forgotten_in_session_;
}

const std::string* StatementNames::find(const std::string& key) const {
  auto known = prepared_.find(key);
  return known == prepared_.end() ? nullptr : &known->second;
}

std::string StatementNames::fresh_name() { return "korvel_" + std::to_string(++issued_); }

void StatementNames::remember(const std::string& key, std::string name) {
  prepared_.insert_or_assign(key, std::move(name));
}

void StatementNames::forget() {
  drop_remembered();
  // Even with nothing remembered: the flight that failed may have prepared statements.
  forgotten_in_session_ = true;
  // fetch_add returns the old value, so adding 1 gives the new generation. Recording it keeps this
  // instance from reacting to its own forget.
  if (generation_) seen_ = generation_->fetch_add(1, std::memory_order_relaxed) + 1;
}

void StatementNames::drop_remembered() {
  if (!prepared_.empty()) forgotten_in_session_ = true;
  prepared_.clear();
}

}  // namespace korvel_postgres::backend
