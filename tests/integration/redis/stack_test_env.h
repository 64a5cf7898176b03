// Test support for the Redis and broker managers: a private root (with the shipped conf/ templates) and
// platform directory per test, the local package repository, free ports and clean-up guards.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures/repo_server.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "platform/services.h"

namespace stacktest {
namespace fs = std::filesystem;

// Own root (0755 so the service account can traverse it) with conf/ copied from the source tree, and own
// ORVIK_PLATFORM_DIR.
class TestRoot {
 public:
  explicit TestRoot(bool with_conf = true) {
    char tmpl[] = "/tmp/orvik-rm-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    if (with_conf) fs::copy(fs::path(ORVIK_SOURCE_DIR) / "conf", root_ / "conf", fs::copy_options::recursive);
    ::setenv("ORVIK_PLATFORM_DIR", (root_ / "platform").c_str(), 1);
  }
  ~TestRoot() {
    ::unsetenv("ORVIK_PLATFORM_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// The package repository over the packages built from Debian's programs.
class Repo {
 public:
  explicit Repo(const fs::path& root) : server_(std::make_unique<orvik::testing::RepoServer>(ORVIK_TEST_PACKAGES)) {
    fs::create_directories(root / "tmp");
    ok_ = orvik::package_manager::set_download_location(root).ok() && server_->start();
    if (ok_) ::setenv("ORVIK_REPOSITORY_URL", server_->base_url().c_str(), 1);
  }
  ~Repo() {
    server_->stop();
    ::unsetenv("ORVIK_REPOSITORY_URL");
  }
  bool ok() const { return ok_; }
  orvik::testing::RepoServer& server() { return *server_; }

 private:
  std::unique_ptr<orvik::testing::RepoServer> server_;
  bool ok_ = false;
};

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Removes a service (stopping it) when the test ends, passed or not. Declared after TestRoot so that it
// runs while the platform directory still exists.
struct ServiceGuard {
  std::string name;
  explicit ServiceGuard(std::string n) : name(std::move(n)) {}
  ~ServiceGuard() {
    auto s = orvik::platform::services::open(name);
    if (s.ok()) (void)s->delete_service(std::chrono::seconds(3));
  }
};

// Kills a process tree (a daemon started outside the service layer) when the test ends.
struct PidFileGuard {
  fs::path pid_file;
  explicit PidFileGuard(fs::path p) : pid_file(std::move(p)) {}
  ~PidFileGuard() {
    std::ifstream f(pid_file);
    long pid = 0;
    if (f >> pid && pid > 0) orvik::platform::process::kill_process_tree(pid, std::chrono::seconds(3));
  }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline bool listening(int port) {
  auto pid = orvik::platform::process::tcp_listener_pid(port);
  return pid.ok() && pid->has_value();
}

}  // namespace stacktest
