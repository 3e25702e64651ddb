#include "korvel/postgres/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "backend/client_text.hpp"
#include "backend/socket_wait.hpp"

namespace korvel_postgres::backend {

using detail::without_trailing_newlines;

namespace {

bool is_sqlstate(std::string_view text) {
  return text.size() == 5 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// libpq's text of a failure, read. Connecting, libpq reports each server it tried on a line of its
// own ('connection to server at "<host>", port <port> failed: Connection refused'); a line may be
// followed by indented hints; a server's error follows its severity, and the verbose texts asked
// for while connecting put the SQLSTATE after that ("FATAL:  53300: too many connections ...")
// and add a LOCATION field on a line of its own.
struct FailureText {
  // What went wrong, one line per server tried, as libpq's default verbosity words it (no
  // SQLSTATE, no LOCATION), without the hints; the lines joined by "; ".
  std::string account;
  // The first error that a server answered with, when there is one.
  std::string sqlstate;
  std::string server_message;
};

FailureText read_failure_text(std::string_view raw) {
  FailureText out;
  for (std::string_view rest = raw; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string line = without_trailing_newlines(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '\t' || line.front() == ' ' ||
        line.starts_with("LOCATION:  ")) {
      continue;
    }
    for (std::size_t pos = line.find(":  "); pos != std::string::npos;
         pos = line.find(":  ", pos + 1)) {
      const std::string_view after = std::string_view(line).substr(pos + 3);
      if (after.size() > 7 && is_sqlstate(after.substr(0, 5)) && after.substr(5, 2) == ": ") {
        if (out.sqlstate.empty()) {
          out.sqlstate = after.substr(0, 5);
          out.server_message = after.substr(7);
        }
        line.erase(pos + 3, 7);
        break;
      }
    }
    if (!out.account.empty()) out.account.append("; ");
    out.account.append(line);
  }
  if (out.account.empty()) out.account = without_trailing_newlines(raw);
  return out;
}

// A connect attempt that failed: the error its caller gets, and what it met in words that name
// the server where the client knows it (libpq's own, where it gave some), which a caller that
// gives up after it shows.
struct ConnectFailure {
  PgError error;
  std::string account;
};

// A failure of the attempt from libpq's connection error text: a server's error is Database with
// the server's code and primary message; a failure before any attempt (`before_attempt`: libpq
// refused the settings themselves, e.g. a port that is no number) is Configuration; anything else
// is the client's own failure to get there. Both texts are scrubbed of passwords.
ConnectFailure connect_error(const ConnectSettings& settings, std::string_view raw,
                             bool before_attempt) {
  FailureText text = read_failure_text(settings.scrub(std::string(raw)));
  if (!text.sqlstate.empty()) {
    return {PgError::database(std::move(text.sqlstate), text.server_message),
            std::move(text.account)};
  }
  if (before_attempt && !text.account.starts_with("connection to server") &&
      text.account.find("could not translate host name") == std::string::npos) {
    return {PgError::configuration(text.account), std::move(text.account)};
  }
  return {PgError::io(text.account), std::move(text.account)};
}

// `what` as libpq words a failure of the server that `conn` is connected to, or is trying:
// 'connection to server at "<host>" (<address>), port <port> failed: <what>', or 'connection to
// server on socket "<path>" failed: <what>'.
std::string failed_at(const PGconn* conn, std::string_view what) {
  auto text_of = [](const char* value) { return std::string_view(value ? value : ""); };
  const std::string_view host = text_of(PQhost(conn));
  const std::string_view port = text_of(PQport(conn));
  const std::string_view address = text_of(PQhostaddr(conn));
  std::string text = "connection to server ";
  if (host.starts_with('/') || host.starts_with('@')) {  // a Unix socket's directory
    text.append("on socket \"").append(host).append("/.s.PGSQL.").append(port).append("\"");
  } else {
    text.append("at \"").append(host).append("\"");
    if (!address.empty() && address != host) text.append(" (").append(address).append(")");
    text.append(", port ").append(port);
  }
  return text.append(" failed: ").append(what);
}

// A refused attempt means nothing listens there (yet): worth trying again. A Unix socket that
// does not exist is the same situation for a local server.
bool is_refused(const PgError& error) {
  if (error.kind() == PgError::Kind::Database) {
    return error.sqlstate() == "53300" || error.sqlstate() == "57P03";
  }
  return error.kind() == PgError::Kind::Io &&
         (error.message().find("Connection refused") != std::string::npos ||
          error.message().find("No such file or directory") != std::string::npos);
}

// The error of a failed result: the server's primary message and code, or, for failures that
// libpq reports as results itself (a lost connection), its text.
PgError result_error(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) return PgError::database(state, primary);
  return PgError::io(without_trailing_newlines(PQresultErrorMessage(result)));
}

// The failure that a result reports, if it reports one.
std::optional<PgError> failure_of(const PGresult* result) {
  switch (PQresultStatus(result)) {
    case PGRES_BAD_RESPONSE:
      return PgError::protocol(PQresultErrorMessage(result));
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
      return result_error(result);
    default:
      return std::nullopt;
  }
}

bool is_copy(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

std::shared_ptr<const pg_result> owned(PGresult* result) {
  return std::shared_ptr<const pg_result>(
      result, [](const pg_result* r) { PQclear(const_cast<PGresult*>(r)); });
}

void ignore_notice(void*, const PGresult*) {}

// The longest pause between two connect attempts. The pause doubles from 10 ms; without a
// ceiling, its attempts would grow so rare that they fall inside the next short outage and miss
// the server while it is up.
constexpr std::chrono::steady_clock::duration kMaxReconnectPause = std::chrono::seconds(1);

struct ConnFinisher {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using OwnedConn = std::unique_ptr<PGconn, ConnFinisher>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(pg_conn* conn) : conn_(conn), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() { PQfinish(conn_); }

namespace {

// One connect attempt with `settings`, each socket wait bounded by `deadline` when one is given:
// the libpq connection, ready for non-blocking use.
asio::awaitable<std::expected<OwnedConn, ConnectFailure>> connect_once(
    ConnectSettings settings, std::optional<Deadline> deadline) {
  OwnedConn conn(PQconnectStartParams(settings.keywords(), settings.values(), 1));
  if (!conn) {
    co_return std::unexpected(ConnectFailure{PgError::io("out of memory"), "out of memory"});
  }
  // Notices (warnings, the server's chatter) are dropped: the system writes nothing to stderr.
  PQsetNoticeReceiver(conn.get(), ignore_notice, nullptr);
  // Verbose texts carry the SQLSTATE of a server's login error, which decides on a retry.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // A failure that libpq has no words for, named after the server it met it at.
  auto failed = [&](std::string_view what) {
    std::string account = settings.scrub(failed_at(conn.get(), what));
    return std::unexpected(ConnectFailure{PgError::io(account), std::move(account)});
  };

  const bool failed_at_start = PQstatus(conn.get()) == CONNECTION_BAD;
  PostgresPollingStatusType poll = failed_at_start ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    if (poll == PGRES_POLLING_OK) break;
    if (poll == PGRES_POLLING_FAILED) {
      co_return std::unexpected(
          connect_error(settings, PQerrorMessage(conn.get()), failed_at_start));
    }
    // The socket may change from one poll to the next (another address, another host).
    const int fd = PQsocket(conn.get());
    if (fd < 0) {
      co_return std::unexpected(connect_error(settings, PQerrorMessage(conn.get()), false));
    }
    auto ready = co_await detail::wait_socket(fd, poll == PGRES_POLLING_READING,
                                              poll == PGRES_POLLING_WRITING, deadline);
    if (!ready) co_return failed(ready.error().message());
    if (*ready == detail::SocketEvent::TimedOut) co_return failed("timed out while connecting");
    poll = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return std::unexpected(connect_error(settings, PQerrorMessage(conn.get()), false));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  co_return conn;
}

}  // namespace

asio::awaitable<PgResult<std::unique_ptr<Connection>>> Connection::open(
    ConnectSettings settings, std::optional<Deadline> deadline) {
  auto conn = co_await connect_once(std::move(settings), deadline);
  if (!conn) co_return std::unexpected(std::move(conn.error().error));
  co_return std::unique_ptr<Connection>(new Connection(conn->release()));
}

asio::awaitable<PgResult<std::unique_ptr<Connection>>> Connection::open_retrying(
    ConnectSettings settings, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto pause = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
  for (;;) {
    auto conn = co_await connect_once(settings, deadline);
    if (conn) co_return std::unique_ptr<Connection>(new Connection(conn->release()));
    ConnectFailure& failure = conn.error();
    auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      if (!is_refused(failure.error)) co_return std::unexpected(std::move(failure.error));
      asio::steady_timer timer(ex, std::min(deadline, now + pause));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(PgError::io(ec.message()));
      pause = std::min(pause * 2, kMaxReconnectPause);
      now = std::chrono::steady_clock::now();
    }
    // Giving up names what this last attempt met, whatever an earlier one met: the only word
    // the caller gets on why the server could not be had (a refusal's reason, a role's connection
    // limit say, is otherwise only in the server's log).
    if (now >= deadline) co_return std::unexpected(PgError::pool_timed_out(failure.account));
  }
}

PgResult<void> Connection::usable() const {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    return std::unexpected(PgError::io("the connection to the server was lost"));
  }
  return {};
}

PgError Connection::broken_by_client() {
  broken_ = true;
  return PgError::io(without_trailing_newlines(PQerrorMessage(conn_)));
}

asio::awaitable<PgResult<void>> Connection::wait_ready(bool write,
                                                      std::optional<Deadline> deadline) {
  auto ready = co_await detail::wait_socket(PQsocket(conn_), true, write, deadline);
  std::optional<PgError> failed;
  if (!ready) {
    failed = PgError::io(ready.error().message());
  } else if (*ready == detail::SocketEvent::TimedOut) {
    failed = PgError::io("timed out waiting for the server");
  } else if ((!write || *ready == detail::SocketEvent::Readable) && PQconsumeInput(conn_) == 0) {
    failed = PgError::io(without_trailing_newlines(PQerrorMessage(conn_)));
  }
  if (!failed) co_return PgResult<void>();
  broken_ = true;
  co_return std::unexpected(std::move(*failed));
}

asio::awaitable<PgResult<void>> Connection::send_all(std::optional<Deadline> deadline) {
  // Waits for writability, and reads meanwhile so that a server that is itself blocked on
  // sending to us can go on.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) co_return PgResult<void>();
    if (flushed < 0) co_return std::unexpected(broken_by_client());
    if (auto ready = co_await wait_ready(true, deadline); !ready) co_return ready;
  }
}

asio::awaitable<PgResult<void>> Connection::await_result(std::optional<Deadline> deadline) {
  while (PQisBusy(conn_) != 0) {
    if (auto ready = co_await wait_ready(false, deadline); !ready) co_return ready;
  }
  co_return PgResult<void>();
}

asio::awaitable<PgResult<std::optional<std::shared_ptr<const pg_result>>>> Connection::next_result(
    std::optional<Deadline> deadline, std::optional<PgError>& first_error) {
  using Next = std::optional<std::shared_ptr<const pg_result>>;
  if (auto ready = co_await await_result(deadline); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  PGresult* raw = PQgetResult(conn_);
  if (raw == nullptr) co_return Next();
  auto result = owned(raw);
  if (auto error = failure_of(raw)) {
    if (!first_error) first_error = std::move(*error);
    co_return Next(nullptr);
  }
  if (is_copy(raw)) {
    broken_ = true;
    co_return std::unexpected(PgError::protocol("COPY is not supported on this connection"));
  }
  if (PQresultStatus(raw) == PGRES_PIPELINE_ABORTED) co_return Next(nullptr);
  co_return Next(std::move(result));
}

asio::awaitable<PgResult<std::vector<std::shared_ptr<const pg_result>>>> Connection::finish_request(
    bool stop_at_first_error, std::optional<Deadline> deadline) {
  // Anything that interrupts an exchange leaves the protocol state unknown: the connection is
  // marked broken (by send_all and await_result) and must not be reused.
  if (auto sent = co_await send_all(deadline); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  std::vector<std::shared_ptr<const pg_result>> results;
  std::optional<PgError> first_error;
  for (;;) {
    auto next = co_await next_result(deadline, first_error);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    if (**next && (!first_error || !stop_at_first_error)) results.push_back(std::move(**next));
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return results;
}

namespace {

// The parameters' size from which a statement is sent on before the next one is queued.
constexpr std::size_t kFlushAbove = 1 << 20;
// The size of one message (a statement's parameters, a row of a result) from which the
// connection's buffers count as large (holds_large_buffers): libpq grows them to hold a whole
// message.
constexpr std::size_t kLargeMessage = 64 << 20;

// The bytes of the values of the largest row of `result`.
std::size_t largest_row_bytes(const PGresult* result) {
  std::size_t largest = 0;
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  for (int row = 0; row < rows; ++row) {
    std::size_t bytes = 0;
    for (int column = 0; column < columns; ++column) {
      bytes += static_cast<std::size_t>(PQgetlength(result, row, column));
    }
    largest = std::max(largest, bytes);
  }
  return largest;
}

bool is_transaction_control(std::string_view sql) {
  return sql == "BEGIN" || sql == "COMMIT" || sql == "ROLLBACK";
}

// A failure after which the connection's prepared statements cannot be trusted: a statement
// missing from the session (26000: deallocated, say by a proxy that resets sessions), or one
// whose plan the server invalidated because what it returns has changed (0A000 "cached plan
// must not change result type", after a column's type changed). Either holds for every
// statement prepared before it, not only the one that failed. 0A000 is not told apart by its
// text, which the server may translate; for any other refusal of a feature, forgetting costs
// no more than preparing the statements again.
bool loses_statements(const PgError& error) {
  return error.kind() == PgError::Kind::Database &&
         (error.sqlstate() == "26000" || error.sqlstate() == "0A000");
}

// The number of rows that a command inserted, changed, deleted or returned.
std::uint64_t affected_rows(const PGresult* result) {
  const char* affected = PQcmdTuples(const_cast<PGresult*>(result));
  std::uint64_t count = 0;
  for (const char* p = affected; *p >= '0' && *p <= '9'; ++p) count = count * 10 + (*p - '0');
  return count;
}

// A statement's parameters in the arrays libpq takes; points into the Query, which must outlive
// it.
struct Parameters {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  int count() const { return static_cast<int>(types.size()); }
  // Emptied for a statement of `n` parameters, keeping what was allocated.
  void clear(std::size_t n) {
    types.clear();
    values.clear();
    lengths.clear();
    formats.clear();
    types.reserve(n);
    values.reserve(n);
    lengths.reserve(n);
    formats.reserve(n);
  }
};

}  // namespace

// One request of a flight as sent: a statement's preparation, its execution, or the release of
// the session's statements.
struct Connection::Sent {
  std::string key;       // set for a preparation: the statement's text with its parameter types
  std::string name;      // the name the statement is prepared as
  bool release = false;  // the deallocation of every statement of the session
  const Query* statement = nullptr;  // set for an execution: the statement it runs
  bool guard = false;  // a guard's execution (Query::guarded_by): its result is no statement's
};

// A flight while it is being sent: its requests so far, the preparations it makes (by key), and
// the buffers each statement reuses.
struct Connection::Outgoing {
  std::vector<Sent> sent;
  std::unordered_map<std::string, std::string> preparing;
  Parameters params;
  std::string key;
};

asio::awaitable<Connection::Flight> Connection::run_flight(
    std::span<const Query* const> statements) {
  auto sent = co_await send_flight(statements);
  if (!sent) {
    Flight unsent;
    unsent.error = std::move(sent.error());
    co_return unsent;
  }
  co_return co_await read_flight(*sent);
}

asio::awaitable<PgResult<std::vector<Connection::Sent>>> Connection::send_flight(
    std::span<const Query* const> statements) {
  if (auto ok = usable(); !ok) co_return std::unexpected(std::move(ok.error()));
  if (PQenterPipelineMode(conn_) == 0) co_return std::unexpected(broken_by_client());
  Outgoing out;
  out.sent.reserve(statements.size() + 1);
  // Inside a transaction that has failed, the server would refuse the release, which would then
  // be the flight's failure (a COMMIT there must end the transaction): it waits for a later
  // flight.
  if (PQtransactionStatus(conn_) != PQTRANS_INERROR && statements_.start_flight()) {
    // Statements forgotten since the last flight are still prepared in the session: without
    // this, every invalidation would leave one more set of them there until the session ends.
    // It travels ahead of this flight's own statements, in the same round trip, and is not
    // undone if the flight fails (prepared statements are outside transactions).
    if (PQsendQueryParams(conn_, "DEALLOCATE ALL", 0, nullptr, nullptr, nullptr, nullptr, 1) ==
        0) {
      co_return std::unexpected(broken_by_client());
    }
    out.sent.push_back(Sent{std::string(), std::string(), true});
  }
  for (const Query* statement : statements) {
    if (auto queued = co_await send_statement(*statement, out); !queued) {
      co_return std::unexpected(std::move(queued.error()));
    }
  }
  if (PQpipelineSync(conn_) == 0) co_return std::unexpected(broken_by_client());
  if (auto flushed = co_await send_all(std::nullopt); !flushed) {
    co_return std::unexpected(std::move(flushed.error()));
  }
  co_return std::move(out.sent);
}

asio::awaitable<PgResult<void>> Connection::send_statement(const Query& statement,
                                                           Outgoing& out, bool guard) {
  Parameters& params = out.params;
  const std::size_t n = statement.param_count();
  params.clear(n);
  // The statement's text, then each parameter type's identifier as its bytes.
  out.key.assign(statement.sql());
  out.key.reserve(out.key.size() + n * sizeof(Oid));
  std::size_t sent_bytes = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Oid type = statement.type_oid(k);
    params.types.push_back(type);
    const std::optional<std::string_view> value = statement.value(k);
    params.values.push_back(value ? value->data() : nullptr);
    params.lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    params.formats.push_back(1);
    out.key.append(reinterpret_cast<const char*>(&type), sizeof type);
    if (value) sent_bytes += value->size();
  }
  if (sent_bytes >= kLargeMessage) large_buffers_ = true;
  if (is_transaction_control(statement.sql())) {
    // Nothing to plan; sent unnamed, it also keeps its own name in the server's statistics.
    if (PQsendQueryParams(conn_, statement.sql().c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                          1) == 0) {
      co_return std::unexpected(broken_by_client());
    }
    out.sent.push_back(Sent{std::string(), std::string(), false, &statement});
    co_return PgResult<void>();
  }
  auto name = prepared_name(statement, out);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                          params.lengths.data(), params.formats.data(), 1) == 0) {
    co_return std::unexpected(broken_by_client());
  }
  out.sent.push_back(Sent{std::string(), std::move(*name), false, &statement, guard});
  // libpq keeps what the socket has not taken yet: a large message goes out before the next is
  // queued, so that its buffer holds one of them at a time rather than the whole flight (a save
  // binds its data to two statements).
  if (sent_bytes >= kFlushAbove) {
    if (auto flushed = co_await send_all(std::nullopt); !flushed) co_return flushed;
  }
  for (const Query& each : statement.guards_) {
    if (auto queued = co_await send_statement(each, out, true); !queued) co_return queued;
  }
  co_return PgResult<void>();
}

PgResult<std::string> Connection::prepared_name(const Query& statement, Outgoing& out) {
  if (const std::string* known = statements_.find(out.key)) return *known;
  if (auto pending = out.preparing.find(out.key); pending != out.preparing.end()) {
    return pending->second;
  }
  std::string name = statements_.fresh_name();
  if (PQsendPrepare(conn_, name.c_str(), statement.sql().c_str(), out.params.count(),
                    out.params.types.data()) == 0) {
    return std::unexpected(broken_by_client());
  }
  out.preparing.emplace(out.key, name);
  out.sent.push_back(Sent{out.key, name});
  return name;
}

asio::awaitable<Connection::Flight> Connection::read_flight(const std::vector<Sent>& sent) {
  // Each request's results end with a null result; the flight ends with the sync's. After a
  // failure the server skips the rest (PIPELINE_ABORTED) up to the sync.
  Flight flight;
  flight.results.reserve(sent.size());
  std::vector<const Sent*> prepared;  // the preparations that the server carried out
  bool released = false;
  for (const Sent& item : sent) {
    const bool failed_before = flight.error.has_value();
    auto outcome = co_await request_result(flight.error);
    if (!outcome) {
      flight.error = std::move(outcome.error());
      co_return flight;
    }
    // A failed preparation (or release) is the failure of the statement that follows it.
    if (!failed_before && flight.error) flight.failed_at = flight.results.size();
    if (*outcome && largest_row_bytes(outcome->get()) >= kLargeMessage) large_buffers_ = true;
    if (item.release) {
      released = *outcome != nullptr;
    } else if (!item.key.empty()) {
      if (*outcome) prepared.push_back(&item);
    } else {
      const Query& statement = *item.statement;
      const bool failed_here = !failed_before && flight.error;
      if (failed_here) {
        if (const std::string* write = statement.skipped_write(flight.error->sqlstate())) {
          // The statement's test of a write found it skipped, and aborted the transaction.
          flight.error = PgError::not_written(*write);
        }
      }
      if (item.guard) {
        if (failed_here) flight.failed_at = flight.results.size() - 1;  // the guarded write's
      } else {
        if (statement.writes_a_row() && *outcome && !flight.error &&
            affected_rows(outcome->get()) == 0) {
          flight.error = PgError::not_written(statement_head(statement.sql()));
          flight.failed_at = flight.results.size();
        }
        flight.results.push_back(std::move(*outcome));
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      PgError lost = broken_by_client();
      if (!flight.error) flight.error = std::move(lost);
      co_return flight;
    }
  }
  co_await end_flight(flight, prepared, released);
  co_return flight;
}

asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> Connection::request_result(
    std::optional<PgError>& first_error) {
  std::shared_ptr<const pg_result> last;
  for (;;) {
    auto next = co_await next_result(std::nullopt, first_error);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return last;
    if (**next) last = std::move(**next);
  }
}

asio::awaitable<void> Connection::end_flight(Flight& flight,
                                             std::span<const Sent* const> prepared,
                                             bool released) {
  // A flight without a BEGIN ran as one implicit transaction, which commits at the sync: a
  // commit that the server refuses there (a deferred constraint) reports its failure first, as
  // one more statement's results would (the failure, then their end). It is the flight's
  // failure, with the server's text.
  const bool failed_before_sync = flight.error.has_value();
  auto end = co_await next_result(std::nullopt, flight.error);
  const bool commit_refused = end && *end && !**end && !failed_before_sync && flight.error &&
                              PQstatus(conn_) == CONNECTION_OK;
  if (commit_refused) {
    flight.failed_at = flight.results.size();
    end = co_await next_result(std::nullopt, flight.error);  // the end of the failure's results
    if (end && !*end) end = co_await next_result(std::nullopt, flight.error);
  }
  if (!end) {
    flight.error = std::move(end.error());
    co_return;
  }
  if (released) statements_.released();
  if (flight.error && loses_statements(*flight.error)) {
    statements_.forget();
  } else {
    // Those after a failure were skipped.
    for (const Sent* item : prepared) statements_.remember(item->key, item->name);
  }
  const bool synced = *end && **end && PQresultStatus((**end).get()) == PGRES_PIPELINE_SYNC;
  if (!synced || PQexitPipelineMode(conn_) == 0) {
    // The exchange lost its place: nothing read in it can be trusted.
    broken_ = true;
    flight.results.clear();
    if (!flight.error) {
      flight.error = PgError::protocol("the pipeline did not end where it was synchronised");
    }
  }
}

namespace {

// The statements of a flight, in order: `before`, then `query`, then `after`.
std::vector<const Query*> flight_of(std::span<const Query> before, const Query* query,
                                    std::span<const Query> after = {}) {
  std::vector<const Query*> statements;
  statements.reserve(before.size() + 1 + after.size());
  for (const Query& each : before) statements.push_back(&each);
  if (query != nullptr) statements.push_back(query);
  for (const Query& each : after) statements.push_back(&each);
  return statements;
}

}  // namespace

asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> Connection::run(
    std::span<const Query> before, const Query& query) {
  const std::vector<const Query*> statements = flight_of(before, &query);
  Flight flight = co_await run_flight(statements);
  if (flight.error) co_return std::unexpected(std::move(*flight.error));
  co_return std::move(flight.results.back());
}

asio::awaitable<PgResult<std::shared_ptr<const pg_result>>> Connection::run_simple(
    std::string_view sql, std::optional<Deadline> deadline) {
  if (auto ok = usable(); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) co_return std::unexpected(broken_by_client());
  auto results = co_await finish_request(true, deadline);
  if (!results) co_return std::unexpected(std::move(results.error()));
  if (results->empty()) co_return nullptr;
  co_return std::move(results->back());
}

asio::awaitable<PgResult<std::uint64_t>> Connection::execute(const Query& query) {
  return execute({}, query);
}

asio::awaitable<PgResult<std::vector<Row>>> Connection::fetch_all(const Query& query) {
  return fetch_all({}, query);
}

asio::awaitable<PgResult<std::optional<Row>>> Connection::fetch_optional(const Query& query) {
  return fetch_optional({}, query);
}

asio::awaitable<PgResult<std::uint64_t>> Connection::execute(std::span<const Query> before,
                                                             const Query& query) {
  auto result = co_await run(before, query);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return affected_rows(result->get());
}

asio::awaitable<PgResult<std::vector<Row>>> Connection::fetch_all(std::span<const Query> before,
                                                                  const Query& query) {
  auto result = co_await run(before, query);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<Row> rows;
  const int n = PQntuples(result->get());
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(Row(*result, i));
  co_return rows;
}

asio::awaitable<PgResult<std::optional<Row>>> Connection::fetch_optional(
    std::span<const Query> before, const Query& query) {
  auto result = co_await run(before, query);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) == 0) co_return std::optional<Row>();
  co_return std::optional<Row>(Row(*result, 0));
}

asio::awaitable<PgResult<std::vector<std::optional<Row>>>> Connection::fetch_optional_each(
    std::span<const Query> queries) {
  if (queries.empty()) co_return std::vector<std::optional<Row>>();
  const std::vector<const Query*> statements = flight_of(queries, nullptr);
  Flight flight = co_await run_flight(statements);
  if (flight.error) co_return std::unexpected(std::move(*flight.error));
  co_return first_rows(flight.results, 0);
}

std::optional<Row> Connection::first_row(const std::shared_ptr<const pg_result>& result) {
  if (!result || PQntuples(result.get()) == 0) return std::nullopt;
  return Row(result, 0);
}

std::vector<std::optional<Row>> Connection::first_rows(
    std::vector<std::shared_ptr<const pg_result>>& results, std::size_t from) {
  std::vector<std::optional<Row>> rows;
  rows.reserve(results.size() - from);
  for (std::size_t i = from; i < results.size(); ++i) {
    if (PQntuples(results[i].get()) == 0) {
      rows.emplace_back();
    } else {
      rows.emplace_back(Row(std::move(results[i]), 0));
    }
  }
  return rows;
}

asio::awaitable<PgResult<Row>> Connection::fetch_one(const Query& query) {
  auto row = co_await fetch_optional(query);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(PgError::row_not_found());
  co_return std::move(**row);
}

asio::awaitable<PgResult<void>> Connection::simple_query(std::string_view sql) {
  auto result = co_await run_simple(sql);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return PgResult<void>();
}

asio::awaitable<PgResult<void>> Connection::begin() { return simple_query("BEGIN"); }

namespace {

// The server answers COMMIT of a transaction in which a statement failed with a rollback.
PgResult<void> committed(const std::shared_ptr<const pg_result>& result) {
  if (result && std::strcmp(PQcmdStatus(const_cast<PGresult*>(result.get())), "ROLLBACK") == 0) {
    return std::unexpected(
        PgError::protocol("the server rolled the transaction back instead of committing it"));
  }
  return {};
}

}  // namespace

asio::awaitable<PgResult<void>> Connection::commit() {
  auto result = co_await run_simple("COMMIT");
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return committed(*result);
}

asio::awaitable<PgResult<void>> Connection::commit(std::span<const Query> before) {
  const Query commit("COMMIT");
  auto result = co_await run(before, commit);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return committed(*result);
}

asio::awaitable<PgResult<Committed>> Connection::commit_then_fetch_each(
    std::span<const Query> before, std::span<const Query> reads) {
  const Query commit("COMMIT");
  const std::vector<const Query*> statements = flight_of(before, &commit, reads);
  Flight flight = co_await run_flight(statements);
  std::vector<std::shared_ptr<const pg_result>>& results = flight.results;
  const std::size_t at = before.size();  // the COMMIT's
  if (flight.error) {
    // The commit is known to have happened when a statement after the COMMIT failed, or when the
    // connection was lost once the COMMIT's own result had been read.
    const bool commit_read =
        results.size() > at && results[at] != nullptr && committed(results[at]);
    const bool committed_before_failure = flight.failed_at ? *flight.failed_at > at : commit_read;
    if (!committed_before_failure) co_return std::unexpected(std::move(*flight.error));
  } else if (auto ok = committed(results[at]); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  Committed out;
  if (results.size() >= at) {
    out.before.reserve(at);
    for (std::size_t i = 0; i < at; ++i) out.before.push_back(first_row(results[i]));
  }
  if (flight.error) {
    out.reads = std::unexpected(std::move(*flight.error));
  } else {
    out.reads = first_rows(results, at + 1);
  }
  co_return out;
}

asio::awaitable<PgResult<void>> Connection::rollback() { return simple_query("ROLLBACK"); }

asio::awaitable<PgResult<void>> Connection::ping(std::optional<Deadline> deadline) {
  auto result = co_await run_simple("", deadline);
  if (!result) {
    co_return std::unexpected(
        PgError::io(failed_at(conn_, read_failure_text(result.error().detail()).account)));
  }
  co_return PgResult<void>();
}

void Connection::abandon() {
  broken_ = true;
  // The descriptor stays libpq's to close; shutting it down is what the server sees as the end.
  if (const int fd = PQsocket(conn_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Connection::has_unread_input() const {
  const int fd = PQsocket(conn_);
  if (fd < 0) return true;
  pollfd wanted{fd, POLLIN, 0};
  return ::poll(&wanted, 1, 0) != 0;  // readable, closed, or the poll failed
}

bool Connection::is_idle() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE && PQisBusy(conn_) == 0;
}

}  // namespace korvel_postgres::backend
