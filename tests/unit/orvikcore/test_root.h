// A temporary root and platform directory per test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace coretest {
namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    std::string t = (fs::temp_directory_path() / "orvik-core-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(t);
    // Run as root, the application runs as the service account, which must reach it.
    fs::permissions(path_, fs::perms(0755));
    fs::create_directories(path_ / "platform");
    ::setenv("ORVIK_PLATFORM_DIR", (path_ / "platform").c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("ORVIK_PLATFORM_DIR");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace coretest
