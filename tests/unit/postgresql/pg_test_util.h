// Helpers for the PostgreSQL manager tests: a traversable temporary root (the service account must reach
// the cluster through it), file helpers and fake programs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pgtest {
namespace fs = std::filesystem;

// Makes a unique directory with mkdtemp and throws if that fails. It then widens the mode to 0755,
// because mkdtemp creates the directory for its owner only and the service account must pass
// through it.
class TempRoot {
 public:
  explicit TempRoot(const std::string& prefix = "orvik-pg-") {
    std::string t = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(t.c_str(), 0755);
    path_ = t;
  }
  // Removal uses the error-code overload, so the destructor never throws.
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent directories first and applies the mode after writing; the mode defaults to
// 0644.
inline void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat reports a link's own mode. A failed call leaves the zeroed struct, so 0 comes back. The
// 07777 mask keeps the permission and special bits.
inline mode_t perm_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// As with perm_of, a failed lstat yields 0.
inline uid_t owner_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

// Copies the shipped templates into <root>/conf/postgresql.
inline void copy_templates(const fs::path& root) {
  fs::create_directories(root / "conf" / "postgresql");
  for (auto name : {"postgresql.conf", "pg_hba.conf"}) {
    // ORVIK_SOURCE_DIR must be defined by the build; existing copies are overwritten.
    fs::copy_file(fs::path(ORVIK_SOURCE_DIR) / "conf" / "postgresql" / name, root / "conf" / "postgresql" / name,
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace pgtest
