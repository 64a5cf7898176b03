// The route table: each route's method and path, whether it reads a JSON body, and its handler or fixed
// answer. Built once with the server; read-only afterwards, so any worker may look routes up at once. It
// owns the handlers (and what they captured); the server's state holds it until every worker is joined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"

namespace orvik::api {

// What a route does with a body: reads and parses it, or leaves it unread (the connection then ends with
// the answer).
enum class BodyUse { Json, Unread };

struct Route {
  boost::beast::http::verb method;
  std::string_view path;
  BodyUse body;
  // The handler; a Json route's receives the body text and answers 409 itself when it does not parse.
  std::function<boost::asio::awaitable<ApiResponse>(std::string)> call;
  // Or an answer that never changes, with its bytes for a kept-alive and for a closing connection.
  std::optional<ApiResponse> fixed;
  std::array<std::string, 2> fixed_wire;

  bool served() const { return call || fixed; }
};

class RouteTable {
 public:
  // `keep_alive` is the Keep-Alive header's value written into the fixed answers.
  RouteTable(ApiHandlers handlers, std::string_view keep_alive);

  // The route that serves the method and path; none for an unknown one or one whose handler was left empty.
  const Route* find(boost::beast::http::verb method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace orvik::api
