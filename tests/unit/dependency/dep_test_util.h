// Helpers for the runtime dependency and web application tests: a per-test root with its own platform
// directory and download location, and a small package repository served on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures/repo_server.h"
#include "package_manager/package_manager.h"
#include "unit/package_manager/test_util.h"

namespace deptest {
namespace fs = std::filesystem;
using pmtest::read_file;
using pmtest::TempRoot;
using pmtest::write_file;

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Writes <file>.checksum beside a package file already in place.
inline void add_checksum(const fs::path& file) { write_file(file.string() + ".checksum", sha256_hex(read_file(file)) + "\n"); }

inline void write_script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// One HTTP/1.0 GET on 127.0.0.1; the whole answer (status line, headers, body), empty when nothing answered.
inline std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A test root (world-traversable, so nginx workers running as nobody can read below it), its own platform
// directory, the download directory <root>/tmp and a repository server over <root>/../repo.
class DepEnv {
 public:
  DepEnv() {
    root_ = top_.path() / "root";
    repo_ = top_.path() / "repo";
    fs::create_directories(root_ / "tmp");
    fs::create_directories(repo_);
    fs::create_directories(top_.path() / "platform");
    ::chmod(top_.path().c_str(), 0755);
    ::setenv("ORVIK_PLATFORM_DIR", (top_.path() / "platform").c_str(), 1);
  }
  ~DepEnv() {
    if (server_) server_->stop();
    ::unsetenv("ORVIK_REPOSITORY_URL");
    ::unsetenv("ORVIK_PLATFORM_DIR");
  }
  // Serves `dir` (default: the test's own repository) and points the package manager at it.
  void serve(const fs::path& dir = {}) {
    server_ = std::make_unique<orvik::testing::RepoServer>(dir.empty() ? repo_ : dir);
    ASSERT_TRUE(server_->start());
    // A stop before the server's accept loop runs would never end it: wait for one answer first.
    ASSERT_FALSE(http_get(server_->port(), "/").empty());
    server_->reset_counts();
    ::setenv("ORVIK_REPOSITORY_URL", server_->base_url().c_str(), 1);
    ASSERT_TRUE(orvik::package_manager::set_download_location(root_).ok());
  }
  // <repo>/windows/<component>/<file>
  fs::path repo_file(const std::string& component, const std::string& file) const {
    return repo_ / "windows" / component / file;
  }

  const fs::path& root() const { return root_; }
  const fs::path& repo() const { return repo_; }
  orvik::testing::RepoServer& server() { return *server_; }

 private:
  TempRoot top_;
  fs::path root_, repo_;
  std::unique_ptr<orvik::testing::RepoServer> server_;
};

}  // namespace deptest
