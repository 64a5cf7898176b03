// Support for tests that run the built orvik_cli: a temporary root that is its working directory (with its
// own platform directory), and a stand-in control API that records each request as it arrived on the wire.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "fixtures/repo_server.h"
#include "support/processes.h"
#include "support/temp_root.h"

namespace orvik::testing::cli {

// Exit status (128 + signal when killed), standard output and error.
using Outcome = RunResult;

// A temporary root (orvik_cli's working directory) with its own platform directory.
class CliRoot {
 public:
  const std::filesystem::path& root() const { return temp_.path(); }
  const std::filesystem::path& base() const { return temp_.base(); }
  const std::filesystem::path& platform_dir() const { return temp_.platform_dir(); }

  // runtime/public.toml holding only this service_port.
  void set_service_port(std::int64_t port);
  // Runs this program instead of the built orvik_cli (an installed copy).
  void set_program(std::filesystem::path program) { program_ = std::move(program); }
  // Leaves an ended run unreaped (a zombie) this long before reaping it.
  void set_reap_delay(std::chrono::milliseconds delay) { reap_delay_ = delay; }
  // Extra environment of every run.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

  // How long a run's output may stay open before the run counts as hung (and is killed).
  static constexpr std::chrono::seconds kOutputLimit{300};

  // Runs orvik_cli with these arguments in the root and waits until it has ended and its standard output
  // and error are closed (a program it left running must not hold them).
  Outcome run(const std::vector<std::string>& args) const;
  // The same in another working directory.
  Outcome run_in(const std::filesystem::path& cwd, const std::vector<std::string>& args) const;
  // The same with standard output written to `out` (a file, or a device such as /dev/full); the outcome's
  // `out` stays empty.
  Outcome run_to(const std::filesystem::path& out, const std::vector<std::string>& args) const;
  // Starts orvik_cli with these arguments in the root and returns at once (a test that ends it itself);
  // standard output and error go to <base>/started.out and <base>/started.err.
  ChildProcess start(const std::vector<std::string>& args) const;
  std::string log_text() const;  // <root>/orvik_cli.log

 private:
  Launch launch(const std::vector<std::string>& args) const;

  TempRoot temp_;
  std::filesystem::path program_;
  std::chrono::milliseconds reap_delay_{0};
  std::map<std::string, std::string> env_;
};

// One HTTP exchange at a time on 127.0.0.1, and on ::1 at the same port where the machine has it (so a client
// that reaches "localhost" over IPv6 is seen): each request is kept as its raw head and body with the address
// it arrived on, and answered from the script of its path (200 with an empty body when the path has none);
// the connection is closed after.
class RecordingStandIn {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;  // no header when empty
  };
  struct Request {
    std::string head;  // request line and header lines, each ending in "\r\n"
    std::string body;
    std::string arrived_on;  // "127.0.0.1" or "::1"
    std::string request_line() const;
    // The value of the one header of that name (case-insensitive); "<absent>" or "<twice>" otherwise.
    std::string header(const std::string& name) const;
  };

  RecordingStandIn();
  ~RecordingStandIn();
  RecordingStandIn(const RecordingStandIn&) = delete;
  RecordingStandIn& operator=(const RecordingStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  void answer(const std::string& path, Reply reply);
  std::vector<Request> requests() const;
  void clear();

 private:
  void serve();
  void exchange(int fd, const std::string& arrived_on);

  int listen_fd_ = -1;
  int listen6_fd_ = -1;  // -1 without IPv6
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> script_;
  std::vector<Request> requests_;
};

// A control API that answers every request with a body that is too long for the client, or endless, as a
// faulty service might: sent plainly or in chunks, streamed until the client goes away.
class FloodingStandIn {
 public:
  struct Flood {
    bool chunked = false;
    std::optional<std::size_t> length;  // none: endless
  };
  explicit FloodingStandIn(Flood flood);
  ~FloodingStandIn();
  FloodingStandIn(const FloodingStandIn&) = delete;
  FloodingStandIn& operator=(const FloodingStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t requests() const { return requests_; }

 private:
  void serve();
  void flood(int fd);

  Flood flood_;
  UniqueFd listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

// An installation's shipped conf/ copied into `install`, every port of its public.toml a free one; returns its
// service_port.
std::uint16_t install_conf_on_free_port(const std::filesystem::path& install);

// A repository server over `dir` (created), started, named to every run of `cli` as the package
// repository and the update service. Null, with a test failure, when it cannot start.
std::unique_ptr<RepoServer> serve_update_repository(CliRoot& cli, const std::filesystem::path& dir);

}  // namespace orvik::testing::cli
