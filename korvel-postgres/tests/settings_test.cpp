// Parts of connecting that need no server: the version check, the migration texts, the
// connection settings and the scrubbing of passwords from error texts.

#include "korvel/postgres/settings.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/migrations.hpp"
#include "backend/startup.hpp"
#include "korvel/postgres/error.hpp"
#include "pg_test_support.hpp"

namespace {

using korvel_postgres::ConnectSettings;
using korvel_postgres::PgError;
namespace detail = korvel_postgres::backend::detail;
using korvel_pg_test::hex;

// The value libpq will be given for `key` (the last occurrence wins), or "" when absent.
std::string setting(const ConnectSettings& settings, std::string_view key) {
  std::string found;
  for (auto k = settings.keywords(), v = settings.values(); *k != nullptr; ++k, ++v) {
    if (key == *k) found = *v;
  }
  return found;
}

TEST(ServerVersion, ParsesAndChecksTheMinimum) {
  struct Case {
    std::string text;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"130000", ""},
      {"+130000", ""},
      {"150018", ""},
      {"4294967295", ""},  // the largest value that fits
      {"129999", "PostgreSQL 12 is not supported (minimum: 13)"},
      {"90624", "PostgreSQL 9 is not supported (minimum: 13)"},
      {"", "failed to parse server_version_num '': cannot parse integer from empty string"},
      {"4294967296",
       "failed to parse server_version_num '4294967296': number too large to fit in target type"},
      {"13.0", "failed to parse server_version_num '13.0': invalid digit found in string"},
      {"+", "failed to parse server_version_num '+': invalid digit found in string"},
      {"-130000", "failed to parse server_version_num '-130000': invalid digit found in string"},
      {" 130000", "failed to parse server_version_num ' 130000': invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = detail::check_server_version(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "Backend error: " + c.error);
    }
  }
}

// The texts are fixed byte for byte: databases record their SHA-384 and refuse any other text.
TEST(MigrationTexts, AreTheRecordedBytes) {
  struct Expected {
    std::int64_t version;
    std::string_view description;
    std::size_t size;
    std::string_view sha384;
  };
  const Expected expected[] = {
      {1, "initial", 2742,
       "786af20328ac3f3246317c38c97634362adad859bf6a720da82228d4c11e138750c163f65042063bd7254dc8c45"
       "95cc4"},
      {2, "observability", 433,
       "4ad773551147295530cd23e47864ad03ddb54c250d914ad2a0077c436ec266f3c6d5afb5da1380e50e7ce42c7c5"
       "f7686"},
      {3, "workflow events", 467,
       "c325496a5f3eeccabde6ff238c7442fa2191c33bfdf5c2545ef738969090fd15299f44c4154cf58afd794ed1634"
       "0a8b5"},
      {4, "walk claims", 169,
       "f436e3bbd609b0ee72673345c4f333a6a5999b93f98da063210291bb5bf0fa2ec64e36d06a93e71c178cc3402b1"
       "f3eb3"},
      {5, "ready instances", 979,
       "5894529308abd3cd221f1711a1c2f9bb8a7a0e3ba94cb448e08b832febd2fc40817f03eaee8040b8c24ae0ffbc0"
       "05e7d"},
      {6, "active tasks", 384,
       "3040e55e3a47cb9716e839f2de6c6d54f135421507461518030e39d88756f4bfcb2aac138c06d0169fbca8da039"
       "aada5"},
  };
  auto list = detail::migrations();
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    EXPECT_EQ(list[i].version, expected[i].version);
    EXPECT_EQ(list[i].description, expected[i].description);
    EXPECT_EQ(list[i].sql.size(), expected[i].size);
    EXPECT_EQ(hex(detail::checksum(list[i].sql)), expected[i].sha384);
    EXPECT_TRUE(list[i].sql.starts_with("-- "));
    EXPECT_TRUE(list[i].sql.ends_with(";\n"));
  }
}

TEST(ConnectSettings, PlainConnectionsOnly) {
  struct Case {
    std::string url;
    std::string error;  // "" when accepted
  };
  const std::string tls = "error occurred while attempting to establish a TLS connection: ";
  const std::vector<Case> cases = {
      {"postgresql://u@db.example/app", ""},
      {"postgresql://u@db.example/app?sslmode=disable", ""},
      {"postgresql://u@db.example/app?sslmode=allow", ""},
      {"postgresql://u@db.example/app?sslmode=prefer", ""},
      {"host=db.example sslmode=prefer", ""},
      {"postgresql://u@db.example/app?sslmode=require",
       tls + "sslmode \"require\" demands TLS, and this client connects without it"},
      {"postgresql://u@db.example/app?sslmode=verify-ca",
       tls + "sslmode \"verify-ca\" demands TLS, and this client connects without it"},
      {"host=db.example sslmode=verify-full",
       tls + "sslmode \"verify-full\" demands TLS, and this client connects without it"},
      {"postgresql://u@db.example/app?sslmode=sometimes",
       "error with configuration: invalid sslmode value: \"sometimes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = ConnectSettings::from_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << settings.error().message();
      EXPECT_EQ(setting(*settings, "sslmode"), "disable");
      EXPECT_EQ(setting(*settings, "gssencmode"), "disable");
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().message(), c.error);
    }
  }

  // The environment's mode counts when the URL names none.
  ::setenv("PGSSLMODE", "require", 1);
  auto from_env = ConnectSettings::from_url("postgresql://u@db.example/app");
  ::unsetenv("PGSSLMODE");
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().kind(), PgError::Kind::Tls);
}

TEST(ConnectSettings, SessionOptionsComeAfterTheCallersOwn) {
  auto plain = ConnectSettings::from_url("postgresql://u@db.example/app");
  ASSERT_TRUE(plain);
  EXPECT_EQ(setting(*plain, "options"), "-c TimeZone=UTC -c DateStyle=ISO");
  EXPECT_EQ(setting(*plain, "client_encoding"), "UTF8");

  ::setenv("PGOPTIONS", "-c statement_timeout=5s", 1);
  auto from_env = ConnectSettings::from_url("postgresql://u@db.example/app");
  ::unsetenv("PGOPTIONS");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(setting(*from_env, "options"),
            "-c statement_timeout=5s -c TimeZone=UTC -c DateStyle=ISO");
}

// Without a host, a local server's socket directory is used when its socket is there; libpq
// itself only looks in the directory it was built with.
TEST(ConnectSettings, ProbesSocketDirectoriesWithoutAHost) {
  ::unsetenv("PGHOST");
  ::unsetenv("PGHOSTADDR");
  const std::string port = std::to_string(40000 + ::getpid() % 20000);
  const std::string url = "postgresql:///app?port=" + port;

  auto before = ConnectSettings::from_url(url);
  ASSERT_TRUE(before);
  EXPECT_EQ(setting(*before, "host"), "localhost");

  const std::string path = "/tmp/.s.PGSQL." + port;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto after = ConnectSettings::from_url(url);
  ::close(fd);
  ::unlink(path.c_str());
  ASSERT_TRUE(after);
  EXPECT_EQ(setting(*after, "host"), "/tmp");

  auto named = ConnectSettings::from_url("postgresql://db.example/app");
  ASSERT_TRUE(named);
  EXPECT_EQ(setting(*named, "host"), "");  // left to the URL
}

// The password comes from the client's own parse, whatever the form of the text; a text the
// client cannot parse is never quoted (its parse errors would echo it, password and all).
TEST(ConnectSettings, NoFormOfThePasswordSurvives) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;  // every form that must not show
    bool accepted;
  };
  const std::vector<Case> cases = {
      {" postgresql://alice:s3cr3t-pw@db.example/app", {"s3cr3t-pw"}, false},
      {"\tpostgresql://alice:s3cr3t-pw@db.example/app", {"s3cr3t-pw"}, false},
      {"POSTGRESQL://alice:s3cr3t-pw@db.example/app", {"s3cr3t-pw"}, false},
      {"postgresql:/alice:s3cr3t-pw@db.example/app", {"s3cr3t-pw"}, false},
      {"host=db.example password=my secret", {"my secret", "secret"}, false},
      {"host=db.example password=opensesame 'unterminated", {"opensesame"}, false},
      {"postgresql://user:pa%zzword@localhost/app", {"pa%zzword"}, false},
      {"postgresql://user:s3cr%65t@local%zzhost/app", {"s3cr%65t", "s3cret"}, false},
      {"postgresql://user@localhost/app?password=hunter%32&x=%zz", {"hunter%32", "hunter2"}, false},
      {"postgresql://user:p%41ss%zz@localhost/app", {"p%41ss%zz", "pAss"}, false},
      {"postgresql://user:pw@localhost/app?s3cr3t", {"s3cr3t"}, false},
      {"postgresql://user:s3cr3t@localhost/app?&=x", {"s3cr3t"}, false},
      {" postgresql://alice:pw\"s3cr3t\"@db.example/app", {"s3cr3t"}, false},
      {R"(host=db.example password=my\ secret)", {R"(my\ secret)", "my secret"}, true},
      {"host=db.example password\t=\ttabbed-pw", {"tabbed-pw"}, true},
      {"host=db.example password=p&ss", {"p&ss"}, true},
      {R"(host=db.example password='a \'quoted\' pw')", {R"(a \'quoted\' pw)", "a 'quoted' pw"},
       true},
      {"postgresql://alice:s3cr%33t%2Fpw@db.example/app", {"s3cr%33t%2Fpw", "s3cr3t/pw"}, true},
      {"postgres://db.example/app?password=hunter%32", {"hunter%32", "hunter2"}, true},
      {"postgresql://alice:hunter2@db.example/app?sslmode=hunter2", {"hunter2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = ConnectSettings::from_url(c.text);
    std::string shown;
    if (c.accepted) {
      ASSERT_TRUE(settings) << settings.error().message();
      // What a failed connect might report: each form, and the text itself.
      std::string report = c.text;
      for (const std::string& secret : c.secrets) report += " [" + secret + "]";
      shown = settings->scrub(report);
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().kind(), PgError::Kind::Configuration);
      shown = settings.error().message();
    }
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }

  // The parse error names what is wrong, without the text (quotation marks in it included).
  for (const char* text : {" postgresql://alice:s3cr3t-pw@db.example/app",
                           " postgresql://alice:p\"w\"d@db.example/app"}) {
    auto unread = ConnectSettings::from_url(text);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message(),
              "error with configuration: missing \"=\" after \"********\" in connection info "
              "string");
  }
  auto bad_parameter = ConnectSettings::from_url("postgresql://db.example/app?pw");
  ASSERT_FALSE(bad_parameter);
  EXPECT_EQ(bad_parameter.error().message(),
            "error with configuration: missing key/value separator \"=\" in URI query parameter: "
            "\"********\"");
  // A message that would still repeat a stretch of the text is replaced whole.
  auto echoed = ConnectSettings::from_url("host=h connection info string");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message(),
            "error with configuration: the connection string could not be parsed");

  // A text that parses keeps its errors, with the password hidden where a value repeats it.
  auto sslmode = ConnectSettings::from_url("postgresql://u:sometimes@db.example/app?sslmode=x");
  ASSERT_FALSE(sslmode);
  EXPECT_EQ(sslmode.error().message(), "error with configuration: invalid sslmode value: \"x\"");
}

// The client reads C strings: a NUL anywhere would cut the text short, dropping what follows it
// (here the TLS mode the caller asked for).
TEST(ConnectSettings, RefusesANulAnywhere) {
  const std::string url = "postgresql://u:pw@db.example/app?sslmode=require";
  for (std::size_t at : {std::size_t{0}, url.find("app") + 3, url.size()}) {
    std::string text = url;
    text.insert(at, 1, '\0');
    auto settings = ConnectSettings::from_url(text);
    ASSERT_FALSE(settings) << at;
    EXPECT_EQ(settings.error().message(),
              "error with configuration: the connection string contains a NUL character");
  }
}

TEST(PgError, MapsToTheStorageError) {
  auto missing = korvel_postgres::to_backend_error(PgError::row_not_found());
  EXPECT_EQ(missing.message(),
            "Snapshot not found: no rows returned by a query that expected to return at least one "
            "row");
  auto database = korvel_postgres::to_backend_error(PgError::database("23505", "duplicate key"));
  EXPECT_EQ(database.message(), "Backend error: error returned from database: duplicate key");
  auto timed_out = korvel_postgres::to_backend_error(PgError::pool_timed_out());
  EXPECT_EQ(timed_out.message(),
            "Backend error: pool timed out while waiting for an open connection");
}

}  // namespace
