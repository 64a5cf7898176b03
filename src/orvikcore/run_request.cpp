#include "orvikcore/run_request.h"

#include <variant>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/secret.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "orvik_settings.h"
#include "package_manager/remote_settings.h"

namespace orvik::orvikcore {

namespace {
constexpr const char* kTarget = "orvik_bus::orvikcore::manager";

constexpr std::string_view kDocument =
    "\n            mutation RunApplication($input: RunApplicationInput!) {\n"
    "                runApplication(input: $input)\n"
    "            }  \n"
    "        ";
static_assert(kDocument.size() == 139);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct ClientError {
  std::string text;
  std::string debug;
};

// What an exchange does with the answer's body.
enum class Body { Keep, Discard };

// One exchange with the application; POST when a body is given. No redirects, no proxies, no Accept header.
// A discarded body is not read at all: the answer is its status line and headers.
std::variant<HttpAnswer, ClientError> exchange(const std::string& url, const std::string* body,
                                               std::chrono::milliseconds limit, Body answer_body = Body::Keep) {
  net::Request request;
  request.url = url;
  request.headers = {"Accept:"};
  if (body) {
    request.method = net::Method::Post;
    request.headers.push_back("Content-Type: application/json");
    request.body = *body;
  }
  request.user_agent.clear();
  request.connect_timeout = limit;
  request.timeout = limit;
  request.direct = true;
  if (answer_body == Body::Discard)
    request.sink = [](std::string_view) { return false; };
  else
    request.max_body_bytes = kRunAnswerCap;
  net::Reply reply = net::perform(request);
  if (reply.ok()) return HttpAnswer{reply.status, std::move(reply.body)};
  const net::Error& e = *reply.error;
  // The refused body ended the transfer after the status had arrived.
  if (e.kind == net::Error::Kind::Sink && answer_body == Body::Discard) return HttpAnswer{reply.status, {}};
  if (e.kind == net::Error::Kind::Setup) return ClientError{"cannot create an HTTP client", "HttpError { kind: Builder }"};
  std::string kind = e.kind == net::Error::Kind::Timeout ? "Timeout" : "Request";
  return ClientError{e.text(), "HttpError { kind: " + kind + ", url: " + logged_quoted(url) +
                                   ", source: " + logged_quoted(e.detail) + " }"};
}

// The messages of an answer's GraphQL errors as the log shows them: each one bounded, and no more of them
// than fill one bound; the others counted.
std::string error_list(const nlohmann::json& errors) {
  std::string list;
  std::size_t left = 0;
  auto add = [&](const nlohmann::json& item) {
    if (list.size() >= kLoggedTextLimit) {
      ++left;
      return;
    }
    if (!list.empty()) list += ", ";
    const auto message = item.is_object() ? item.find("message") : item.end();
    list += message != item.end() && message->is_string() ? logged_quoted(message->get_ref<const std::string&>())
                                                          : logged_quoted(json_text(item));
  };
  if (errors.is_array()) {
    for (const auto& item : errors) add(item);
  } else {
    list = logged_quoted(json_text(errors));
  }
  if (left > 0) list += ", ... (" + std::to_string(left) + " more)";
  return list;
}

nlohmann::ordered_json input_json(const OrvikCoreConfig& c) {
  nlohmann::ordered_json in;
  in["dbUsername"] = c.dbuser;
  in["dbPassword"] = c.dbpassword;
  in["dbName"] = c.dbname;
  in["dbHost"] = c.dbhost;
  in["dbPort"] = c.dbport;
  in["dbStorage"] = c.dbname;
  in["mqttPort"] = c.mqtt_port;
  in["maskMqttPort"] = c.mqtt_mask_port;
  in["mqttHost"] = c.dbhost;
  in["otaUrl"] = c.ota_url;
  in["otaAccessToken"] = c.ota_token;
  in["appUrl"] = c.app_url;
  const bool blank = !c.report_server || text::trim(*c.report_server).empty();
  in["reportServer"] = blank ? built_in_report_server() : *c.report_server;
  in["reportDataPort"] = c.report_data_port.value_or(4220);
  in["recordCabinetData"] = c.record_cabinet_data.value_or(false);
  return in;
}
}  // namespace

const std::string_view kRunApplicationDocument = kDocument;

Endpoints endpoints(const OrvikCoreConfig& c) {
  std::string base = c.use_ssl ? "https://" + c.server_name + ":" + std::to_string(c.port)
                               : "http://127.0.0.1:" + std::to_string(c.port);
  return {base + "/alive", base + "/graphql"};
}

std::string status_text(int status) { return net::status_text(status); }

std::string built_in_report_server() {
  auto url = settings::remote_url("ORVIK_REPORT_SERVER_URL", settings::kReportServerUrl, false);
  return url.ok() ? *url : std::string(settings::kReportServerUrl);
}

std::string run_request_body(const OrvikCoreConfig& config) {
  nlohmann::ordered_json body;
  body["query"] = std::string(kDocument);
  body["variables"]["input"] = input_json(config);
  return json_text(body);
}

std::string run_vars_debug(const OrvikCoreConfig& config) {
  auto in = input_json(config);
  std::string out = "RunServerVars { input: RunApplicationInput { ";
  bool first = true;
  for (auto& [key, value] : in.items()) {
    if (!first) out += ", ";
    first = false;
    out += key + ": ";
    if (value.is_string()) {
      std::string v = value.get<std::string>();
      out += logged_quoted(key == "dbPassword" || key == "otaAccessToken" ? mask(v) : v);
    } else {
      out += json_text(value);
    }
  }
  return out + " } }";
}

RunAnswer judge_run_answer(int status, std::string_view body) {
  using Kind = RunAnswer::Kind;
  if (status < 200 || status > 299)
    return {Kind::Failed, "GraphQLError { message: \"HTTP status " + status_text(status) + "\", errors: None }"};
  // A name twice in one object (two data objects, two runApplication keys) is refused as it is read.
  const OutsideJson read = parse_outside_json(body);
  const nlohmann::json& doc = read.value;
  auto unreadable = [&](const std::string& why) {
    return RunAnswer{Kind::Failed, "GraphQLError { message: " + logged_quoted("unreadable response: " + why) +
                                       ", errors: None }"};
  };
  if (read.fault == OutsideJson::Fault::TooDeep) return unreadable(too_deep_text());
  if (read.fault == OutsideJson::Fault::DuplicateName) return unreadable(duplicate_name_text(read.duplicate));
  if (!read.ok() || !doc.is_object()) return unreadable("not a JSON object");
  if (auto e = doc.find("errors"); e != doc.end() && !e->is_null() && !(e->is_array() && e->empty()))
    return {Kind::Failed,
            "GraphQLError { message: \"the response carries errors\", errors: Some([" + error_list(*e) + "]) }"};
  auto d = doc.find("data");
  if (d == doc.end() || d->is_null()) return {Kind::Refused, ""};
  if (!d->is_object()) return unreadable("data is not an object");
  const auto r = d->find("runApplication");
  if (r == d->end()) return unreadable("missing field runApplication");
  if (!r->is_boolean()) return unreadable("runApplication is not a boolean");
  return {r->get<bool>() ? Kind::Applied : Kind::Refused, ""};
}

Status self_test(const OrvikCoreConfig& config, std::chrono::milliseconds limit) {
  auto res = exchange(endpoints(config).alive, nullptr, limit, Body::Discard);
  if (auto* e = std::get_if<ClientError>(&res)) {
    log::error(kTarget, "{}", e->debug);
    return IoError(IoErrorKind::Other, e->text);
  }
  const auto& a = std::get<HttpAnswer>(res);
  if (a.status == 200) {
    log::info(kTarget, "orvik-core self test ok");
    return Ok();
  }
  return IoError(IoErrorKind::Other, "Server responsed with status " + status_text(a.status));
}

Status run_request(const OrvikCoreConfig& config, std::chrono::milliseconds limit) {
  std::string url = endpoints(config).graphql;
  log::trace(kTarget, "orvik-core: start: {}", url);
  log::trace(kTarget, "orvik-core: start: setting up server automatically {}", run_vars_debug(config));
  std::string body = run_request_body(config);
  auto res = exchange(url, &body, limit);
  RunAnswer answer;
  if (auto* e = std::get_if<ClientError>(&res)) {
    answer = {RunAnswer::Kind::Failed, "GraphQLError { message: " + logged_quoted(e->text) + ", errors: None }"};
  } else {
    const auto& a = std::get<HttpAnswer>(res);
    answer = judge_run_answer(a.status, a.body);
  }
  switch (answer.kind) {
    case RunAnswer::Kind::Failed:
      log::warn(kTarget, "error when running server {}", answer.error_debug);
      return Ok();
    case RunAnswer::Kind::Applied:
      return Ok();
    case RunAnswer::Kind::Refused:
      break;
  }
  return IoError(IoErrorKind::InvalidInput, "failed to reconfigure orvik-core server with params");
}

}  // namespace orvik::orvikcore
