/*
 * Builds the control API's fixed list of routes and looks routes up in it. The constructor adds
 * eight POST routes whose bodies are parsed as JSON before their handler runs. It also adds a POST
 * /clean that ignores its body, and a GET /alive whose answer and its two wire forms are made
 * once, here. find walks that list in order.
 */
#include "api/routes.h"

#include <utility>

#include "api/answers.h"

namespace orvik::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

template <typename T>
asio::awaitable<ApiResponse> parse_and_call(const Handler<T>& handler, std::string text) {
  // A body that does not parse never reaches the handler: it is answered through refuse with a
  // Deserialize payload error that carries the parse error.
  auto parsed = parse_json_body<T>(text);
  if (!parsed.ok()) co_return refuse(PayloadError{PayloadError::Kind::Deserialize, 0, parsed.error});
  co_return co_await handler(std::move(*parsed.value));
}

template <typename T>
Route json_route(std::string_view path, Handler<T> handler) {
  Route r{http::verb::post, path, BodyUse::Json, {}, {}, {}};
  // An empty handler leaves call empty, so served() is false and find gives nullptr for that path.
  if (handler)
    r.call = [handler = std::move(handler)](std::string text) { return parse_and_call<T>(handler, std::move(text)); };
  return r;
}

}  // namespace

RouteTable::RouteTable(ApiHandlers h, std::string_view keep_alive) {
  routes_.push_back(json_route("/status", std::move(h.status)));
  routes_.push_back(json_route("/start", std::move(h.start)));
  routes_.push_back(json_route("/modify", std::move(h.modify)));
  routes_.push_back(json_route("/stop", std::move(h.stop)));
  routes_.push_back(json_route("/uninstall", std::move(h.uninstall)));
  routes_.push_back(json_route("/reconfigure", std::move(h.reconfigure)));
  routes_.push_back(json_route("/reinitialize", std::move(h.reinitialize)));
  routes_.push_back(json_route("/logs", std::move(h.logs)));
  // Any body of /clean is ignored.
  Route clean{http::verb::post, "/clean", BodyUse::Unread, {}, {}, {}};
  if (h.clean) clean.call = [clean = std::move(h.clean)](std::string) { return clean(); };
  routes_.push_back(std::move(clean));
  Route alive{http::verb::get, "/alive", BodyUse::Unread, {}, alive_response(), {}};
  alive.fixed_wire = {wire_bytes(*alive.fixed, false, keep_alive), wire_bytes(*alive.fixed, true, keep_alive)};
  routes_.push_back(std::move(alive));
}

const Route* RouteTable::find(http::verb method, std::string_view path) const {
  // The first route with this method and path decides. If that route is not served, find gives
  // nullptr without looking further.
  for (const Route& r : routes_)
    if (r.method == method && r.path == path) return r.served() ? &r : nullptr;
  return nullptr;
}

}  // namespace orvik::api
