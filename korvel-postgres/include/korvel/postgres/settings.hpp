#pragma once

// Connection settings: what a connection URL, the standard PostgreSQL environment variables and
// the password file say, completed with the settings every Korvel connection uses.

#include <memory>
#include <string>
#include <string_view>

#include "korvel/postgres/error.hpp"

namespace korvel_postgres::backend {

// An immutable, cheaply copied set of connection settings, safe to share between threads (a
// pool and any short-lived connection opened elsewhere with the same settings).
//
// What it holds, in libpq's terms (the client library parses the URL: `dbname` with
// expand_dbname, so what the URL leaves out comes from PGHOST, PGPORT, PGUSER, PGPASSWORD,
// PGDATABASE, PGAPPNAME, ... and from the password file):
//  - host: the URL's or PGHOST/PGHOSTADDR; without any, the first of /var/run/postgresql,
//    /private/tmp and /tmp that holds the server's Unix socket for the port, else "localhost";
//  - client_encoding UTF8, and options = the URL's or PGOPTIONS' options followed by
//    "-c TimeZone=UTC -c DateStyle=ISO" (ours come last, so they win);
//  - plain connections only: TLS modes disable, allow and prefer (the default) connect without
//    TLS; require, verify-ca and verify-full are refused; GSS encryption is off.
class ConnectSettings {
 public:
  // Reads `url` (a postgres:// or postgresql:// URL, or a key=value connection string) and the
  // environment. Fails with Configuration for a text that holds a NUL or that the client cannot
  // parse, or a value it cannot use, and with Tls for a TLS mode that demands TLS. No error text
  // contains a password, and the error for a text the client cannot parse quotes nothing of it.
  static PgResult<ConnectSettings> from_url(std::string_view url);

  // `text` with every password that these settings know of replaced by "********": the one the
  // client reads from the URL, as it reads it and as the URL spells it (percent-encoded,
  // backslash-escaped), and PGPASSWORD's. Applied to every error text of a connect path.
  std::string scrub(std::string text) const;

  // NULL-terminated keyword and value arrays for PQconnectStartParams (expand_dbname = 1).
  const char* const* keywords() const;
  const char* const* values() const;

  struct Data;  // src/backend/settings.cpp

 private:
  explicit ConnectSettings(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace korvel_postgres::backend

namespace korvel_postgres {
using backend::ConnectSettings;
}  // namespace korvel_postgres
