// Helpers for the runtime dependency and web application tests: a per-test root with its own platform
// directory and download location, a package directory beside it served on 127.0.0.1, and a raw GET.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/repository.h"
#include "support/temp_root.h"
#include "unit/package_manager/test_util.h"

namespace deptest {
namespace fs = std::filesystem;
using orvik::testing::add_checksum;
using orvik::testing::read_text;
using orvik::testing::TempRoot;
using orvik::testing::write_script;
using orvik::testing::write_text;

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

// A test root (traversable, so nginx workers running as nobody can read below it) with its own platform
// directory, and the test's own package directory <base>/repo, served once the test has filled it.
class DepEnv {
 public:
  DepEnv() {
    fs::create_directories(root() / "tmp");
    fs::create_directories(repo());
  }
  // Serves `dir` (default: the test's own package directory), with <root>/tmp as the download location.
  void serve(const fs::path& dir = {}) {
    repository_ = std::make_unique<orvik::testing::PackageRepository>(root(), dir.empty() ? repo() : dir);
    ASSERT_TRUE(repository_->ok());
    // The server answers before the test's first request counts.
    ASSERT_FALSE(http_get(server().port(), "/").empty());
    server().reset_counts();
  }
  // <repo>/windows/<component>/<file>
  fs::path repo_file(const std::string& component, const std::string& file) const {
    return repo() / "windows" / component / file;
  }

  const fs::path& root() const { return top_.path(); }
  fs::path repo() const { return top_.base() / "repo"; }
  orvik::testing::RepoServer& server() { return repository_->server(); }

 private:
  TempRoot top_;
  std::unique_ptr<orvik::testing::PackageRepository> repository_;
};

}  // namespace deptest
