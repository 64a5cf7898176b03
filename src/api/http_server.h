// The control API's HTTP layer: routes, body extraction and refusals, answers, bounded graceful stop.
//
// Handlers are plugged in as callbacks; this layer owns everything between the socket and the parsed
// record: the Host/Origin guard, the Content-Type and 4096-byte rules, decoding, the JSON faults (409),
// 404 for anything outside the route table and the fixed /alive answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "common/io_error.h"

namespace orvik::api {

inline constexpr const char* kApiLogTarget = "orvik_bus::api_handlers";
inline constexpr std::size_t kJsonBodyLimit = 4096;

// One answer of the API. No content type means no Content-Type header at all.
struct ApiResponse {
  int status = 200;
  std::string body;
  std::optional<std::string> content_type;
};

// 200 with an empty body.
ApiResponse ok_response();
// 200 with a text body and no Content-Type (state words, the status block, log lines).
ApiResponse text_response(std::string body);
// 403 with an empty body: the route does not serve that name.
ApiResponse forbidden_response();
// The ErrorResponseBody answer: {"error":"<text>"} as application/json.
ApiResponse error_response(int status, const IoError& error);
ApiResponse error_response(int status, std::string_view text);
// GET /alive.
ApiResponse alive_response();

// Handlers receive the extracted record; a handler left empty answers 404 like an unknown route.
struct ApiHandlers {
  std::function<ApiResponse(const StatusAPIResquestBody&)> status;
  std::function<ApiResponse(const StartAPIResquestBody&)> start;
  std::function<ApiResponse(const ModifyAPIResquestBody&)> modify;
  std::function<ApiResponse(const StartAPIResquestBody&)> stop;
  std::function<ApiResponse(const UninstallAPIResquestBody&)> uninstall;
  std::function<ApiResponse(const ReconfigureAPIRequestBody&)> reconfigure;
  std::function<ApiResponse(const ReinitAPIResquestBody&)> reinitialize;
  std::function<ApiResponse(const LogAPIRequestBody&)> logs;
  std::function<ApiResponse()> clean;
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
  // Enough workers that /alive answers while requests wait on every component lock.
  std::size_t worker_threads = 64;
  // Whole time a request may take to arrive (head and body); bounds slow senders.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds keep_alive_timeout{5000};
  // How long stop() waits for running handlers.
  std::chrono::milliseconds stop_timeout{10000};
};

class HttpServer {
 public:
  explicit HttpServer(ApiHandlers handlers, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 at the configured port; connections wait in the backlog until run().
  Status bind();
  // The bound port (0 before bind).
  std::uint16_t port() const;

  // Serves until stop(); returns once the running handlers have ended or the stop time limit passed.
  Status run();
  // Asks run() to end: no new connections, idle connections closed, running handlers get up to
  // stop_timeout. Callable from any thread, more than once. True when every handler had ended in time.
  bool stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvik::api
