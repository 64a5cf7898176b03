#include "orvikcore/run_request.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <variant>
#include <nlohmann/json.hpp>

#include "common/secret.h"
#include "logging/log.h"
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

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange with the application; POST when a body is given. No redirects, no proxies.
std::variant<HttpAnswer, ClientError> exchange(const std::string& url, const std::string* body,
                                               std::chrono::milliseconds limit) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return ClientError{"cannot create an HTTP client", "HttpError { kind: Builder }"};
  HttpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  if (body) {
    curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/json");
    l = curl_slist_append(l, "Accept:");
    l = curl_slist_append(l, "Expect:");
    headers.reset(l);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_slist* l = curl_slist_append(nullptr, "Accept:");
    headers.reset(l);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string kind = rc == CURLE_OPERATION_TIMEDOUT ? "Timeout" : "Request";
    return ClientError{"error sending request for url (" + url + "): " + detail,
                       "HttpError { kind: " + kind + ", url: \"" + url + "\", source: \"" + detail + "\" }"};
  }
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  answer.status = static_cast<int>(code);
  return answer;
}

// Debug form of a text: between double quotes, quotes and backslashes escaped.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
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
  bool blank = true;
  if (c.report_server)
    for (char ch : *c.report_server)
      if (!std::isspace(static_cast<unsigned char>(ch))) blank = false;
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

std::string status_text(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {418, "I'm a teapot"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

std::string built_in_report_server() {
  auto url = settings::remote_url("ORVIK_REPORT_SERVER_URL", settings::kReportServerUrl, false);
  return url.ok() ? *url : std::string(settings::kReportServerUrl);
}

std::string run_request_body(const OrvikCoreConfig& config) {
  nlohmann::ordered_json body;
  body["query"] = std::string(kDocument);
  body["variables"]["input"] = input_json(config);
  return body.dump();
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
      out += debug_text(key == "dbPassword" || key == "otaAccessToken" ? mask(v) : v);
    } else {
      out += value.dump();
    }
  }
  return out + " } }";
}

RunAnswer judge_run_answer(int status, std::string_view body) {
  using Kind = RunAnswer::Kind;
  if (status < 200 || status > 299)
    return {Kind::Failed, "GraphQLError { message: \"HTTP status " + status_text(status) + "\", errors: None }"};
  // The data object's runApplication key must appear exactly once.
  std::string top_key;
  int run_keys = 0;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    if (ev == nlohmann::json::parse_event_t::key) {
      if (depth == 1) top_key = v.get<std::string>();
      if (depth == 2 && top_key == "data" && v.get<std::string>() == "runApplication") ++run_keys;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), cb, false);
  auto unreadable = [&](const std::string& why) {
    return RunAnswer{Kind::Failed, "GraphQLError { message: " + debug_text("unreadable response: " + why) +
                                       ", errors: None }"};
  };
  if (doc.is_discarded() || !doc.is_object()) return unreadable("not a JSON object");
  if (auto e = doc.find("errors"); e != doc.end() && !e->is_null() && !(e->is_array() && e->empty())) {
    std::string list;
    if (e->is_array()) {
      for (const auto& item : *e) {
        if (!list.empty()) list += ", ";
        list += item.is_object() && item.contains("message") && item["message"].is_string()
                    ? debug_text(item["message"].get<std::string>())
                    : debug_text(item.dump());
      }
    } else {
      list = debug_text(e->dump());
    }
    return {Kind::Failed, "GraphQLError { message: \"the response carries errors\", errors: Some([" + list + "]) }"};
  }
  auto d = doc.find("data");
  if (d == doc.end() || d->is_null()) return {Kind::Refused, ""};
  if (!d->is_object()) return unreadable("data is not an object");
  if (run_keys != 1) return unreadable(run_keys == 0 ? "missing field runApplication" : "duplicate field runApplication");
  const auto& r = (*d)["runApplication"];
  if (!r.is_boolean()) return unreadable("runApplication is not a boolean");
  return {r.get<bool>() ? Kind::Applied : Kind::Refused, ""};
}

Status self_test(const OrvikCoreConfig& config, std::chrono::milliseconds limit) {
  auto res = exchange(endpoints(config).alive, nullptr, limit);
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
    answer = {RunAnswer::Kind::Failed, "GraphQLError { message: " + debug_text(e->text) + ", errors: None }"};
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
