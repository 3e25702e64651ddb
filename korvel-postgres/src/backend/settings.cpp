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

// Best-effort percent-decoding: a malformed escape is kept as it is (the text only serves to
// find the secret in error messages).
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void add_secret(std::vector<std::string>& secrets, std::string_view raw) {
  if (raw.empty()) return;
  secrets.emplace_back(raw);
  std::string decoded = percent_decoded(raw);
  if (decoded != raw && !decoded.empty()) secrets.push_back(std::move(decoded));
}

// Every password that `url` may spell out, whether or not the client can parse it: the user
// information of a URL, a `password` query parameter, a `password=` key of a key/value string.
// Gathered from the raw text because the client's parse errors can echo parts of it.
std::vector<std::string> secrets_of(std::string_view url) {
  std::vector<std::string> secrets;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        add_secret(secrets, userinfo.substr(colon + 1));
      }
    }
    if (auto query = rest.find('?'); query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      while (!params.empty()) {
        std::string_view param = params.substr(0, params.find('&'));
        params.remove_prefix(std::min(params.size(), param.size() + 1));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (percent_decoded(param.substr(0, eq)) == "password") {
          add_secret(secrets, param.substr(eq + 1));
        }
      }
    }
    break;
  }
  // Key/value form: password = value, the value either quoted ('...' with backslash escapes)
  // or running to the next space. Searched loosely; a false match only hides more text.
  for (std::size_t pos = url.find("password"); pos != std::string_view::npos;
       pos = url.find("password", pos + 1)) {
    std::size_t i = pos + 8;
    while (i < url.size() && url[i] == ' ') ++i;
    if (i >= url.size() || url[i] != '=') continue;
    ++i;
    while (i < url.size() && url[i] == ' ') ++i;
    std::string value;
    std::size_t start = i;
    if (i < url.size() && url[i] == '\'') {
      for (++i; i < url.size() && url[i] != '\''; ++i) {
        if (url[i] == '\\' && i + 1 < url.size()) ++i;
        value.push_back(url[i]);
      }
      add_secret(secrets, url.substr(start + 1, i - start - 1));
    } else {
      while (i < url.size() && url[i] != ' ' && url[i] != '&') value.push_back(url[i++]);
    }
    add_secret(secrets, value);
  }
  if (const char* env = std::getenv("PGPASSWORD")) add_secret(secrets, env);
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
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

// The options that `url` names explicitly (the environment is not consulted by this parse).
std::optional<std::map<std::string, std::string>> explicit_options(const std::string& url,
                                                                   std::string* error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options == nullptr) {
    *error = message ? detail::without_trailing_newlines(message) : "out of memory";
    if (message) PQfreemem(message);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) out.emplace(option->keyword, option->val);
  }
  PQconninfoFree(options);
  return out;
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
  const std::string url(url_view);
  auto data = std::make_shared<Data>();
  data->secrets = secrets_of(url);

  std::string parse_error;
  auto options = explicit_options(url, &parse_error);
  if (!options) {
    return std::unexpected(PgError::configuration(scrubbed(parse_error, data->secrets)));
  }

  // Plain connections only: the modes that may fall back to plain text connect in plain text;
  // those that insist on TLS are refused before any connection is tried.
  std::string sslmode = setting(*options, "sslmode", "PGSSLMODE").value_or("prefer");
  if (auto legacy = options->find("requiressl");
      legacy != options->end() && legacy->second == "1" && !options->contains("sslmode")) {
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
  const bool named_host = setting(*options, "host", "PGHOST") ||
                          setting(*options, "hostaddr", "PGHOSTADDR") ||
                          setting(*options, "service", "PGSERVICE");
  if (!named_host) {
    std::string port = setting(*options, "port", "PGPORT").value_or("5432");
    port = port.substr(0, port.find(','));
    pairs.emplace_back("host", default_host(port));
  }
  std::string session = setting(*options, "options", "PGOPTIONS").value_or("");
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
