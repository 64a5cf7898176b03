// Test support: a private platform directory per test, and guards that end what a test started.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/services.h"

namespace orvik::platform::testing {

// Own root (0755 so the service account can traverse it) and own ORVIK_PLATFORM_DIR.
class TempPlatform {
 public:
  TempPlatform() {
    char tmpl[] = "/tmp/orvik-platform-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    dir_ = root_ / "platform";
    ::setenv("ORVIK_PLATFORM_DIR", dir_.c_str(), 1);
  }
  ~TempPlatform() {
    ::unsetenv("ORVIK_PLATFORM_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

// Kills a process tree when the test ends, passed or not.
struct TreeGuard {
  pid_t pid = -1;
  explicit TreeGuard(pid_t p = -1) : pid(p) {}
  ~TreeGuard() {
    if (pid > 0) process::kill_process_tree(pid, std::chrono::seconds(2));
  }
};

// Deletes a service (stopping it quickly) when the test ends.
struct ServiceGuard {
  std::string name;
  explicit ServiceGuard(std::string n) : name(std::move(n)) {}
  ~ServiceGuard() {
    auto s = services::open(name);
    if (s.ok()) {
      if (auto st = s->query_status(); st.ok() && st->pid) process::kill_process_tree(*st->pid, std::chrono::seconds(2));
      (void)s->delete_service(std::chrono::milliseconds(200));
    }
  }
};

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// How many descriptors this process holds (the listing's own one included, the same every time).
inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace orvik::platform::testing
