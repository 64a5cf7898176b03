#include "postgresql/db_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "common/path_text.h"
#include "common/secret.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "platform/account.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "postgresql/exchange_wire.h"

namespace orvik::postgresql {

namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "orvik_pq_exchange";
// The helper's output is a library's: it passes at info and above (logging/init_logger.h).
constexpr std::string_view kOutputTarget = "libpq";
// One answer of the helper: a few numbers, a quoted name or a verifier, an error text it cuts to 4 KiB.
constexpr std::size_t kAnswerMessageCap = 64 << 10;
// How long a helper whose input ended may take to close its connection and end before it is killed.
constexpr std::chrono::seconds kFinishLimit{2};

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

// An error answer: ["error", kind, sqlstate, text]; its text as any outside text reaches a log line.
std::optional<DbError> error_answer(const wire::Message& m, IoErrorKind* kind = nullptr) {
  if (m.size() != 4 || m[0] != wire::kError) return std::nullopt;
  const auto k = wire::kind_from_name(m[1]);
  if (kind) *kind = k.value_or(IoErrorKind::Other);
  std::string sqlstate = m[2].size() == 5 ? m[2] : std::string();
  return DbError{std::move(sqlstate), proc::shown_output(m[3])};
}

fs::path& named_exchange_program() {
  static fs::path named;
  return named;
}

// A start that failed because the program or its account is missing says what puts it in place.
IoError start_failure(const IoError& error, const fs::path& program, const std::string& account) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(program, ec)))
    return IoError(IoErrorKind::NotFound, "the database exchange " + quoted_form(program) +
                                              " is missing: orvik_bus runs it from its own directory, where the "
                                              "build and the client's bundle put it");
  if (!account.empty() && platform::account::account_missing(account))
    return IoError(IoErrorKind::NotFound, "the account " + quoted_text(account) +
                                              " of the database exchanges does not exist: scripts/setup makes it");
  return error;
}

}  // namespace

void use_exchange_program(fs::path program) { named_exchange_program() = std::move(program); }

fs::path default_exchange_helper() {
  if (!named_exchange_program().empty()) return named_exchange_program();
  std::error_code ec;
  // A replaced image reads "<path> (deleted)": its directory is the same.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path("/proc/self/exe") : self).parent_path() / kHelperName;
}

// One helper process and its pipes: requests go in one at a time, each waits for its one answer.
class DbClient::Helper {
 public:
  static Result<std::unique_ptr<Helper>> start(const fs::path& program) {
    proc::SpawnOptions o;
    o.program = program;
    o.user = platform::account::exchange_account();
    o.working_dir = "/";
    o.env_remove_prefixes = {"PG"};
    o.stdin_pipe = true;
    o.address_space_limit = kHelperAddressSpace;
    o.cpu_seconds_limit = kHelperCpuSeconds;
    // Its account need not reach the program's directory (an installation of mode 0700).
    o.exec_from_descriptor = true;
    auto child = proc::spawn(o);
    if (!child.ok()) {
      const IoError e = start_failure(child.error(), program, o.user);
      // Without its helper a login says nothing about the server: a check answers this error, not a state.
      platform::note_check_failure(e);
      return e;
    }
    auto h = std::unique_ptr<Helper>(new Helper(std::move(*child)));
    (void)::fcntl(h->to_.get(), F_SETFL, ::fcntl(h->to_.get(), F_GETFL) | O_NONBLOCK);
    return h;
  }

  ~Helper() { finish(); }

  bool alive() const { return !ended_; }

  // Sends `request` and waits for its answer until `limit` has passed; `what` names the request in the
  // error then ("the login did not finish within 10 s"). A helper that ends, answers out of form or is too
  // late is gone afterwards.
  Result<wire::Message> ask(const wire::Message& request, std::chrono::milliseconds limit, std::string_view what) {
    if (ended_) return IoError(IoErrorKind::NotConnected, "connection closed");
    const Clock::time_point deadline = Clock::now() + limit;
    auto too_late = [&] {
      end(true);
      return IoError(IoErrorKind::TimedOut, std::string(what) + " did not finish within " + duration_text(limit));
    };
    const std::string sent = wire::encode(request);
    for (std::string_view left = sent; !left.empty();) {
      pollfd pfd{to_.get(), POLLOUT, 0};
      const int n = ::poll(&pfd, 1, poll_ms(deadline));
      if (n == 0) return too_late();
      if (n < 0 && errno == EINTR) continue;
      const ssize_t w = n < 0 ? -1 : ::write(to_.get(), left.data(), left.size());
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w < 0) return gone(what);
      left.remove_prefix(static_cast<std::size_t>(w));
    }
    for (;;) {
      pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {err_open_ ? child_.stderr_fd() : -1, POLLIN, 0}};
      const int n = ::poll(fds, 2, poll_ms(deadline));
      if (n == 0) return too_late();
      if (n < 0) {
        if (errno == EINTR) continue;
        const IoError e = IoError::last_os_error();
        end(true);
        return e;
      }
      if (fds[1].revents != 0) read_output();
      if (fds[0].revents == 0) continue;
      char buf[16384];
      const ssize_t r = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return gone(what);
      answers_.feed(std::string_view(buf, static_cast<std::size_t>(r)));
      auto m = answers_.next();
      // One answer a request, in form and capped: anything else is no helper of ours any more.
      if (!m.ok() || (*m && answers_.partial())) {
        end(true);
        return IoError(IoErrorKind::InvalidData, std::string(kHelperName) + " answered out of form");
      }
      if (*m) return std::move(**m);
    }
  }

  // Its input ends, it closes the connection and ends; past kFinishLimit it is killed. What it still wrote
  // is logged.
  void finish() { end(false); }

 private:
  explicit Helper(proc::Child child)
      : child_(std::move(child)),
        to_(child_.take_stdin()),
        mark_("[" + std::string(kHelperName) + " " + std::to_string(child_.pid()) + "] ") {}

  void end(bool kill) {
    if (ended_) return;
    ended_ = true;
    to_.reset();
    if (kill) (void)child_.signal(SIGKILL);
    auto out = child_.wait_with_output(kFinishLimit);
    if (out.ok()) {
      status_ = out->status;
      log_output(out->stderr_text, true);
    }
  }

  // The helper ended before it answered: how, as the error names it.
  IoError gone(std::string_view what) {
    end(false);
    std::string how = status_ ? status_->describe() : std::string("unknown status");
    if (status_ && !status_->exited && status_->signal == SIGXCPU)
      how = "it passed its processor time limit of " + std::to_string(kHelperCpuSeconds) + " s";
    return IoError(IoErrorKind::NotConnected,
                   std::string(kHelperName) + " ended before " + std::string(what) + " was answered (" + how + ")");
  }

  void read_output() {
    char buf[4096];
    const ssize_t r = ::read(child_.stderr_fd(), buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (r <= 0) {
      err_open_ = false;
      return;
    }
    log_output(std::string_view(buf, static_cast<std::size_t>(r)), false);
  }

  // Each line, marked and bounded as any program's output (a line that does not end is logged in pieces as
  // long as a log line holds); past kCaptureCap in all, read and dropped.
  void log_output(std::string_view bytes, bool last) {
    err_pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = err_pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      log_line(std::string_view(err_pending_).substr(start, nl - start));
    for (; err_pending_.size() - start >= kLoggedTextLimit; start += kLoggedTextLimit)
      log_line(std::string_view(err_pending_).substr(start, kLoggedTextLimit));
    err_pending_.erase(0, start);
    if (last && !err_pending_.empty()) log_line(err_pending_);
    if (last) err_pending_.clear();
  }

  void log_line(std::string_view line) {
    if (logged_ >= proc::kCaptureCap) return;
    logged_ += line.size() + 1;
    log::info(kOutputTarget, "{}{}", mark_, proc::shown_output(line));
  }

  proc::Child child_;
  UniqueFd to_;
  std::string mark_;
  wire::Reader answers_{kAnswerMessageCap};
  std::string err_pending_;
  std::size_t logged_ = 0;
  bool err_open_ = true;
  bool ended_ = false;
  std::optional<proc::ExitStatus> status_;
};

std::string display_connection_string(const ConnectParams& p) {
  return "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user + " password=" +
         mask(p.password) + " dbname=" + p.dbname + " connect_timeout=" + std::to_string(p.connect_timeout.count()) +
         " keepalives=0";
}

bool is_already_exists_error(const DbError& error) {
  return error.sqlstate == "42710" || error.sqlstate == "42P04";
}

DbClient::DbClient() = default;
DbClient::DbClient(DbClient&& other) noexcept = default;
DbClient& DbClient::operator=(DbClient&& other) noexcept = default;
DbClient::~DbClient() = default;

Result<DbClient> DbClient::connect(const ConnectParams& p) {
  auto helper = Helper::start(p.helper);
  if (!helper.ok()) return helper.error();
  auto answer = (*helper)->ask({wire::kLogin, p.host, std::to_string(p.port), p.user, p.password, p.dbname},
                               p.connect_timeout, "the login");
  if (!answer.ok()) return answer.error();
  if (answer->size() == 1 && (*answer)[0] == wire::kOk) {
    DbClient client;
    client.helper_ = std::move(*helper);
    client.statement_limit_ = p.statement_limit;
    client.last_error_.clear();
    return client;
  }
  IoErrorKind kind = IoErrorKind::NotConnected;
  if (auto e = error_answer(*answer, &kind)) return IoError(kind, e->text);
  return IoError(IoErrorKind::InvalidData, std::string(kHelperName) + " answered the login out of form");
}

void DbClient::close() {
  if (helper_) helper_->finish();
  helper_.reset();
}

bool DbClient::connected() const { return helper_ && helper_->alive(); }

std::string DbClient::last_error() const { return last_error_; }

std::optional<DbError> DbClient::statement(std::vector<std::string> request, QueryResult* out) {
  if (!connected()) return DbError{"", "connection closed"};
  auto answer = helper_->ask(request, statement_limit_, "the statement");
  if (!answer.ok()) {
    last_error_ = answer.error().text();
    close();
    return DbError{"", last_error_};
  }
  IoErrorKind kind = IoErrorKind::Other;
  if (auto e = error_answer(*answer, &kind)) {
    last_error_ = e->text;
    // Only the server's refusal of a statement leaves the connection as it was.
    if (kind != IoErrorKind::Other) close();
    return e;
  }
  long long rows = 0, affected = 0;
  if (answer->size() == 3 && (*answer)[0] == wire::kDone) {
    try {
      rows = std::stoll((*answer)[1]);
      affected = std::stoll((*answer)[2]);
    } catch (const std::exception&) {
      rows = -1;
    }
  }
  if (answer->size() != 3 || (*answer)[0] != wire::kDone || rows < 0 || rows > INT_MAX || affected < 0) {
    last_error_ = std::string(kHelperName) + " answered a statement out of form";
    close();
    return DbError{"", last_error_};
  }
  if (out) {
    out->rows = static_cast<int>(rows);
    out->affected = affected;
  }
  return std::nullopt;
}

std::optional<std::string> DbClient::text_request(std::vector<std::string> request) {
  if (!connected()) return std::nullopt;
  auto answer = helper_->ask(request, statement_limit_, "the request");
  if (!answer.ok()) {
    last_error_ = answer.error().text();
    close();
    return std::nullopt;
  }
  if (answer->size() == 2 && (*answer)[0] == wire::kText) return std::move((*answer)[1]);
  IoErrorKind kind = IoErrorKind::Other;
  auto e = error_answer(*answer, &kind);
  last_error_ = e ? e->text : std::string(kHelperName) + " answered out of form";
  if (!e || kind != IoErrorKind::Other) close();
  return std::nullopt;
}

std::optional<DbError> DbClient::simple_query(const std::string& sql, QueryResult* out) {
  return statement({wire::kQuery, sql}, out);
}

std::optional<DbError> DbClient::exec(const std::string& sql, const std::vector<std::string>& params,
                                      QueryResult* out) {
  std::vector<std::string> request{wire::kExec, sql};
  request.insert(request.end(), params.begin(), params.end());
  return statement(std::move(request), out);
}

std::optional<std::string> DbClient::quote_identifier(const std::string& name) {
  return text_request({wire::kQuoteIdentifier, name});
}

std::optional<std::string> DbClient::quote_literal(const std::string& value) {
  return text_request({wire::kQuoteLiteral, value});
}

std::optional<std::string> DbClient::password_verifier(const std::string& password, const std::string& role) {
  return text_request({wire::kVerifier, password, role});
}

}  // namespace orvik::postgresql
