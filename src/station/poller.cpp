#include "station/poller.h"

#include <curl/curl.h>

#include <algorithm>
#include <list>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.h"
#include "logging/log.h"
#include "orvikconfig/orvikconfig.h"
#include "orvikconfig/toml_text.h"
#include "package_manager/remote_settings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace orvik::station {

// ---------------------------------------------------------------- wire records

namespace {

std::string decoding_error(const std::string& why) { return "error decoding response body: " + why; }

const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, const char* expected) {
  return std::string("invalid type: ") + json_type_name(v) + ", expected " + expected;
}

// Thrown from the parser callback to refuse a repeated key anywhere in the document.
struct DuplicateKey {
  std::string key;
};
// Copying and writing a value recurse: deeper nesting than this is refused while reading.
constexpr int kMaxNesting = 128;
struct TooDeep {};

// Line and column (1-based line, column counted in bytes) of byte offset `pos` (1-based, as nlohmann reports).
std::string position_text(std::string_view body, std::size_t pos) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < body.size() && i + 1 < pos; ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

Result<json> parse_strict(std::string_view body) {
  if (body.empty()) return IoError(IoErrorKind::InvalidData, decoding_error("EOF while parsing a value at line 1 column 0"));
  std::vector<std::vector<std::string>> seen;  // keys of each object being read
  auto callback = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxNesting) throw TooDeep{};
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: seen.pop_back(); break;
      case json::parse_event_t::key: {
        auto& keys = seen.back();
        const std::string& k = parsed.get_ref<const std::string&>();
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) throw DuplicateKey{k};
        keys.push_back(k);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return IoError(IoErrorKind::InvalidData, decoding_error("recursion limit exceeded"));
  } catch (const DuplicateKey& d) {
    return IoError(IoErrorKind::InvalidData, decoding_error("duplicate field `" + d.key + "`"));
  } catch (const json::parse_error& e) {
    // nlohmann's own text quotes the bytes it read; the position is enough and leaks nothing.
    std::string why = e.byte > body.size() ? "EOF while parsing a value" : "invalid JSON";
    return IoError(IoErrorKind::InvalidData, decoding_error(why + " at " + position_text(body, e.byte)));
  }
}

Result<std::string> string_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return IoError(IoErrorKind::InvalidData, decoding_error(std::string("missing field `") + key + "`"));
  if (!it->is_string()) return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(*it, "a string")));
  return it->get<std::string>();
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string encode_poll_request(const StationPollRequest& request) {
  nlohmann::ordered_json body;
  body["uuid"] = request.uuid;
  body["name"] = request.name;
  if (request.result) {
    nlohmann::ordered_json r;
    r["action_id"] = request.result->action_id;
    r["ok"] = request.result->ok;
    r["output"] = request.result->output;
    body["result"] = std::move(r);
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<StationPollResponse> decode_poll_response(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed.ok()) return parsed.error();
  const json& doc = *parsed;
  if (!doc.is_object()) {
    return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(doc, "struct StationPollResponse")));
  }
  StationPollResponse out;
  auto it = doc.find("action");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return IoError(IoErrorKind::InvalidData, decoding_error(invalid_type(*it, "struct StationAction")));
  StationAction action;
  auto id = string_field(*it, "id");
  if (!id.ok()) return id.error();
  auto command = string_field(*it, "command");
  if (!command.ok()) return command.error();
  action.id = std::move(id).value();
  action.command = std::move(command).value();
  if (auto p = it->find("params"); p != it->end()) action.params = *p;
  out.action = std::move(action);
  return out;
}

std::string normalise_command(std::string_view command) {
  std::string out(orvikconfig::toml_text::trim_unicode_ws(command));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

struct CommandDefaults {
  const char* command;
  std::vector<std::pair<const char*, json>> defaults;
};

const std::vector<CommandDefaults>& control_commands() {
  static const std::vector<CommandDefaults> table = {
      {"start", {{"name", ""}}},
      {"stop", {{"name", ""}}},
      {"status", {{"name", ""}}},
      {"logs", {{"name", ""}}},
      {"modify", {{"name", ""}, {"field", ""}, {"value", ""}}},
      {"uninstall", {{"name", ""}}},
      {"reconfigure", {{"name", ""}}},
      {"reinitialize", {{"name", ""}, {"force", false}, {"purge", false}}},
  };
  return table;
}

const CommandDefaults* find_control_command(std::string_view command) {
  for (const auto& c : control_commands()) {
    if (command == c.command) return &c;
  }
  return nullptr;
}

}  // namespace

json params_to_body(std::string_view command, const json& params) {
  json body = params.is_object() ? params : json::object();
  if (const auto* c = find_control_command(command)) {
    for (const auto& [key, value] : c->defaults) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  return body;
}

// ---------------------------------------------------------------- HTTP

namespace {

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long code) { return std::to_string(code) + " " + reason_phrase(code); }

struct Answer {
  long status = 0;
  std::string body;
  bool body_too_long = false;
};

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (sink->body->size() + bytes > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

std::once_flag g_curl_once;

}  // namespace

struct StationPoller::State {
  mutable std::mutex identity_mu;
  StationIdentity identity;

  std::atomic<bool> stop{false};
  std::mutex wait_mu;
  std::condition_variable wait_cv;

  std::optional<StationActionResult> pending;
  CURL* curl = nullptr;

  fs::path dir;
  std::string url;
  std::uint16_t port = 0;
  PollerOptions options;

  // One POST through the task's client. `remote` requests keep the client's defaults for proxies and TLS.
  Result<Answer> post(const std::string& url, const std::optional<std::string>& body, bool remote,
                      std::size_t limit) {
    curl_easy_reset(curl);
    Answer answer;
    Sink sink{&answer.body, limit};
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    if (body) {
      headers.add("Content-Type: application/json");
    } else {
      headers.add("Content-Type:");  // no content type at all when there is no body
    }
    headers.add("Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.http_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvik_bus");
    if (!remote) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string data = body.value_or(std::string());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_WRITE_ERROR && sink.too_long && answer.status != 0) {
      answer.body_too_long = true;
      return answer;
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (rc == CURLE_ABORTED_BY_CALLBACK && stop.load()) text = "the station poller is stopping";
      return IoError(IoErrorKind::Other, "error sending request for url (" + url + "): " + text);
    }
    return answer;
  }

  // Posts one request to the station and decodes its answer. The error has two forms: the full text and the
  // one fit for the log (bodies left out, they may echo secrets).
  struct PostFailure {
    std::string text;
    std::string log_text;
  };
  std::variant<StationPollResponse, PostFailure> post_station(const StationPollRequest& request) {
    auto valid = settings::validate_remote_url(url, "station_url", false);
    if (!valid.ok()) return PostFailure{valid.error().text(), valid.error().text()};
    auto sent = post(url, encode_poll_request(request), true, options.max_body_bytes);
    if (!sent.ok()) return PostFailure{sent.error().text(), sent.error().text()};
    const Answer& a = *sent;
    if (a.status < 200 || a.status > 299) {
      std::string body = a.body_too_long ? std::string() : a.body;
      std::string head = "HTTP " + status_text(a.status) + ": ";
      return PostFailure{head + body, head + mask(body)};
    }
    if (a.body_too_long) {
      std::string t = decoding_error("the answer is longer than " + std::to_string(options.max_body_bytes) + " bytes");
      return PostFailure{t, t};
    }
    auto decoded = decode_poll_response(a.body);
    if (!decoded.ok()) return PostFailure{decoded.error().text(), decoded.error().text()};
    return std::move(decoded).value();
  }

  // A request to our own control API; the answer text or an error text.
  std::variant<std::string, std::string> local_post(const std::string& path, const std::optional<json>& body) {
    std::string address = "http://127.0.0.1:" + std::to_string(port) + path;
    std::optional<std::string> text;
    if (body) text = dump(*body);
    auto sent = post(address, text, false, options.max_local_body_bytes);
    if (!sent.ok()) return std::variant<std::string, std::string>(std::in_place_index<1>, sent.error().text());
    const Answer& a = *sent;
    std::string answer_text = a.body_too_long ? std::string() : a.body;
    if (a.status >= 200 && a.status <= 299) {
      if (a.body_too_long) {
        return std::variant<std::string, std::string>(
            std::in_place_index<1>,
            "local " + path + ": the answer is longer than " + std::to_string(options.max_local_body_bytes) + " bytes");
      }
      return std::variant<std::string, std::string>(std::in_place_index<0>, answer_text.empty() ? "ok" : answer_text);
    }
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "local " + path + " -> HTTP " + status_text(a.status) + ": " + answer_text);
  }

  std::variant<std::string, std::string> execute_rename(const json& params) {
    auto fail = [](std::string t) { return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(t)); };
    if (!params.is_object()) return fail("rename requires params.name");
    auto it = params.find("name");
    if (it == params.end() || !it->is_string()) return fail("rename requires params.name");
    std::string trimmed(orvikconfig::toml_text::trim_unicode_ws(it->get_ref<const std::string&>()));
    if (trimmed.empty()) return fail("rename requires params.name");
    auto renamed = rename_identity(dir, trimmed);
    if (!renamed.ok()) return fail(renamed.error().text());
    {
      std::lock_guard<std::mutex> lock(identity_mu);
      identity = *renamed;
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, "renamed to " + renamed->name);
  }

  std::variant<std::string, std::string> execute_action(const StationAction& action, const std::string& command) {
    if (const auto* c = find_control_command(command)) {
      return local_post(std::string("/") + c->command, params_to_body(command, action.params));
    }
    if (command == "clean") return local_post("/clean", std::nullopt);
    if (command == "rename") return execute_rename(action.params);
    return std::variant<std::string, std::string>(std::in_place_index<1>, "unknown command: " + command);
  }

  void tick() {
    StationIdentity current;
    {
      std::lock_guard<std::mutex> lock(identity_mu);
      current = identity;
    }
    StationPollRequest request{current.uuid, current.name, std::move(pending)};
    pending.reset();
    auto polled = post_station(request);
    if (stop.load()) {
      pending = std::move(request.result);
      return;
    }
    if (auto* failure = std::get_if<PostFailure>(&polled)) {
      log::warn(kPollerTarget, "station poller: poll failed: {}", failure->log_text);
      pending = std::move(request.result);
      return;
    }
    auto& response = std::get<StationPollResponse>(polled);
    if (!response.action) {
      log::trace(kPollerTarget, "station poller: no pending action");
      return;
    }
    const StationAction& action = *response.action;
    std::string command = normalise_command(action.command);
    log::info(kPollerTarget, "station poller: executing action id={} command={}", action.id, command);
    auto outcome = execute_action(action, command);

    StationActionResult result;
    result.action_id = action.id;
    result.ok = outcome.index() == 0;
    result.output = result.ok ? std::get<0>(outcome) : std::get<1>(outcome);

    // The answer to a report may carry an action: it is not run; the station delivers it again on a poll.
    auto reported = post_station(StationPollRequest{current.uuid, current.name, result});
    if (auto* failure = std::get_if<PostFailure>(&reported)) {
      if (!stop.load()) {
        log::warn(kPollerTarget, "station poller: immediate result report failed, will retry next poll: {}",
                  failure->log_text);
      }
      pending = std::move(result);
    }
  }

  bool wait(std::chrono::steady_clock::time_point due) {
    if (options.wait_until) return options.wait_until(due, stop) && !stop.load();
    std::unique_lock<std::mutex> lock(wait_mu);
    wait_cv.wait_until(lock, due, [this] { return stop.load(); });
    return !stop.load();
  }

  void run() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl = curl_easy_init();
    if (curl == nullptr) {
      log::error(kPollerTarget, "station poller: http client: {}", "the HTTP client could not be created");
      return;
    }
    auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
    const auto first = now();
    // Ticks stay on first + n * period; a tick that fell due while busy follows at once.
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      if (!wait(first + n * options.period)) break;
      tick();
    }
    curl_easy_cleanup(curl);
    curl = nullptr;
  }
};

// ---------------------------------------------------------------- the poller

StationPoller::StationPoller(fs::path runtime_dir, std::string station_url, std::uint16_t port,
                             PollerOptions options)
    : dir_(std::move(runtime_dir)), port_(port), options_(std::move(options)) {
  std::string trimmed(orvikconfig::toml_text::trim_unicode_ws(station_url));
  url_ = trimmed.empty() ? orvikconfig::built_in_station_url() : trimmed;
  if (options_.period <= std::chrono::milliseconds::zero()) options_.period = std::chrono::milliseconds(1);
}

StationPoller::~StationPoller() { stop(); }

bool StationPoller::start() {
  if (thread_.joinable()) return true;
  auto id = load_or_create_identity(dir_);
  if (!id.ok()) {
    log::error(kPollerTarget, "station poller: failed to load identity: {}", id.error().text());
    return false;
  }
  state_ = std::make_shared<State>();
  state_->identity = std::move(id).value();
  state_->dir = dir_;
  state_->url = url_;
  state_->port = port_;
  state_->options = options_;
  log::info(kPollerTarget, "station poller started url={} local_port={}", url_, port_);
  thread_ = std::thread([st = state_] { st->run(); });
  return true;
}

void StationPoller::stop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->wait_mu);
    state_->stop.store(true);
  }
  state_->wait_cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StationPoller::running() const { return thread_.joinable() && state_ && !state_->stop.load(); }

StationIdentity StationPoller::identity() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->identity_mu);
  return state_->identity;
}

namespace {

// Pollers started by start-up live until the process ends; the list stops them during static destruction.
struct ProcessPollers {
  std::mutex mu;
  std::list<std::unique_ptr<StationPoller>> pollers;
};

ProcessPollers& process_pollers() {
  static ProcessPollers p;
  return p;
}

}  // namespace

void spawn_station_poller(const fs::path& runtime_dir, const std::string& station_url, std::uint16_t port) {
  spawn_station_poller(runtime_dir, station_url, port, PollerOptions{});
}

void spawn_station_poller(const fs::path& runtime_dir, const std::string& station_url, std::uint16_t port,
                          PollerOptions options) {
  auto& all = process_pollers();
  auto poller = std::make_unique<StationPoller>(runtime_dir, station_url, port, std::move(options));
  if (!poller->start()) return;
  std::lock_guard<std::mutex> lock(all.mu);
  all.pollers.push_back(std::move(poller));
}

}  // namespace orvik::station
