#include "control_client.h"

#include <chrono>
#include <string_view>

#include "client_logger.h"
#include "common/secret.h"
#include "common/text.h"
#include "json_record.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "port_lookup.h"
#include "request_body.h"

namespace orvik::cli {
namespace {

// How each route differs: what a failed send is logged as, whether "ok" follows a sent request, and
// whether the answer is logged as "response: {}".
enum class SendFailure { InfoDetailed, ErrorOneLine };

struct Route {
  const char* path;
  SendFailure failure_log;
  bool log_ok;
  bool log_response;
};

constexpr Route kStatus{"/status", SendFailure::InfoDetailed, true, false};
constexpr Route kStart{"/start", SendFailure::InfoDetailed, true, false};
constexpr Route kStop{"/stop", SendFailure::InfoDetailed, true, false};
constexpr Route kUninstall{"/uninstall", SendFailure::InfoDetailed, true, false};
constexpr Route kModify{"/modify", SendFailure::InfoDetailed, true, false};
constexpr Route kReconfigure{"/reconfigure", SendFailure::ErrorOneLine, true, false};
constexpr Route kReinitialize{"/reinitialize", SendFailure::InfoDetailed, false, true};
constexpr Route kLogs{"/logs", SendFailure::InfoDetailed, true, false};
constexpr Route kClean{"/clean", SendFailure::InfoDetailed, false, true};

// One POST to localhost at the port, connected to 127.0.0.1 only (the service listens nowhere else), with
// no proxy, no redirect, a bounded connect, no overall limit (operations run for minutes) and a bounded
// answer. `body` absent: no body and no Content-Type.
net::Reply post(std::int32_t port, const Route& route, const std::optional<std::string>& body) {
  net::Request request;
  request.method = net::Method::Post;
  request.url = "http://localhost:" + std::to_string(port) + route.path;
  request.connect_host = "127.0.0.1";
  request.direct = true;
  request.connect_timeout = std::chrono::seconds(10);
  request.user_agent = "orvik_cli";
  request.max_body_bytes = kMaxControlAnswerBytes;
  if (body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = *body;
  }
  return net::perform(request);
}

// The route's log line for a send that got no answer.
void log_send_failure(const Route& route, const net::Error& failure) {
  if (route.failure_log == SendFailure::ErrorOneLine)
    log::error(kTarget, "{}", failure.text());
  else
    log::info(kTarget, "{}", failure.debug());
}

// The common sequence of every request: port, body, "Sending", one POST, the answer. `body` absent: /clean,
// which sends none; `shown` is the body as the log may show it.
Result<std::string> send(const Route& route, const std::optional<Result<std::string>>& body,
                         const std::optional<Result<std::string>>& shown) {
  const std::int32_t port = read_service_port();
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput,
                   "service_port " + std::to_string(port) + " in public.toml is not a port from 1 to 65535");
  std::optional<std::string> payload;
  if (body) {
    if (!body->ok()) return body->error();
    if (!shown->ok()) return shown->error();
    payload = **body;
    log::info(kTarget, "Sending {}", **shown);
  }
  net::Reply answer = post(port, route, payload);
  if (answer.error) {
    log_send_failure(route, *answer.error);
    return IoError(IoErrorKind::Other, answer.error->text());
  }
  if (route.log_ok) log::info(kTarget, "ok");
  auto text = handle_response(answer.status, answer.body);
  if (text.ok() && route.log_response) log::info(kTarget, "response: {}", body::masked_credentials(*text));
  return text;
}

Result<std::string> send(const Route& route, const Result<std::string>& body) { return send(route, body, body); }

}  // namespace

Result<std::string> handle_response(long status, const std::string& body) {
  std::string text = text::lossy_text(body);
  if (status == 200) return text;
  std::string message = one_text_field(text, "error").value_or(text);
  return IoError(status == 403 ? IoErrorKind::PermissionDenied : IoErrorKind::Other, std::move(message));
}

Result<std::string> request_status(const std::string& name) { return send(kStatus, body::named(name)); }

Result<std::string> request_start(const std::string& name, bool verbose) {
  return send(kStart, body::start(name, verbose));
}

Result<std::string> request_stop(const std::string& name) { return send(kStop, body::named(name)); }

Result<std::string> request_uninstall(const std::string& name) { return send(kUninstall, body::named(name)); }

Result<std::string> request_modify(const std::string& name, const std::string& field, const std::string& value) {
  const std::string shown_value = body::secret_field(field) ? mask(value) : value;
  return send(kModify, body::modify(name, field, value), body::modify(name, field, shown_value));
}

Result<std::string> request_reconfigure(const std::string& name, const std::optional<std::string>& file_path) {
  return send(kReconfigure, body::reconfigure(name, file_path));
}

Result<std::string> request_reinit(const std::string& name, bool force, bool purge) {
  return send(kReinitialize, body::reinit(name, std::nullopt, force, purge));
}

Result<std::string> request_reinit_w_version(const std::string& name, const std::string& version, bool force,
                                             bool purge) {
  return send(kReinitialize, body::reinit(name, version, force, purge));
}

Result<std::string> request_logs(const std::string& name, std::optional<std::uint64_t> lines) {
  return send(kLogs, body::logs(name, lines));
}

Result<std::string> request_clean() { return send(kClean, std::nullopt, std::nullopt); }

}  // namespace orvik::cli
