#include "korvel/postgres/settings.hpp"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/client_text.hpp"

namespace korvel_postgres::backend {

struct ConnectSettings::Data {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<const char*> key_ptrs;    // NULL-terminated views of `keys`
  std::vector<const char*> value_ptrs;  // NULL-terminated views of `values`
  std::vector<std::string> secrets;     // longest first
};

namespace {

constexpr std::string_view kRedacted = "********";
constexpr const char* kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw spellings in `text` of `secret`: every stretch that reads as `secret` once its
// percent-escapes (URL form) and backslash escapes (key=value form) are undone. Either escape is
// undone anywhere; a false match only hides more text.
std::vector<std::string> spellings_of(std::string_view text, std::string_view secret) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < text.size(); ++begin) {
    std::size_t i = begin;
    std::size_t matched = 0;
    while (matched < secret.size() && i < text.size()) {
      char c = text[i];
      std::size_t width = 1;
      if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
          hex_value(text[i + 2]) >= 0) {
        c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        width = 3;
      } else if (c == '\\' && i + 1 < text.size()) {
        c = text[i + 1];
        width = 2;
      }
      if (c != secret[matched]) break;
      ++matched;
      i += width;
    }
    if (matched == secret.size() && i - begin != secret.size()) {
      out.emplace_back(text.substr(begin, i - begin));
    }
  }
  return out;
}

// What the client's parse of a connection string found, or why it found nothing.
struct Parsed {
  std::map<std::string, std::string> options;  // only what the text names; no environment
  std::string error;  // when the parse failed: nothing of the text, safe to show
  bool ok = false;
};

// The client's parse error for `text`, with nothing of `text` in it. The client quotes what it
// could not read ("missing "=" after "<the rest of the text>"", "invalid URI query parameter:
// "<key>""); it could not say where a password was, so every quoted stretch longer than one
// character (the one-character ones are the syntax it expected: "=", "]", ":") is withheld, up to
// the message's last quotation mark, since the text itself may hold some. A message that still
// shares a run of characters with `text` (the client's messages may come translated, with other
// quotation marks) is replaced whole.
std::string withheld(std::string_view message, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < message.size();) {
    const std::size_t open = message.find('"', i);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    out.append(message.substr(i, open - i));
    std::string_view quoted = message.substr(open + 1, close - open - 1);
    std::size_t end = close;
    if (quoted.size() > 1) {
      quoted = kRedacted;
      end = message.rfind('"');  // the text may hold quotes of its own
    }
    out.push_back('"');
    out.append(quoted);
    out.push_back('"');
    i = end + 1;
  }
  constexpr std::size_t kRun = 6;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t marker = rest.find(kRedacted);
    const std::string_view piece = rest.substr(0, marker);  // the client's own words
    for (std::size_t i = 0; i + kRun <= piece.size(); ++i) {
      if (text.find(piece.substr(i, kRun)) != std::string_view::npos) {
        return "the connection string could not be parsed";
      }
    }
    if (marker == std::string_view::npos) break;
    rest.remove_prefix(marker + kRedacted.size());
  }
  return out;
}

Parsed parse(const std::string& text) {
  Parsed parsed;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (options == nullptr) {
    parsed.error = message ? withheld(detail::without_trailing_newlines(message), text)
                           : "out of memory";
    if (message) PQfreemem(message);
    return parsed;
  }
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) parsed.options.emplace(option->keyword, option->val);
  }
  PQconninfoFree(options);
  parsed.ok = true;
  return parsed;
}

// The passwords to hide: the one the client read from `text` (decoded), each spelling of it in
// `text`, and PGPASSWORD's. Longest first, so that a secret inside another is hidden whole.
std::vector<std::string> secrets_of(std::string_view text,
                                    const std::map<std::string, std::string>& options) {
  std::vector<std::string> secrets;
  if (auto it = options.find("password"); it != options.end() && !it->second.empty()) {
    secrets.push_back(it->second);
    for (std::string& spelling : spellings_of(text, it->second)) {
      secrets.push_back(std::move(spelling));
    }
  }
  if (const char* env = std::getenv("PGPASSWORD"); env != nullptr && *env != '\0') {
    secrets.emplace_back(env);
  }
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kRedacted.size())) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
  return text;
}

// The value of `key` from the URL, else from environment variable `env`, else none.
std::optional<std::string> setting(const std::map<std::string, std::string>& options,
                                   const char* key, const char* env) {
  if (auto it = options.find(key); it != options.end() && !it->second.empty()) return it->second;
  if (env != nullptr) {
    if (const char* value = std::getenv(env); value != nullptr && *value != '\0') return value;
  }
  return std::nullopt;
}

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Where to connect when neither the URL nor the environment names a host: the first of the
// usual socket directories that holds the server's socket for `port`, else the local host.
std::string default_host(const std::string& port) {
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    if (is_socket(std::string(dir) + "/.s.PGSQL." + port)) return dir;
  }
  return "localhost";
}

}  // namespace

PgResult<ConnectSettings> ConnectSettings::from_url(std::string_view url_view) {
  // The client reads C strings: whatever follows a NUL would be dropped without a word.
  if (url_view.find('\0') != std::string_view::npos) {
    return std::unexpected(
        PgError::configuration("the connection string contains a NUL character"));
  }
  const std::string url(url_view);
  Parsed parsed = parse(url);
  if (!parsed.ok) return std::unexpected(PgError::configuration(std::move(parsed.error)));
  const std::map<std::string, std::string>& options = parsed.options;
  auto data = std::make_shared<Data>();
  data->secrets = secrets_of(url, options);

  // Plain connections only: the modes that may fall back to plain text connect in plain text;
  // those that insist on TLS are refused before any connection is tried.
  std::string sslmode = setting(options, "sslmode", "PGSSLMODE").value_or("prefer");
  if (auto legacy = options.find("requiressl");
      legacy != options.end() && legacy->second == "1" && !options.contains("sslmode")) {
    sslmode = "require";
  }
  if (sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full") {
    return std::unexpected(PgError::tls("sslmode \"" + scrubbed(sslmode, data->secrets) +
                                        "\" demands TLS, and this client connects without it"));
  }
  if (sslmode != "disable" && sslmode != "allow" && sslmode != "prefer") {
    return std::unexpected(PgError::configuration("invalid sslmode value: \"" +
                                                  scrubbed(sslmode, data->secrets) + "\""));
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("dbname", url);  // expanded by the client; the pairs below override it
  const bool named_host = setting(options, "host", "PGHOST") ||
                          setting(options, "hostaddr", "PGHOSTADDR") ||
                          setting(options, "service", "PGSERVICE");
  if (!named_host) {
    std::string port = setting(options, "port", "PGPORT").value_or("5432");
    port = port.substr(0, port.find(','));
    pairs.emplace_back("host", default_host(port));
  }
  std::string session = setting(options, "options", "PGOPTIONS").value_or("");
  if (!session.empty()) session.push_back(' ');
  session.append(kSessionOptions);
  pairs.emplace_back("options", std::move(session));
  pairs.emplace_back("client_encoding", "UTF8");
  pairs.emplace_back("sslmode", "disable");
  pairs.emplace_back("gssencmode", "disable");

  for (auto& [key, value] : pairs) {
    data->keys.push_back(std::move(key));
    data->values.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < data->keys.size(); ++i) {
    data->key_ptrs.push_back(data->keys[i].c_str());
    data->value_ptrs.push_back(data->values[i].c_str());
  }
  data->key_ptrs.push_back(nullptr);
  data->value_ptrs.push_back(nullptr);
  return ConnectSettings(std::move(data));
}

std::string ConnectSettings::scrub(std::string text) const {
  return scrubbed(std::move(text), data_->secrets);
}

const char* const* ConnectSettings::keywords() const { return data_->key_ptrs.data(); }
const char* const* ConnectSettings::values() const { return data_->value_ptrs.data(); }

}  // namespace korvel_postgres::backend
