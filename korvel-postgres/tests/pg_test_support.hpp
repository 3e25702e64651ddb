#pragma once

// Shared helpers of the PostgreSQL tests: the test server's URL, fresh databases, and driving
// coroutines on a runtime that a pool's upkeep task keeps busy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/postgres/connection.hpp"
#include "korvel/postgres/pool.hpp"

namespace korvel_pg_test {

using namespace korvel_postgres;

// Results such as rows and lent connections have no empty state, which a future needs.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `io` until `future` (of work spawned on it) is ready and returns its value; the context
// may hold other work that never ends, such as a pool's upkeep timer.
template <class T>
T run_until_ready(asio::io_context& io, std::future<std::optional<T>>& future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return std::move(*future.get());
}

// Runs `op` on `io` until it has finished and returns its result.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> op) {
  auto future = asio::co_spawn(io, as_optional(std::move(op)), asio::use_future);
  return run_until_ready(io, future);
}

// Lower-case hexadecimal digits of `bytes`.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// `url` with its database name replaced by `database`.
inline std::string with_database(const std::string& url, const std::string& database) {
  const auto query = url.find('?');
  const std::string base = url.substr(0, query);
  const std::string rest = query == std::string::npos ? "" : url.substr(query);
  return base.substr(0, base.rfind('/') + 1) + database + rest;
}

// Skips the current test for `reason`, or fails it when CI is set: CI runs everything or fails.
#define KORVEL_SKIP_UNLESS_CI(reason)                                         \
  do {                                                                        \
    const char* ci = std::getenv("CI");                                       \
    if (ci != nullptr && *ci != '\0') FAIL() << (reason) << ", and CI is set"; \
    GTEST_SKIP() << (reason);                                                 \
  } while (false)

// A fixture for tests that need the test server: skipped without KORVEL_TEST_DATABASE_URL
// (failed when CI is set). Databases made with fresh_database() are dropped afterwards.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KORVEL_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      KORVEL_SKIP_UNLESS_CI("KORVEL_TEST_DATABASE_URL is not set");
    }
    server_url_ = url;
  }

  void TearDown() override {
    for (const std::string& name : databases_)
      admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }

  // A new, empty database; its URL.
  std::string fresh_database() {
    static std::atomic<int> counter{0};
    std::string name =
        "korvel_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    admin("CREATE DATABASE " + name);
    databases_.push_back(name);
    return with_database(server_url_, name);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return drive(io_, std::move(op));
  }

  // A connection of its own to `url`, on this fixture's runtime.
  std::unique_ptr<Connection> connect(const std::string& url) {
    auto settings = ConnectSettings::from_url(url);
    EXPECT_TRUE(settings) << settings.error().message();
    auto conn = run(Connection::open(*settings));
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  // Runs `sql` (several statements allowed) on a connection of its own to `url`.
  void sql(const std::string& url, const std::string& text) {
    auto conn = connect(url);
    ASSERT_TRUE(conn);
    auto done = run(conn->simple_query(text));
    ASSERT_TRUE(done) << done.error().message();
  }

  std::string server_url_;
  asio::io_context io_;

 private:
  void admin(const std::string& text) {
    asio::io_context io;
    auto settings = ConnectSettings::from_url(server_url_);
    ASSERT_TRUE(settings);
    auto conn = drive(io, Connection::open(*settings));
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = drive(io, (*conn)->simple_query(text));
    ASSERT_TRUE(done) << done.error().message();
  }

  std::vector<std::string> databases_;
};

}  // namespace korvel_pg_test
