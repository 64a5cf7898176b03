// A station endpoint on 127.0.0.1 for tests: answers from a script, records every request it gets. Given a
// certificate it serves https instead of plain http.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/https_server.h"

namespace httplib {
class Server;
}

namespace orvik::testing {

class StandInStation {
 public:
  struct Reply {
    Reply(int s = 200, std::string b = "{}", std::string loc = {})
        : status(s), body(std::move(b)), location(std::move(loc)) {}
    int status;
    std::string body;
    std::string location;  // Location header when set
  };
  struct Request {
    std::string path;
    std::string body;
    std::string content_type;
    std::string authorization;  // the Authorization header, "" without one
    nlohmann::json json;        // null when the body is not JSON
  };

  explicit StandInStation(std::optional<ServerTls> tls = std::nullopt);
  ~StandInStation();
  StandInStation(const StandInStation&) = delete;
  StandInStation& operator=(const StandInStation&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/station") const;

  // Answers for the next requests, in order; once they are used up every request gets 200 "{}".
  void script(std::vector<Reply> replies);
  std::vector<Request> requests() const;
  // Waits until at least n requests have arrived (false after `limit`).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(90)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::optional<ServerTls> tls_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
};

// An action in a station answer.
std::string action_answer(const std::string& id, const std::string& command,
                          const nlohmann::json& params = nlohmann::json());

}  // namespace orvik::testing
