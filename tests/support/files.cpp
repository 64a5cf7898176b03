#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvik::testing {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text, std::optional<fs::perms> mode) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (mode) fs::permissions(p, *mode, ec);
}

void write_script(const fs::path& p, const std::string& body, fs::perms mode) {
  write_text(p, "#!/bin/sh\n" + body, mode);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

const std::vector<SpecialFile>& special_files() {
  static const std::vector<SpecialFile> files = {
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
  };
  return files;
}

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::LinkToRootOnlyFile: return "link to a root-only file";
    case Plant::LinkToOutsideDir: return "link to a directory outside";
    case Plant::Fifo: return "FIFO";
    case Plant::LinkToDevZero: return "link to /dev/zero";
  }
  return "";
}

void plant(Plant p, const fs::path& at, const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  fs::remove_all(at, ec);
  switch (p) {
    case Plant::LinkToRootOnlyFile: fs::create_symlink(file, at, ec); break;
    case Plant::LinkToOutsideDir: fs::create_symlink(dir, at, ec); break;
    case Plant::Fifo: ::mkfifo(at.c_str(), 0666); break;
    case Plant::LinkToDevZero: fs::create_symlink("/dev/zero", at, ec); break;
  }
}

}  // namespace orvik::testing
