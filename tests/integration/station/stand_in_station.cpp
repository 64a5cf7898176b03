#include "stand_in_station.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace orvik::testing {

StandInStation::StandInStation(std::optional<ServerTls> tls) : server_(make_http_server(tls)), tls_(std::move(tls)) {
  if (!server_) {
    ADD_FAILURE() << "the station's certificate cannot be loaded";
    return;
  }
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Request r;
      r.path = req.path;
      r.body = req.body;
      r.content_type = req.get_header_value("Content-Type");
      r.authorization = req.get_header_value("Authorization");
      r.json = nlohmann::json::parse(req.body, nullptr, false);
      if (r.json.is_discarded()) r.json = nullptr;
      requests_.push_back(std::move(r));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    cv_.notify_all();
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, "application/json");
  };
  server_->Post(R"(/.*)", handle);
  server_->set_keep_alive_max_count(1);  // every answer closes its connection: stopping never waits
  int port = server_->bind_to_any_port("127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInStation::~StandInStation() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandInStation::url(const std::string& path) const {
  return std::string(url_scheme(tls_)) + "://127.0.0.1:" + std::to_string(port_) + path;
}

void StandInStation::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : replies) replies_.push_back(std::move(r));
}

std::vector<StandInStation::Request> StandInStation::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool StandInStation::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string action_answer(const std::string& id, const std::string& command, const nlohmann::json& params) {
  nlohmann::json action{{"id", id}, {"command", command}};
  if (!params.is_null()) action["params"] = params;
  return nlohmann::json{{"action", action}}.dump();
}

}  // namespace orvik::testing
