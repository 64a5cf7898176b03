// orvik_pq_exchange: the service's one libpq connection, in a process of its own. libpq does work inside
// single calls that no deadline or cap of the caller reaches (a SCRAM proof with the iteration count the
// server sends, a buffer grown to the length a message declares, notices printed to stderr), so the service
// runs each connection here, as another account and not attachable, under limits it sets (address space,
// processor time) and a deadline it keeps itself: past it the service kills this process.
//
// Requests come on stdin and answers go to stdout (postgresql/exchange_wire.h): first a login, then
// statements, quotes and a verifier on that connection, until stdin ends. The server's notices and warnings
// go to stderr, each cut to kNoticeTextCap, for the service to log as this program's output. With the one
// argument --version it answers its name and version (the updater checks a bundle's programs run).
#include <libpq-fe.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_settings.h"
#include "postgresql/exchange_wire.h"

namespace {

using namespace orvik;
namespace wire = orvik::postgresql::wire;

// The most a login or one statement may be answered (the manager's answers are a few rows).
constexpr std::uint64_t kAnswerCap = std::uint64_t{1} << 20;
// What the kernel may hold for libpq beyond what was counted: the count is checked around every read.
constexpr int kReceiveBuffer = 256 << 10;
constexpr std::size_t kRequestCap = 64 << 10;
constexpr std::size_t kNoticeTextCap = 2048;
constexpr std::size_t kErrorTextCap = 4096;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string cut(std::string_view text, std::size_t cap) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text.substr(0, cap));
}

void answer(const wire::Message& m) {
  if (!write_all(STDOUT_FILENO, wire::encode(m))) ::_exit(1);
}

// The exchange's end: its kind is never `other`, which the service reads as the server's refusal of one
// statement, after which the connection is still there.
[[noreturn]] void fail_and_end(IoErrorKind kind, std::string_view text) {
  answer({wire::kError, std::string(wire::kind_name(kind)), "", cut(text, kErrorTextCap)});
  ::_exit(1);
}

// Notices and warnings as the service logs a program's output: one line each on stderr.
void on_notice(void*, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string line = std::string(severity ? severity : "NOTICE") + ": " + cut(message ? message : "", kNoticeTextCap);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

// The bytes one login or statement has been answered, counted at the socket before and after every read by
// libpq. A login may move to a new socket (the next address of a host): each is counted from its start.
class AnswerMeter {
 public:
  explicit AnswerMeter(bool continuing) : first_(continuing) {}
  void charge(int fd) {
    if (fd < 0) return;  // no socket yet: nothing can have been read
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      fail_and_end(IoErrorKind::NotConnected, "cannot count the database server's answer");
    const std::uint64_t received = info.tcpi_bytes_received;
    if (fd != fd_ || received < last_) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
      fd_ = fd;
      from_ = first_ ? received : 0;
    }
    first_ = false;
    last_ = received;
    if (last_ - from_ > kAnswerCap) fail_and_end(IoErrorKind::InvalidData, "the server's answer passed 1 MiB");
  }

 private:
  int fd_ = -1;
  std::uint64_t from_ = 0;
  std::uint64_t last_ = 0;
  bool first_;
};

void await_socket(int fd, short events) {
  pollfd pfd{fd, events, 0};
  while (::poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) fail_and_end(IoErrorKind::NotConnected, "cannot wait for the database server");
}

std::string connection_error(PGconn* conn) { return cut(conn ? PQerrorMessage(conn) : "connection closed", kErrorTextCap); }

PGconn* login(const wire::Message& m) {
  if (m.size() != 6) fail_and_end(IoErrorKind::InvalidInput, "a malformed login request");
  // The values are passed as they are; expand_dbname = 0 keeps a dbname holding "host=..." a plain name. No
  // time-out of libpq's own: the service's deadline covers the whole login, name resolution included.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "gssencmode", "keepalives",
                        "client_encoding", nullptr};
  const char* values[] = {m[1].c_str(), m[2].c_str(), m[3].c_str(), m[4].c_str(), m[5].c_str(),
                          "disable",    "disable",    "0",          "UTF8",       nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 0);
  if (conn == nullptr) fail_and_end(IoErrorKind::NotConnected, "out of memory while connecting to the database");
  PQsetNoticeReceiver(conn, on_notice, nullptr);
  AnswerMeter meter(false);
  PostgresPollingStatusType polled = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  for (;;) {
    if (polled == PGRES_POLLING_OK) return conn;
    if (polled == PGRES_POLLING_FAILED) fail_and_end(IoErrorKind::NotConnected, connection_error(conn));
    const int fd = PQsocket(conn);
    if (fd < 0) fail_and_end(IoErrorKind::NotConnected, connection_error(conn));
    meter.charge(fd);
    await_socket(fd, polled == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    meter.charge(fd);
    polled = PQconnectPoll(conn);
  }
}

// As PQexec: the first error, else the last result. Past the answer cap this process ends.
wire::Message run(PGconn* conn, bool sent) {
  if (!sent) fail_and_end(IoErrorKind::NotConnected, connection_error(conn));
  const int fd = PQsocket(conn);
  AnswerMeter meter(true);
  meter.charge(fd);
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn)) {
      await_socket(fd, POLLIN);
      meter.charge(fd);
      if (PQconsumeInput(conn) == 0) fail_and_end(IoErrorKind::NotConnected, connection_error(conn));
      // Before libpq parses what it read (a notice among it).
      meter.charge(fd);
    }
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(res);
      continue;
    }
    PQclear(kept);
    kept = res;
  }
  if (kept == nullptr) fail_and_end(IoErrorKind::NotConnected, connection_error(conn));
  const ExecStatusType st = PQresultStatus(kept);
  wire::Message out;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    const char* n = PQcmdTuples(kept);
    out = {wire::kDone, std::to_string(PQntuples(kept)), (n && *n) ? std::string(n) : "0"};
  } else {
    const char* code = PQresultErrorField(kept, PG_DIAG_SQLSTATE);
    const char* sev = PQresultErrorField(kept, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* msg = PQresultErrorField(kept, PG_DIAG_MESSAGE_PRIMARY);
    std::string text = msg != nullptr ? "db error: " + cut(sev ? sev : "ERROR", 64) + ": " + cut(msg, kErrorTextCap)
                                      : cut(PQresultErrorMessage(kept), kErrorTextCap);
    if (text.empty()) text = connection_error(conn);
    out = {wire::kError, std::string(wire::kind_name(IoErrorKind::Other)), code ? cut(code, 16) : "", text};
  }
  PQclear(kept);
  return out;
}

// A string libpq allocated, or the connection's error when it could not.
wire::Message text_answer(PGconn* conn, char* text) {
  if (text == nullptr) return {wire::kError, std::string(wire::kind_name(IoErrorKind::Other)), "", connection_error(conn)};
  wire::Message out{wire::kText, text};
  PQfreemem(text);
  return out;
}

wire::Message handle(PGconn* conn, const wire::Message& m) {
  const std::string& verb = m[0];
  auto malformed = [&] { fail_and_end(IoErrorKind::InvalidInput, "a malformed request"); };
  if (verb == wire::kQuery) {
    if (m.size() != 2) malformed();
    return run(conn, PQsendQuery(conn, m[1].c_str()) != 0);
  }
  if (verb == wire::kExec) {
    if (m.size() < 2) malformed();
    std::vector<const char*> values;
    for (std::size_t i = 2; i < m.size(); ++i) values.push_back(m[i].c_str());
    return run(conn, PQsendQueryParams(conn, m[1].c_str(), static_cast<int>(values.size()), nullptr,
                                       values.empty() ? nullptr : values.data(), nullptr, nullptr, 0) != 0);
  }
  if (verb == wire::kQuoteIdentifier || verb == wire::kQuoteLiteral) {
    if (m.size() != 2) malformed();
    return text_answer(conn, verb == wire::kQuoteIdentifier ? PQescapeIdentifier(conn, m[1].data(), m[1].size())
                                                            : PQescapeLiteral(conn, m[1].data(), m[1].size()));
  }
  if (verb == wire::kVerifier) {
    if (m.size() != 3) malformed();
    return text_answer(conn, PQencryptPasswordConn(conn, m[1].c_str(), m[2].c_str(), "scram-sha-256"));
  }
  malformed();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("orvik_pq_exchange %s\n", orvik::settings::kVersion);
    return 0;
  }
  // Nobody but root may attach to this process or read its memory, whoever it runs as.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // A server that asks for GSSAPI has libpq's Kerberos library look for credentials: by default in
  // /tmp/krb5cc_<uid>, which any account can create first, and in the machine's keytab and configuration.
  // It finds an empty cache in this process's memory and nothing else, so the login fails without reading
  // anything another account may have planted.
  for (const char* name : {"KRB5CCNAME", "KRB5_CLIENT_KTNAME"}) ::setenv(name, "MEMORY:orvik_pq_exchange", 1);
  ::setenv("KRB5_CONFIG", "/dev/null", 1);
  wire::Reader requests(kRequestCap);
  PGconn* conn = nullptr;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    requests.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto m = requests.next();
      if (!m.ok()) fail_and_end(IoErrorKind::InvalidInput, "a malformed request");
      if (!*m) break;
      const wire::Message& request = **m;
      if (conn == nullptr) {
        if (request[0] != wire::kLogin) fail_and_end(IoErrorKind::InvalidInput, "the first request is no login");
        conn = login(request);
        answer({wire::kOk});
      } else {
        answer(handle(conn, request));
      }
    }
  }
  if (conn != nullptr) PQfinish(conn);
  return 0;
}
