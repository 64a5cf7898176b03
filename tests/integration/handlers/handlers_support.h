// Support for the handler tests: a package repository whose downloads can be held at a gate, a private
// package directory with a web application on the test's own port, a configuration file with free ports,
// and small probes (TCP, JSON error bodies, timestamps).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/bus_program.h"

namespace httplib {
class Server;
}

namespace orvik::testing::handlers {

using Clock = std::chrono::steady_clock;

// Serves the files below a directory on 127.0.0.1. A request whose path ends in a held suffix waits until
// that suffix is released (or the server stops); every arrival is recorded with its time.
class GatedRepository {
 public:
  explicit GatedRepository(std::filesystem::path root);
  ~GatedRepository();  // stop()
  GatedRepository(const GatedRepository&) = delete;
  GatedRepository& operator=(const GatedRepository&) = delete;

  bool start();
  void stop();
  std::string base_url() const;

  void hold(const std::string& suffix);
  void release(const std::string& suffix);

  struct Arrival {
    std::string path;
    Clock::time_point at;
  };
  std::vector<Arrival> arrivals() const;
  int total_requests() const;
  // Waits until a request whose path ends in `suffix` has arrived; false after `limit`.
  bool wait_for_arrival(const std::string& suffix, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::string> held_;
  std::vector<Arrival> arrivals_;
  bool stopping_ = false;
};

// A package directory below `base`: the shared packages linked in, and web application packages 1.0.0 and
// 1.0.1 whose nginx fragment listens on `web_port` (the shared ones listen on a fixed port).
std::filesystem::path private_packages(const std::filesystem::path& base, std::uint16_t web_port);

struct Ports {
  std::uint16_t postgres = 0, redis = 0, mqtt = 0, core = 0, web = 0;
  static Ports pick();  // five distinct free ports
};

// A complete public.toml on these ports with the given database credentials.
std::string public_toml(const Ports& p, const std::string& db_user = "orvikadm",
                        const std::string& db_password = "pg-Pw-5a7c1e93", const std::string& db_name = "orvikdb");

// Request bodies: {"name":"<name>"<extra>} and the modify body of one field.
std::string named(const std::string& name, const std::string& extra = "");
std::string modify_body(const std::string& name, const std::string& field, const std::string& value);

void write_text(const std::filesystem::path& p, const std::string& text);
bool tcp_open(std::uint16_t port);
// The "error" text of an ErrorResponseBody, or the body itself when it is not one.
std::string error_text(const std::string& body);

// Runs a program with the given arguments and extra environment; exit status (-1: did not end normally)
// and standard output and error together.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// One orvik_bus on a private root: free ports for every component, its own repository (web application
// packages on the test's web port), its own platform directory. Not started: a test (or a fixture built
// on this one) starts it.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Answer post(const std::string& route, const std::string& body) const { return bus->post(route, body); }
  std::string status(const std::string& name) const { return post("/status", named(name)).body; }
  std::filesystem::path root() const { return bus->root(); }

  std::unique_ptr<BusProgram> bus;
  Ports ports;
  std::unique_ptr<GatedRepository> repo;
};

}  // namespace orvik::testing::handlers
